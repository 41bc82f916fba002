// Upper-casing and trimming of whole texts as the logbook compares callsigns and names.
#include "unicode_case.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Upper-casing works on whole strings because the result can have more characters than the input:
// U+0390 becomes three, and each ligature becomes two letters. A mapping from one character to one
// character could not pass these cases.
TEST(UnicodeUpper, MapsEveryScriptAndTheFullMappings) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  // The literals with stray bytes are split in two because a hex escape takes in every hex digit
  // that follows: written in one piece, "\xFFb" would be read as a single escape.
  const Case cases[] = {
      {"w1aw/p", "W1AW/P", "ASCII"},
      {"ß", "SS", "sharp s becomes two letters"},
      {"straße", "STRASSE", "inside a word"},
      {"àéîõüÿ", "ÀÉÎÕÜŸ", "Latin-1; ÿ maps outside Latin-1"},
      {"µ", "Μ", "micro sign becomes Greek capital mu"},
      {"ŉ", "ʼN", "Latin Extended-A full mapping"},
      {"ı", "I", "dotless i"},
      {"ǆ", "Ǆ", "digraph"},
      {"ﬁﬀ", "FIFF", "ligatures"},
      {"αβγ ς", "ΑΒΓ Σ", "Greek, final sigma"},
      {"\u1FB3", "\u0391\u0399", "Greek with iota subscript"},
      {"\u0390", "\u0399\u0308\u0301", "Greek three-character mapping"},
      {"жёя", "ЖЁЯ", "Cyrillic"},
      {"ⓐ", "Ⓐ", "circled letters"},
      {"𐐨", "𐐀", "four-byte Deseret letter"},
      {"日本", "日本", "no case"},
      {"a\xFF" "b\xC3", "A\xFF" "B\xC3", "stray bytes pass through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(unicode_upper(c.in), c.out);
  }
}

TEST(UnicodeTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  // White space is judged by character, not by byte: 0x85 alone is kept, but after 0xC2 it forms
  // U+0085 and is trimmed.
  const Case cases[] = {
      {" \t\r\nW1AW \n", "W1AW", "ASCII blanks and line breaks"},
      {"\u00A0W1AW\u3000", "W1AW", "no-break space and ideographic space"},
      {"\u2003 W 1 \u2028", "W 1", "inner white space stays"},
      {"\x1cW\x85", "W\x85", "U+001C trimmed; a lone byte 0x85 is not NEL"},
      {"\xC2\x85W", "W", "NEL encoded is white space"},
      {"   ", "", "only blanks"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(unicode_trim(c.in), c.out);
  }
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

TEST(Utf8Check, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* why;
  };
  // The longer ASCII texts put the bad byte past the first eight bytes, so a check that skips
  // ahead by words must still look at what follows. The short sequences sit at the edges of the
  // encoding: C0 AF would decode to U+002F, which fits in one byte, ED A0 80 to U+D800, the first
  // surrogate, and F4 90 80 80 to U+110000, one past the last code point.
  const Case cases[] = {
      {"", true, "empty"},
      {"plain ASCII text that is longer than eight bytes", true, "ASCII in words"},
      {"Zoë 太郎 😀 end", true, "two-, three- and four-byte characters"},
      {"abcdefgh\xC3", false, "truncated sequence at the end"},
      {"abcdefghijk\x80xyz", false, "lone continuation byte after an ASCII run"},
      {"\xC0\xAF", false, "over-long form"},
      {"\xED\xA0\x80", false, "surrogate"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xFF", false, "never a UTF-8 byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace quillmere
