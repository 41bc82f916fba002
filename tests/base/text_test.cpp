/*
 * Checks which texts are read as integers or reals: the returned flag tells success, and the value
 * arrives through the second argument.
 */
#include "text.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(Text, NumberParsing) {
  long long i;
  // Leading zeros don't mean octal, which would give -34.
  EXPECT_TRUE(parse_integer(" -0042 ", i));
  EXPECT_EQ(i, -42);
  EXPECT_TRUE(parse_integer("\u00A07\u3000", i)) << "Unicode white space around the number";
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(parse_integer("4532x", i));
  EXPECT_FALSE(parse_integer("", i));
  EXPECT_FALSE(parse_integer("+", i));
  // Too large for a long long, so refused rather than clamped.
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
