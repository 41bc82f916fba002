// White space, trimming, upper case and splitting of operator and program text, on one table.
#include "unicode_text.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

enum class Op { Trim, TrimEnd, Upper, TrimUpper, Words, Lines, WideGaps };

using Pieces = std::vector<std::string>;

Pieces apply(Op op, const std::string& in) {
  switch (op) {
    case Op::Trim:
      return {trim(in)};
    case Op::TrimEnd:
      return {std::string(trim_end_view(in))};
    case Op::Upper: {
      std::string appended = "x";
      append_upper(appended, in);
      EXPECT_EQ(appended, "x" + to_upper(in)) << "append_upper appends what to_upper returns";
      return {to_upper(in)};
    }
    case Op::TrimUpper:
      return {trim_upper(in)};
    case Op::Words:
      return split_whitespace(in);
    case Op::Lines:
      return split_lines(in);
    case Op::WideGaps:
      return split_wide_gaps(in);
  }
  return {};
}

TEST(UnicodeText, OneTableForEveryOperation) {
  struct Case {
    Op op;
    std::string in;
    Pieces out;
    const char* why;
  };
  const Case cases[] = {
      // Trimming: the Unicode white-space set, at both ends only.
      {Op::Trim, " \t call \r\n", {"call"}, "ASCII blanks and line breaks"},
      {Op::Trim, "\u00A0W1AW\u3000", {"W1AW"}, "no-break space and ideographic space"},
      {Op::Trim, "\u2003 W 1 \u2028", {"W 1"}, "inner white space stays"},
      {Op::Trim, "\u2003 a b \u2028", {"a b"}, "em space and line separator"},
      {Op::Trim, "\x1cW\x85", {"W\x85"}, "U+001C trimmed; a lone byte 0x85 is not NEL"},
      {Op::Trim, "\xC2\x85W", {"W"}, "NEL encoded is white space"},
      {Op::Trim, "\x1fW\x1d", {"W"}, "unit and group separators are white space"},
      {Op::Trim, "x\xFF", {"x\xFF"}, "a stray byte is not white space and passes through"},
      {Op::Trim, " \xE2\x80 ", {"\xE2\x80"}, "a truncated sequence stays whole"},
      {Op::Trim, "\u00A0", {""}, "only white space"},
      {Op::Trim, "   ", {""}, "only blanks"},
      {Op::Trim, "", {""}, "empty"},
      {Op::TrimEnd, "  rig \u202F\n", {"  rig"}, "trailing white space only"},
      // Upper case: the full Unicode mapping.
      {Op::Upper, "w1aw/p", {"W1AW/P"}, "ASCII"},
      {Op::Upper, "ß", {"SS"}, "sharp s becomes two letters"},
      {Op::Upper, "straße", {"STRASSE"}, "inside a word"},
      {Op::Upper, "àéîõüÿ", {"ÀÉÎÕÜŸ"}, "Latin-1; ÿ maps outside Latin-1"},
      {Op::Upper, "µ", {"Μ"}, "micro sign becomes Greek capital mu"},
      {Op::Upper, "ŉ", {"ʼN"}, "Latin Extended-A full mapping"},
      {Op::Upper, "ı", {"I"}, "dotless i"},
      {Op::Upper, "ǆ", {"Ǆ"}, "digraph"},
      {Op::Upper, "ﬁﬀ", {"FIFF"}, "ligatures"},
      {Op::Upper, "ﬂ", {"FL"}, "ligature fl"},
      {Op::Upper, "αβγ ς", {"ΑΒΓ Σ"}, "Greek, final sigma"},
      {Op::Upper, "\u1FB3", {"\u0391\u0399"}, "Greek with iota subscript"},
      {Op::Upper, "\u0390", {"\u0399\u0308\u0301"}, "Greek three-character mapping"},
      {Op::Upper, "жёя", {"ЖЁЯ"}, "Cyrillic"},
      {Op::Upper, "ⓐ", {"Ⓐ"}, "circled letters"},
      {Op::Upper, "𐐨", {"𐐀"}, "four-byte Deseret letter"},
      {Op::Upper, "日本", {"日本"}, "no case"},
      {Op::Upper, "a\xFF" "b\xC3", {"A\xFF" "B\xC3"}, "stray bytes pass through"},
      {Op::Upper, std::string(40, '\xC3') + "\xA4", {std::string(39, '\xC3') + "\xC3\x84"}, "many stray bytes"},
      {Op::Upper, "", {""}, "empty"},
      {Op::TrimUpper, "\u3000 icom ic-705ß\t", {"ICOM IC-705SS"}, "trim, then upper"},
      // Words: pieces between runs of Unicode white space.
      {Op::Words, "  CQ  DX\tW1AW \n", {"CQ", "DX", "W1AW"}, "ASCII white space"},
      {Op::Words, "Icom\u00A0\u00A0IC-705\u3000x", {"Icom", "IC-705", "x"}, "Unicode white space"},
      {Op::Words, " \u2028 ", {}, "white space only"},
      {Op::Words, "a\xFF b", {"a\xFF", "b"}, "a stray byte belongs to its word"},
      // Lines.
      {Op::Lines, "a\nb\r\nc\rd", {"a", "b", "c", "d"}, "LF, CR LF and CR"},
      {Op::Lines, "a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}, "VT, FF, FS, GS, RS"},
      {Op::Lines, "a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}, "NEL, line and paragraph separators"},
      {Op::Lines, "a\x1f" "b", {"a\x1f" "b"}, "U+001F is white space but no line break"},
      {Op::Lines, "a\n\nb\n", {"a", "", "b"}, "empty line kept; final break starts no line"},
      {Op::Lines, "a\r\n", {"a"}, "CR LF at the end is one break"},
      {Op::Lines, "a\n\r", {"a", ""}, "LF CR is two breaks"},
      {Op::Lines, "a\x85" "b", {"a\x85" "b"}, "a lone byte 0x85 is no NEL"},
      {Op::Lines, "", {}, "empty text has no lines"},
      {Op::Lines, "\n", {""}, "one empty line"},
      // Columns separated by runs of two or more white-space characters.
      {Op::WideGaps, "3085  Icom   IC 705\t\t20230109", {"3085", "Icom", "IC 705", "20230109"}, "single blank stays"},
      {Op::WideGaps, "a \u00A0b", {"a", "b"}, "two different white-space characters make a gap"},
      {Op::WideGaps, "a\u3000b", {"a\u3000b"}, "one wide character is still one"},
      {Op::WideGaps, "  a", {"", "a"}, "empty piece at the start"},
      {Op::WideGaps, "", {""}, "empty text is one empty piece"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(apply(c.op, c.in), c.out);
  }
}

TEST(UnicodeText, WhiteSpaceSetAndSkipping) {
  for (char32_t cp : {0x09, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                      0x3000}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x08, 0x0E, 0x1B, 0x21, 0x84, 0x180E, 0x200B, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(skip_white_space(" \u00A0\tx ", 0), 4u);
  EXPECT_EQ(skip_white_space("x ", 0), 0u);
  EXPECT_EQ(skip_white_space("x  ", 1), 3u);
  EXPECT_EQ(skip_white_space("\xC2", 0), 0u) << "a truncated sequence is not white space";
}

// A text far longer than one slice of the case mapping is upper-cased as a whole: characters
// that fall across a slice's end, ill-formed bytes and those that grow (ß to SS) included.
TEST(UnicodeText, UpperCaseOfALongTextIsThatOfItsCharacters) {
  std::string text = "x";
  std::string expected = "X";
  for (int i = 0; i < 70000; ++i) {
    text += i % 1000 == 999 ? "\xFF" : "\xC3\xA9";  // é, now and then a stray byte
    expected += i % 1000 == 999 ? "\xFF" : "\xC3\x89";
  }
  text += "\xC3\x9F";  // ß
  expected += "SS";
  ASSERT_GT(text.size(), 128u * 1024u);
  EXPECT_EQ(to_upper(text), expected);
}

}  // namespace
}  // namespace quillmere
