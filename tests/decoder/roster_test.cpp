#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "decoder/decoder_service.hpp"

namespace quillmere {
namespace {

DecodeRecord heard(std::optional<std::string> call, std::optional<std::string> grid, double decoded_at,
                   const std::string& message, bool cq = false, long long db = -10, long long hz = 1000) {
  DecodeRecord r;
  r.cycle_utc = "2024-06-01T12:00:15+00:00";
  r.utc = "120015";
  r.db = db;
  r.audio_hz = hz;
  r.message = message;
  r.station_call = std::move(call);
  r.grid = std::move(grid);
  r.is_cq = cq;
  r.decoded_at = decoded_at;
  return r;
}

TEST(Roster, NewestRecordWinsAndAMissingLocatorIsFilledFromOlderOnes) {
  Ft8DecoderService service("/nonexistent", 48000, {}, "N0CALL", "fn31");
  const double now = 1000.0;
  const std::vector<DecodeRecord> newest_first = {
      heard("W1AW", std::nullopt, now - 2, "K1ABC W1AW -03", false, -3, 900),
      heard("K1ABC", "EN37", now - 20.25, "CQ K1ABC EN37", true, -12, 1500),
      heard(std::nullopt, std::nullopt, now - 21, "TNX 73 GL"),
      heard("", std::nullopt, now - 22, ""),
      heard("W1AW", "FN31PR", now - 30, "CQ W1AW FN31PR", true, -20, 700),
      heard("W1AW", "JO01", now - 45, "CQ W1AW JO01", true),
      heard("G4ABC", "IO91", now + 5, "CQ G4ABC IO91", true, 0, 2000),
  };
  Json roster = service.build_roster(newest_first, now);
  EXPECT_EQ(roster.dump(),
            R"([{"call":"W1AW","grid":"FN31PR","db":-3,"audio_hz":900,"distance_miles":22,"status":"Decoded",)"
            R"("seen":"Now","seen_seconds":2.0,"message":"K1ABC W1AW -03"},)"
            R"({"call":"K1ABC","grid":"EN37","db":-12,"audio_hz":1500,"distance_miles":1065,"status":"CQ",)"
            R"("seen":"15 sec","seen_seconds":20.2,"message":"CQ K1ABC EN37"},)"
            R"({"call":"G4ABC","grid":"IO91","db":0,"audio_hz":2000,"distance_miles":3351,"status":"CQ",)"
            R"("seen":"Now","seen_seconds":0.0,"message":"CQ G4ABC IO91"}])")
      << "20.25 s rounds to 20.2 (ties to even); a record from the future is 0 s old";
}

TEST(Roster, OwnLocatorDecidesWhetherDistancesAreShown) {
  struct Case {
    std::string own_grid;
    bool has_distance;
    const char* why;
  } cases[] = {
      {"AA00AA", true, "the placeholder square is still a square"},
      {"", false, "no own locator"},
      {"FN31", true, "configured locator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Ft8DecoderService service("/nonexistent", 48000, {}, "N0CALL", c.own_grid);
    Json roster = service.build_roster({heard("W1AW", "FN31", 10.0, "CQ W1AW FN31", true),
                                        heard("K1ABC", std::nullopt, 10.0, "W1AW K1ABC -10")},
                                       20.0);
    ASSERT_EQ(roster.size(), 2u);
    EXPECT_EQ(!roster[0]["distance_miles"].is_null(), c.has_distance);
    EXPECT_TRUE(roster[1]["distance_miles"].is_null()) << "no locator, no distance";
    EXPECT_TRUE(roster[1]["grid"].is_null());
  }
}

TEST(Roster, StopsAtFiftyStationsWithoutLookingFurther) {
  Ft8DecoderService service("/nonexistent", 48000, {}, "N0CALL", "FN31");
  std::vector<DecodeRecord> records;
  for (int i = 0; i < 60; ++i) {
    records.push_back(heard("K" + std::to_string(i) + "ABC", i == 0 ? std::nullopt : std::optional<std::string>("FN42"),
                            100.0, "CQ K" + std::to_string(i) + "ABC", true));
    if (i == 49) records.push_back(heard("K0ABC", "EN37", 90.0, "CQ K0ABC EN37", true));
  }
  Json roster = service.build_roster(records, 100.0);
  ASSERT_EQ(roster.size(), 50u);
  EXPECT_EQ(roster.front()["call"], "K0ABC");
  EXPECT_EQ(roster.back()["call"], "K49ABC");
  EXPECT_TRUE(roster.front()["grid"].is_null()) << "the 50th station ends the walk before the older locator";
}

}  // namespace
}  // namespace quillmere
