#include "companions/highlights.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere {
namespace {

constexpr MessageColor RED{1, 0xffff, 0xffff, 0, 0, 0};
constexpr MessageColor WHITE{1, 0xffff, 0xffff, 0xffff, 0xffff, 0};
constexpr MessageColor INVALID{0, 0, 0, 0, 0, 0};
constexpr MessageColor HSV{2, 0xffff, 12000, 0xffff, 0xffff, 0};

TEST(HighlightBook, KeepsTheLastRequestPerCallAndClearsOnAnInvalidColour) {
  HighlightBook book;
  EXPECT_EQ(book.apply(" k1abc ", RED, WHITE, false, 100.0), HighlightBook::Outcome::SET);
  auto h = book.find("K1abc");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->call, "K1ABC");
  EXPECT_EQ(h->background, "#ff0000");
  EXPECT_EQ(h->foreground, "#ffffff");
  EXPECT_FALSE(h->last_only);
  EXPECT_EQ(h->set_at, 100.0);

  EXPECT_EQ(book.apply("K1ABC", WHITE, RED, true, 101.0), HighlightBook::Outcome::SET);
  h = book.find("K1ABC");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->background, "#ffffff") << "the later request replaces the earlier";
  EXPECT_TRUE(h->last_only);
  EXPECT_EQ(book.all().size(), 1u);

  EXPECT_EQ(book.apply("G4ABC", RED, WHITE, false, 102.0), HighlightBook::Outcome::SET);
  EXPECT_EQ(book.apply("K1ABC", RED, INVALID, false, 103.0), HighlightBook::Outcome::CLEARED) << "invalid foreground";
  EXPECT_FALSE(book.find("K1ABC"));
  EXPECT_EQ(book.apply("G4ABC", INVALID, WHITE, false, 104.0), HighlightBook::Outcome::CLEARED) << "invalid background";
  EXPECT_TRUE(book.all().empty());
  EXPECT_EQ(book.apply("W1AW", INVALID, INVALID, false, 105.0), HighlightBook::Outcome::CLEARED)
      << "clearing a call without a highlight is no error";
}

TEST(HighlightBook, RefusesWhatItCannotShow) {
  struct Case {
    const char* why;
    const char* call;
    MessageColor background;
  };
  const Case cases[] = {
      {"empty call", "  ", RED},
      {"markup in the call", "<b>K1ABC", RED},
      {"a call of 17 characters", "K1ABCDEFGHIJKLMNO", RED},
      {"an HSV colour", "K1ABC", HSV},
  };
  HighlightBook book;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(book.apply(c.call, c.background, WHITE, false, 1.0), HighlightBook::Outcome::REFUSED);
  }
  EXPECT_TRUE(book.all().empty());
  EXPECT_EQ(book.apply("VE3/K1ABC", RED, WHITE, false, 1.0), HighlightBook::Outcome::SET) << "a portable call";
}

TEST(HighlightBook, BeyondTheLimitTheOldestRequestGoes) {
  HighlightBook book;
  for (size_t i = 0; i <= HighlightBook::MAXIMUM_CALLS; ++i) {
    book.apply("K" + std::to_string(i) + "ABC", RED, WHITE, false, static_cast<double>(i));
  }
  const auto all = book.all();
  ASSERT_EQ(all.size(), HighlightBook::MAXIMUM_CALLS);
  EXPECT_EQ(all.front().call, "K1ABC");
  EXPECT_FALSE(book.find("K0ABC"));
  EXPECT_TRUE(book.find("K100ABC"));
}

}  // namespace
}  // namespace quillmere
