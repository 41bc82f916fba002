#include "text.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(Text, SanitizeReplacesEachMaximalIllFormedSequence) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  } cases[] = {
      {"plain", "plain", "ASCII unchanged"},
      {"Zo\xc3\xab", "Zo\xc3\xab", "valid two-byte sequence kept"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b", "stray byte"},
      {"\xe2\x82", "\xef\xbf\xbd", "truncated three-byte sequence is one replacement"},
      {"\xe2\x82" "A", "\xef\xbf\xbd" "A", "truncated sequence followed by ASCII"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "surrogates: each byte replaced"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "overlong form: each byte replaced"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "beyond U+10FFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
  }
}

TEST(Text, CodePointsAndTrimming) {
  EXPECT_EQ(utf8_length("Zo\xc3\xab"), 3u);
  EXPECT_EQ(u32_to_utf8(utf8_to_u32("a\xf0\x9d\x84\x9e")), "a\xf0\x9d\x84\x9e");
  EXPECT_EQ(trim(" \t call \r\n"), "call");
  EXPECT_EQ(split_whitespace("  CQ  DX\tW1AW \n"), (std::vector<std::string>{"CQ", "DX", "W1AW"}));
}

TEST(Text, NumberParsing) {
  long long i;
  EXPECT_TRUE(parse_integer(" -0042 ", i));
  EXPECT_EQ(i, -42);
  EXPECT_FALSE(parse_integer("4532x", i));
  EXPECT_FALSE(parse_integer("", i));
  EXPECT_FALSE(parse_integer("+", i));
  EXPECT_FALSE(parse_integer("99999999999999999999", i));
  double d;
  EXPECT_TRUE(parse_real("145000000", d));
  EXPECT_EQ(d, 145000000.0);
  EXPECT_TRUE(parse_real("-1.5e3", d));
  EXPECT_EQ(d, -1500.0);
  EXPECT_TRUE(parse_real(".5", d));
  EXPECT_FALSE(parse_real("RPRT -11", d));
  EXPECT_FALSE(parse_real("nan", d));
  EXPECT_FALSE(parse_real("1e", d));
}

}  // namespace
}  // namespace quillmere
