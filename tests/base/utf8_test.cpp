// UTF-8 decoding, validation, replacement and counting, all judged on one table: each row's
// replaced form says where the ill-formed sequences are and how many there are.
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, DecodesValidatesAndReplacesByOneRule) {
  struct Case {
    std::string bytes;
    std::string sanitized;  // == bytes exactly when the bytes are valid
    size_t length;          // characters, an ill-formed sequence counting as one
    size_t first_size;      // bytes decode_utf8 takes at the start (0 for empty text)
    const char* why;
  };
  const Case cases[] = {
      {"", "", 0, 0, "empty"},
      {"plain ASCII text that is longer than eight bytes", "plain ASCII text that is longer than eight bytes", 48, 1,
       "ASCII, checked a word at a time"},
      {"Zo\xC3\xAB", "Zo\xC3\xAB", 3, 1, "valid two-byte character"},
      {"\xC3\xAB", "\xC3\xAB", 1, 2, "one two-byte character"},
      {"Zoë 太郎 😀 end", "Zoë 太郎 😀 end", 12, 1, "two-, three- and four-byte characters"},
      {"\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E", 1, 4, "four-byte character"},
      {"a\xFF" "b", "a" + R + "b", 3, 1, "a byte that is never UTF-8"},
      {"\xFF", R, 1, 1, "alone"},
      {"\xE2\x82", R, 1, 2, "truncated three-byte sequence is one bad character"},
      {"\xE2\x82" "A", R + "A", 2, 2, "truncated sequence followed by ASCII"},
      {"abcdefgh\xC3", "abcdefgh" + R, 9, 1, "truncated at the end after a word of ASCII"},
      {"abcdefghijk\x80xyz", "abcdefghijk" + R + "xyz", 15, 1, "lone continuation byte"},
      {"\xED\xA0\x80", R + R + R, 3, 1, "surrogate: each byte is bad"},
      {"\xC0\xAF", R + R, 2, 1, "over-long two-byte form: each byte is bad"},
      {"\xE0\x80\x80", R + R + R, 3, 1, "over-long three-byte form"},
      {"\xF4\x90\x80\x80", R + R + R + R, 4, 1, "above U+10FFFF"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 1, 4, "U+10FFFF itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sanitize_utf8(c.bytes), c.sanitized);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.sanitized == c.bytes);
    EXPECT_EQ(utf8_length(c.bytes), c.length);
    EXPECT_EQ(u32_to_utf8(utf8_to_u32(c.bytes)), c.sanitized) << "code points round-trip to the replaced form";
    EXPECT_EQ(utf8_to_u32(c.bytes).size(), c.length);
    if (!c.bytes.empty()) {
      EXPECT_EQ(decode_utf8(c.bytes, 0).size, c.first_size);
    }
  }
}

TEST(Utf8, DecodeGivesTheCodePointAndEncodeItsBytes) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  const Case cases[] = {{U'A', "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0xEB, "\xC3\xAB"}, {0x7FF, "\xDF\xBF"},
                        {0x800, "\xE0\xA0\x80"}, {0xFFFD, "\xEF\xBF\xBD"}, {0x10000, "\xF0\x90\x80\x80"},
                        {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string out;
    append_utf8(out, c.cp);
    EXPECT_EQ(out, c.bytes);
    const Utf8Char d = decode_utf8(c.bytes, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code_point, c.cp);
    EXPECT_EQ(d.size, c.bytes.size());
  }
  const Utf8Char bad = decode_utf8("\xC3", 0);
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.code_point, REPLACEMENT_CHARACTER);
}

// A text cut into slices ends each slice between two characters.
TEST(Utf8, PrefixesEndBetweenCharacters) {
  struct Case {
    std::string text;
    size_t max_bytes;
    size_t length;
    const char* why;
  } cases[] = {
      {"abcdef", 4, 4, "ASCII: any byte"},
      {"abc", 4, 3, "shorter than the slice: all of it"},
      {"abc\xC3\xA9z", 4, 3, "a two-byte character across the cut goes to the next slice"},
      {"ab\xE2\x82\xACz", 4, 2, "a three-byte character starting before the cut"},
      {"\xF0\x9F\x98\x80z", 4, 4, "a four-byte character ending at the cut"},
      {"a\xF0\x9F\x98\x80", 4, 1, "a four-byte character one byte short of the cut"},
      {"\x80\x80\x80\x80\x80\x80", 4, 1, "stray continuation bytes: three stepped back over at most"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(utf8_prefix_length(c.text, c.max_bytes), c.length);
  }
}

}  // namespace
}  // namespace quillmere
