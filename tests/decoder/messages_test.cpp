/*
 * Exercises the rules that turn a decoded FT8 text message into a station, a locator, a distance
 * and an age label. The first two tests fix which single words count as a call sign or a locator;
 * the message test then covers how those overlapping word shapes are told apart by their place in
 * a message. The last tests cover the locator arithmetic and the wording of ages. The tests share
 * no state and can run in any order, and the table rows are independent of one another.
 */
#include "decoder/messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmere {
namespace {

// The rule is about shape only: 3 to 15 characters left after end marks are removed, with at least
// one letter and one digit. FN31 and RR73 therefore pass as calls, so callers must use the word's
// position to decide what it is.
TEST(Callsign, TokenRule) {
  struct Case {
    const char* token;
    bool valid;
    // Printed by SCOPED_TRACE when a row fails, so it should state the rule that the row holds.
    const char* why;
  } cases[] = {
      {"W1AW", true, "plain call"},
      {"w1aw", true, "upper-cased before the check"},
      {"<W1AW>", true, "angle brackets at the ends are removed"},
      {";W1AW;", true, "semicolons at the ends are removed"},
      {"W1<AW", false, "a bracket in the middle stays and is not allowed"},
      {"W1AW/P", true, "portable suffix"},
      {"VP2E/W1AW", true, "prefix with slash"},
      {"K1A", true, "three characters is the shortest"},
      {"K1", false, "two characters are too short"},
      {"ABCDEFGHIJKLMN1", true, "fifteen characters is the longest"},
      {"ABCDEFGHIJKLMNO1", false, "sixteen characters are too long"},
      {"FN31", true, "locators satisfy the rule"},
      {"RR73", true, "the sign-off satisfies the rule"},
      {"CQ", false, "no digit"},
      {"DX", false, "no digit"},
      {"73", false, "no letter"},
      {"-12", false, "signal report"},
      {"R-07", false, "minus is not allowed"},
      {"W1-AW", false, "minus is not allowed"},
      {"", false, "empty"},
      {"<>", false, "only brackets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(valid_callsign(c.token), c.valid) << c.token;
  }
}

// Letter limits differ by pair: the first pair ends at R, the third at X. Only lengths 4 and 6
// pass, counted after white space is trimmed. RR73 fits this rule too, which is why the message
// test needs rows for it.
TEST(Grid, LocatorRule) {
  struct Case {
    const char* token;
    bool valid;
    const char* why;
  } cases[] = {
      {"FN31", true, "square"},
      {"fn31pr", true, "sub-square, any case"},
      {"  FN31  ", true, "surrounding white space is removed"},
      {"RR99XX", true, "largest letters"},
      {"SA00", false, "field letter beyond R"},
      {"FN31PX", true, "X is the last sub-square letter"},
      {"FN31PY", false, "Y is beyond the sub-square letters"},
      {"FN3", false, "too short"},
      {"FN31P", false, "five characters"},
      {"FN31PRA", false, "seven characters"},
      {"1N31", false, "digit in a letter place"},
      {"<FN31>", false, "brackets are not removed for locators"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(valid_grid(c.token), c.valid) << c.token;
  }
}

// The second call is normally the sender and becomes the station; if it is the own call, the first
// one is taken. A hashed call, written <...>, still holds its place: in "OT4B <...> RR73" the
// sender is hidden, so neither OT4B nor the call-shaped RR73 may be reported.
TEST(StationFromMessage, Interpretation) {
  struct Case {
    const char* message;
    // Empty means no own call is set, so no word is skipped as ours.
    const char* own_call;
    // An empty optional means no station could be named, which is not equal to an optional holding
    // an empty string.
    std::optional<std::string> station;
    std::optional<std::string> grid;
    bool cq;
    const char* why;
  } cases[] = {
      {"CQ W1AW FN31", "N0CALL", "W1AW", "FN31", true, "plain CQ"},
      {"CQ DX W1AW FN31", "N0CALL", "W1AW", "FN31", true, "directed CQ"},
      {"N0CALL W1AW FN31", "N0CALL", "W1AW", "FN31", false, "answer to us"},
      {"W1AW N0CALL -12", "N0CALL", "W1AW", std::nullopt, false, "second call is the own call"},
      {"N0CALL W1AW RR73", "N0CALL", "W1AW", std::nullopt, false, "RR73 is no locator outside CQ"},
      {"CQ W1AW RR73", "N0CALL", "W1AW", "RR73", true, "in a CQ RR73 counts as a locator"},
      {"<W1AW> N0CALL R-07", "N0CALL", "W1AW", std::nullopt, false, "brackets removed, own call second"},
      {"TNX 73 GL", "N0CALL", std::nullopt, std::nullopt, false, "no calls"},
      {"   ", "N0CALL", std::nullopt, std::nullopt, false, "white space only"},
      {"", "N0CALL", std::nullopt, std::nullopt, false, "empty"},
      {"CQ", "N0CALL", std::nullopt, std::nullopt, true, "CQ alone"},
      {"cq w1aw fn31pr", "", "W1AW", "FN31PR", true, "lower case is normalised"},
      {"W1AW N0CALL -12", "", "N0CALL", std::nullopt, false, "empty own call: the second call stands"},
      {"K1ABC W9XYZ FN42 EN37", "N0CALL", "W9XYZ", "EN37", false, "locator scanned from the end"},
      {"W9XYZ", "W9XYZ", "W9XYZ", std::nullopt, false, "own call alone is still the only call"},
      {"73 GL FN31", "N0CALL", std::nullopt, "FN31", false, "the locator is not also a call"},
      {"W9XYZ FN42", "N0CALL", "W9XYZ", "FN42", false, "a call and its locator: the locator is not the second call"},
      {"<...> ON7EE JO10", "N0CALL", "ON7EE", "JO10", false, "hashed first call keeps its place; locator left out"},
      {"<...> RY8CAA", "N0CALL", "RY8CAA", std::nullopt, false, "hashed receiver, known sender"},
      {"<...> E77VM R-11", "N0CALL", "E77VM", std::nullopt, false, "hashed receiver with a report"},
      {"OT4B <...> -19", "N0CALL", std::nullopt, std::nullopt, false, "hidden sender with a report: no station"},
      {"LZ365BM <...> 73", "N0CALL", std::nullopt, std::nullopt, false, "hidden sender with 73: no station"},
      {"OT4B <...> RR73", "N0CALL", std::nullopt, std::nullopt, false, "hidden sender; RR73 is a call-shaped third word"},
      {"<...> N0CALL -12", "N0CALL", std::nullopt, std::nullopt, false, "own call sends to a hashed call: no station"},
      {"CQ <...> FN31", "N0CALL", std::nullopt, "FN31", true, "CQ from a hashed call"},
      {"<W1AW> K1ABC FN42", "N0CALL", "K1ABC", "FN42", false, "a known call in brackets is a call as before"},
      {"K1ABC <W1AW> -05", "N0CALL", "W1AW", std::nullopt, false, "a known sender in brackets is the station"},
      {"<..> K1ABC", "N0CALL", "K1ABC", std::nullopt, false, "only the exact hash mark holds a place: one call"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StationInfo info = station_from_message(c.message, c.own_call);
    EXPECT_EQ(info.station, c.station) << c.message;
    EXPECT_EQ(info.grid, c.grid) << c.message;
    EXPECT_EQ(info.is_cq, c.cq) << c.message;
  }
}

TEST(Locator, Position) {
  auto fn31 = maidenhead_to_lat_lon("FN31");
  // Stops the test here on an empty result, since the next lines dereference it.
  ASSERT_TRUE(fn31);
  // Positions are centres. For latitude, N is 13 steps of 10 degrees from -90, giving 40; the
  // digit 1 adds 1 and half a square adds 0.5. For longitude, F gives -80, the digit 3 adds 6 and
  // half a square adds 1, giving -73.
  EXPECT_EQ(fn31->first, 41.5);
  EXPECT_EQ(fn31->second, -73.0);

  auto fn31pr = maidenhead_to_lat_lon("fn31pr");
  ASSERT_TRUE(fn31pr);
  // EXPECT_EQ compares doubles exactly, so even reordering the arithmetic in the conversion can
  // break this through a last-bit difference.
  EXPECT_EQ(fn31pr->first, 41.72916666666667);
  EXPECT_EQ(fn31pr->second, -72.70833333333333);

  auto corner = maidenhead_to_lat_lon("AA00AA");
  ASSERT_TRUE(corner);
  // The lowest sub-square still yields its centre: half of 2.5 minutes above -90 in latitude, and
  // half of 5 minutes east of -180 in longitude.
  EXPECT_EQ(corner->first, -89.97916666666667);
  EXPECT_EQ(corner->second, -179.95833333333334);

  for (const char* bad : {"SA00", "FN3", "FN31PZ", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(maidenhead_to_lat_lon(bad));
  }
}

// Distances run between centres, so FN31 to its own sub-square FN31pr is not zero: it is about
// 21.9 miles, reported as 22. AA00 and RR99 lie 358 degrees apart in longitude, which is 2 the
// short way round, leaving an arc of about 179 degrees.
TEST(Locator, DistanceMiles) {
  struct Case {
    const char* a;
    const char* b;
    // No value means a locator was unusable; zero is a real result for two equal squares.
    std::optional<long long> miles;
    const char* why;
  } cases[] = {
      {"FN31", "FN31", 0, "same square"},
      {"FN31", "FN31pr", 22, "square centre to sub-square centre"},
      {"FN31", "EN37", 1065, "regional"},
      {"FN31", "JO01", 3432, "transatlantic"},
      {"AA00", "RR99", 12368, "opposite corners"},
      {"JO01", "FN31", 3432, "symmetric"},
      {"", "FN31", std::nullopt, "empty first"},
      {"FN31", "", std::nullopt, "empty second"},
      {"FN31", "ZZ99", std::nullopt, "invalid second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(distance_miles(c.a, c.b), c.miles);
  }
}

// Pairs such as 7.9 and 8.0 pin both sides of a limit: the lower bound belongs to the new label.
// From 60 seconds on, whole minutes are cut off, not rounded, and never become hours: 7300 / 60 is
// 121.67, shown as "121 min".
TEST(FormatSeen, AgeBuckets) {
  struct Case {
    double age;
    const char* text;
  } cases[] = {
      {0.0, "Now"},     {7.9, "Now"},      {8.0, "15 sec"},  {29.9, "15 sec"}, {30.0, "30 sec"},
      {44.9, "30 sec"}, {45.0, "45 sec"},  {59.9, "45 sec"}, {60.0, "1 min"},  {119.9, "1 min"},
      {120.0, "2 min"}, {3600.0, "60 min"}, {7300.0, "121 min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    EXPECT_EQ(format_seen(c.age), c.text);
  }
}

}  // namespace
}  // namespace quillmere
