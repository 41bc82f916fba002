/*
 * Pins down the exact text of three JSON forms, and the number and time helpers beside them. The
 * sorted and queue forms order their keys and escape non-ASCII characters, while the compact form
 * keeps insertion order and raw UTF-8. Expected values are whole strings, so a change in spacing,
 * key order or number format fails a test.
 */
#include "json_text.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(JsonText, SortedFormSortsEveryDepthAndEscapesNonAscii) {
  Json detail = Json::object();
  detail["records_received"] = 1;
  detail["imported"] = 1;
  detail["nested"] = Json{{"z", 1}, {"a", Json::array({1, "é"})}};
  detail["name"] = "Zoë ✓ 𝄞";
  EXPECT_EQ(sorted_text(detail),
            R"({"imported": 1, "name": "Zo\u00eb \u2713 \ud834\udd1e", "nested": {"a": [1, "\u00e9"], "z": 1}, )"
            R"("records_received": 1})");
  EXPECT_EQ(sorted_text(Json::object()), "{}");
  // A real number keeps its fraction, 10.0 and not 10, so a reader can still tell it from an
  // integer.
  EXPECT_EQ(sorted_text(Json{{"v", 10.0}, {"n", nullptr}, {"b", false}}), R"({"b": false, "n": null, "v": 10.0})");
}

TEST(JsonText, CompactFormKeepsOrderAndUtf8) {
  // The keys go in out of alphabetical order, so sorting them would show up in the result.
  Json profile = Json::object();
  profile["name"] = "IC-705 — New Station";
  profile["default_power_w"] = 10.0;
  profile["tqsl_location"] = nullptr;
  profile["enabled_bands"] = Json::array({"20m", "40m"});
  EXPECT_EQ(compact_text(profile),
            "{\"name\":\"IC-705 — New Station\",\"default_power_w\":10.0,\"tqsl_location\":null,"
            "\"enabled_bands\":[\"20m\",\"40m\"]}");
}

TEST(JsonText, QueueFormIsIndentedSortedAsciiWithTrailingNewline) {
  Json pending = Json::object();
  pending["transmit_locked"] = true;
  pending["model_id"] = 3085;
  pending["civ_address"] = nullptr;
  pending["manufacturer"] = "Icöm";
  // An empty object stays on one line as {}, while a filled list takes one line for each element.
  pending["empty"] = Json::object();
  pending["list"] = Json::array({1, 2});
  EXPECT_EQ(queue_text(pending),
            "{\n"
            "  \"civ_address\": null,\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"manufacturer\": \"Ic\\u00f6m\",\n"
            "  \"model_id\": 3085,\n"
            "  \"transmit_locked\": true\n"
            "}\n");
}

TEST(JsonText, RoundingIsTiesToEvenOnTheExactDouble) {
  struct Case {
    double value;
    int digits;
    double expected;
    const char* why;
  } cases[] = {
      {1.25, 1, 1.2, "exact tie goes to the even digit"},
      {1.35, 1, 1.4, "1.35 lies just above the tie as a double"},
      {1.65, 1, 1.6, "1.65 lies just below the tie as a double"},
      {2.675, 2, 2.67, "2.675 lies below the tie"},
      {-36.12359947967774, 1, -36.1, "negative values"},
      {0.05, 1, 0.1, "0.05 lies above the tie"},
      {-0.04, 1, -0.0, "small negative rounds to negative zero"},
  };
  // Whether a value is a tie depends on the stored double, not on the decimal as written: 1.25 is
  // exact and goes to 1.2, but 1.35 is stored slightly high and goes to 1.4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(round_to(c.value, c.digits), c.expected);
  }
  EXPECT_EQ(round_even(0.5), 0);
  EXPECT_EQ(round_even(1.5), 2);
  // 127.5 lies midway between 127 and 128 and goes to the even 128; by the same rule -2.5 goes to
  // -2, not -3.
  EXPECT_EQ(round_even(127.5), 128);
  EXPECT_EQ(round_even(-2.5), -2);
}

TEST(JsonText, UtcIsoShowsMicrosecondsOnlyWhenPresent) {
  EXPECT_EQ(utc_iso(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(utc_iso(1.5), "1970-01-01T00:00:01.500000+00:00");
  EXPECT_EQ(utc_iso(1717243227.25), "2024-06-01T12:00:27.250000+00:00");
  EXPECT_EQ(utc_iso(1717243215.0), "2024-06-01T12:00:15+00:00");
  // 1.9999999 seconds is 1999999.9 microseconds, which rounds to 2000000. The carry must reach the
  // seconds, and the fraction, now zero, is left out.
  EXPECT_EQ(utc_iso(1.9999999), "1970-01-01T00:00:02+00:00");  // rounds up into the next second
}

}  // namespace
}  // namespace quillmere
