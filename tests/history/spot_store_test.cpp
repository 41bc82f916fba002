// The band history against a real SQLite file: storing cycles, the filters of the spot
// query, the activity figures, the other bands of a call, and pruning by an injected clock.
#include "history/spot_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <string>
#include <vector>

#include "history/spot_recorder.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using test_support::TempDir;

// 2026-05-01T12:00:00Z
constexpr long long NOON = 1777636800;

StoredSpot spot(long long cycle_at, const char* band, const char* call, long long db, const char* grid = nullptr,
          std::optional<long long> miles = std::nullopt) {
  StoredSpot s;
  s.cycle_at = cycle_at;
  s.decoded_at = static_cast<double>(cycle_at) + 14.5;
  if (band) s.band = band;
  s.dial_frequency_hz = 14074000;
  s.audio_hz = 1000 + db;
  s.db = db;
  s.dt = 0.1;
  s.message = std::string("CQ ") + (call ? call : "?");
  if (call) s.call = call;
  if (grid) s.grid = grid;
  s.distance_miles = miles;
  s.is_cq = true;
  return s;
}

long long count_rows(const std::filesystem::path& path, const char* table) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &stmt, nullptr);
  sqlite3_step(stmt);
  const long long n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

class SpotStoreTest : public ::testing::Test {
 protected:
  SpotStoreTest() : store(dir / "quillmere.db"), writer(dir / "quillmere.db") { store.initialize(); }

  std::vector<std::string> messages(const SpotQuery& q) const {
    std::vector<std::string> out;
    for (const auto& s : store.find(q).spots) out.push_back(*s.call);
    return out;
  }

  TempDir dir;
  SpotStore store;
  SpotWriter writer;
};

TEST_F(SpotStoreTest, StoresEveryMemberAndReadsItBackNewestFirst) {
  StoredSpot full = spot(NOON, "20m", "JA1ABC", -12, "PM95", 6712);
  full.dxcc = 339;
  full.entity = "Japan";
  full.continent = "AS";
  StoredSpot bare = spot(NOON, nullptr, nullptr, -20);
  bare.dial_frequency_hz.reset();
  bare.is_cq = false;
  writer.store({full, bare});
  writer.store({spot(NOON + 15, "20m", "K1ABC", 3)});

  const SpotPage page = store.find({});
  ASSERT_EQ(page.total, 3);
  ASSERT_EQ(page.spots.size(), 3u);
  EXPECT_EQ(page.spots[0].call, "K1ABC") << "the newest cycle first";
  EXPECT_FALSE(page.spots[1].call) << "within a cycle, the decoder's order reversed";
  EXPECT_EQ(to_json(page.spots[2]).dump(),
            R"({"decoded_at_utc":"2026-05-01T12:00:14.500000+00:00","cycle_utc":"2026-05-01T12:00:00+00:00",)"
            R"("band":"20m","dial_frequency_hz":14074000,"audio_hz":988,"db":-12,"dt":0.1,"message":"CQ JA1ABC",)"
            R"("call":"JA1ABC","grid":"PM95","distance_miles":6712,"is_cq":true,"dxcc":339,"entity":"Japan",)"
            R"("continent":"AS"})");
  EXPECT_EQ(to_json(page.spots[1]).dump(),
            R"({"decoded_at_utc":"2026-05-01T12:00:14.500000+00:00","cycle_utc":"2026-05-01T12:00:00+00:00",)"
            R"("band":null,"dial_frequency_hz":null,"audio_hz":980,"db":-20,"dt":0.1,"message":"CQ ?",)"
            R"("call":null,"grid":null,"distance_miles":null,"is_cq":false,"dxcc":null,"entity":null,)"
            R"("continent":null})");
}

TEST_F(SpotStoreTest, FiltersAndPages) {
  writer.store({spot(NOON, "20m", "JA1ABC", -5), spot(NOON, "20m", "K1ABC", -6)});
  writer.store({spot(NOON + 3600, "40m", "JA2XYZ", -7), spot(NOON + 3600, "40m", "JH1AAA", -8)});
  writer.store({spot(NOON + 7200, "20m", "JA1ABC", -9), spot(NOON + 7200, "20m", "JAB", -10)});
  struct Case {
    SpotQuery query;
    long long total;
    std::vector<std::string> calls;
    const char* why;
  } cases[] = {
      {{}, 6, {"JAB", "JA1ABC", "JH1AAA", "JA2XYZ", "K1ABC", "JA1ABC"}, "no filter: newest first"},
      {{.call_prefix = "JA"}, 4, {"JAB", "JA1ABC", "JA2XYZ", "JA1ABC"}, "a prefix, not JH"},
      {{.call_prefix = "JA1ABC"}, 2, {"JA1ABC", "JA1ABC"}, "a whole call is its own prefix"},
      {{.call_prefix = "JA1ABCD"}, 0, {}, "longer than any call"},
      {{.band = "40m"}, 2, {"JH1AAA", "JA2XYZ"}, "one band"},
      {{.call_prefix = "J", .band = "20m"}, 3, {"JAB", "JA1ABC", "JA1ABC"}, "prefix and band together"},
      {{.since = double(NOON + 3600)}, 4, {"JAB", "JA1ABC", "JH1AAA", "JA2XYZ"}, "since is inclusive"},
      {{.until = double(NOON + 3600)}, 4, {"JH1AAA", "JA2XYZ", "K1ABC", "JA1ABC"}, "until is inclusive"},
      {{.since = NOON + 0.5, .until = NOON + 3600.5}, 2, {"JH1AAA", "JA2XYZ"}, "fractions round inward"},
      {{.limit = 2, .offset = 1}, 6, {"JA1ABC", "JH1AAA"}, "a page inside"},
      {{.offset = 6}, 6, {}, "a page past the end keeps the total"},
      {{.call_prefix = "JA", .limit = 1, .offset = 3}, 4, {"JA1ABC"}, "the last of a prefix's page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const SpotPage page = store.find(c.query);
    EXPECT_EQ(page.total, c.total);
    std::vector<std::string> calls;
    for (const auto& s : page.spots) calls.push_back(*s.call);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(SpotStoreTest, CommonPrefixWalksTimeAndAgreesWithTheCallIndex) {
  // More spots of one prefix than the call index is used for: the page walks the time index.
  std::vector<StoredSpot> cycle;
  for (int i = 0; i < 6000; ++i) {
    cycle.push_back(spot(NOON + (i / 50) * 15, "20m", i % 2 ? "JA1ABC" : "DL1XYZ", i % 30 - 20));
  }
  writer.store(cycle);
  auto dbs = [](const std::vector<StoredSpot>& spots) {
    std::vector<long long> out;
    for (const auto& s : spots) out.push_back(s.db);
    return out;
  };
  const SpotPage common = store.find({.call_prefix = "JA", .limit = 3, .offset = 2});
  EXPECT_EQ(common.total, 3000);
  std::vector<StoredSpot> expected;
  for (const auto& s : store.find({.limit = 20}).spots) {
    if (*s.call == "JA1ABC") expected.push_back(s);
  }
  expected = std::vector<StoredSpot>(expected.begin() + 2, expected.begin() + 5);
  EXPECT_EQ(dbs(common.spots), dbs(expected)) << "the JA rows of the newest-first order, third to fifth";
  EXPECT_EQ(common.spots[0].cycle_at, NOON + 119 * 15);
  const SpotPage by_band = store.find({.call_prefix = "JA", .band = "20m", .limit = 3, .offset = 2});
  EXPECT_EQ(dbs(by_band.spots), dbs(expected)) << "the same page through the band index";
}

TEST_F(SpotStoreTest, ActivityFiguresPerBandAndHour) {
  const double now = NOON + 2 * 3600 + 600;  // 14:10
  writer.store({spot(NOON - 3600, "20m", "OLD1", 10, "FN42", 100)});  // 11:00, outside 3 hours
  writer.store({spot(NOON, "20m", "JA1ABC", -5, "PM95", 6712), spot(NOON, "20m", "K1ABC", 2, "FN42", 80),
                spot(NOON + 15, "20m", "JA1ABC", -1, "PM95", 6712), spot(NOON + 15, "20m", nullptr, 5)});
  writer.store({spot(NOON + 2 * 3600 + 30, "6m", "EA8XX", -3, "IL18", 3000)});   // 14:00, 40 min ago
  writer.store({spot(NOON + 2 * 3600 + 300, "6m", "EA8XX", -9), spot(NOON + 2 * 3600 + 300, "6m", "CT1ZZ", -11),
                spot(NOON + 2 * 3600 + 300, nullptr, "NOBAND", 0)});  // 5 min ago
  writer.store({spot(NOON + 3 * 3600, "20m", "FUTURE", 0)});  // the next hour

  const Activity a = store.activity(3, std::nullopt, now);
  EXPECT_EQ(a.from_at, NOON);
  ASSERT_EQ(a.bands.size(), 2u) << "bands heard, spots without a band left out";
  EXPECT_EQ(a.bands[0].band, "20m") << "in the band plan's order";
  EXPECT_EQ(a.bands[1].band, "6m");
  ASSERT_EQ(a.bands[0].hours.size(), 3u) << "every hour of the window";
  const ActivityHour& noon = a.bands[0].hours[0];
  EXPECT_EQ(noon.hour_at, NOON);
  EXPECT_EQ(noon.decodes, 4);
  EXPECT_EQ(noon.stations, 2) << "JA1ABC twice counts once; no call counts none";
  EXPECT_EQ(noon.locators, 2);
  EXPECT_EQ(noon.best_db, 5);
  EXPECT_EQ(noon.farthest_miles, 6712);
  EXPECT_EQ(a.bands[0].hours[1].decodes, 0);
  EXPECT_FALSE(a.bands[0].hours[1].best_db) << "an empty hour has no best";
  EXPECT_EQ(a.bands[0].hours[2].decodes, 0) << "a spot of a later hour is not counted";
  EXPECT_EQ(a.bands[0].open_now, 0);
  const ActivityHour& six = a.bands[1].hours[2];
  EXPECT_EQ(six.decodes, 3);
  EXPECT_EQ(six.stations, 2);
  EXPECT_EQ(six.locators, 1);
  EXPECT_EQ(six.best_db, -3);
  EXPECT_EQ(six.farthest_miles, 3000);
  EXPECT_EQ(a.bands[1].open_now, 2) << "both 6m stations within 15 minutes, EA8XX once";

  const Activity only = store.activity(1, std::string("6m"), now);
  ASSERT_EQ(only.bands.size(), 1u);
  EXPECT_EQ(only.bands[0].band, "6m");
  ASSERT_EQ(only.bands[0].hours.size(), 1u);
  EXPECT_EQ(only.bands[0].hours[0].decodes, 3);
  EXPECT_TRUE(store.activity(24, std::string("40m"), now).bands.empty());
}

TEST_F(SpotStoreTest, OtherBandsNewestFirstWithoutTheCurrentOne) {
  const char* bands[] = {"160m", "80m", "40m", "30m", "20m", "17m", "15m"};
  long long t = NOON;
  for (const char* band : bands) writer.store({spot(t += 60, band, "JA1ABC", 0)});
  writer.store({spot(t += 60, "40m", "JA1ABC", 0)});  // heard again on 40m: its newest band
  writer.store({spot(t += 60, "20m", "K1ABC", 0)});

  const auto heard = store.other_bands({{"JA1ABC", "15m"}, {"K1ABC", std::nullopt}, {"NOBODY", "20m"}}, 5);
  ASSERT_EQ(heard.size(), 3u);
  std::vector<std::string> names;
  for (const auto& h : heard[0]) names.push_back(h.band);
  EXPECT_EQ(names, (std::vector<std::string>{"40m", "17m", "20m", "30m", "80m"}))
      << "newest first, the current band left out, at most five";
  EXPECT_DOUBLE_EQ(heard[0][0].last_heard_at, static_cast<double>(NOON + 8 * 60) + 14.5);
  ASSERT_EQ(heard[1].size(), 1u) << "without a current band every band counts";
  EXPECT_EQ(heard[1][0].band, "20m");
  EXPECT_TRUE(heard[2].empty());
}

TEST_F(SpotStoreTest, PrunesByTheInjectedClockInSmallSteps) {
  for (int day = 0; day < 5; ++day) {
    std::vector<StoredSpot> cycle;
    for (int i = 0; i < 7; ++i) cycle.push_back(spot(NOON + day * 86400, "20m", day == 0 ? "OLD" : "NEW", i));
    writer.store(cycle);
  }
  double clock = NOON + 4 * 86400 - 100;  // just before day 4: day 1 lies under three days back
  EventPruner pruner(spot_pruning_step(store, 3, [&] { return clock; }), "band history",
                     {.batch = 3, .pause = std::chrono::milliseconds(0)});
  EXPECT_EQ(pruner.sweep(), 7) << "day 0 is older than three days; days 1-4 stay";
  EXPECT_EQ(count_rows(store.path(), "spots"), 28);
  EXPECT_TRUE(store.other_bands({{"OLD", std::nullopt}}, 5)[0].empty()) << "its band time goes with it";
  EXPECT_EQ(store.other_bands({{"NEW", std::nullopt}}, 5)[0].size(), 1u);
  EXPECT_EQ(store.find({.call_prefix = "OLD"}).total, 0) << "the per-call count loses the removed spots";
  EXPECT_EQ(store.find({.call_prefix = "NEW"}).total, 28);
  EXPECT_EQ(count_rows(store.path(), "spot_hours"), 4) << "the removed day's hour of figures goes too";
  EXPECT_EQ(count_rows(store.path(), "spot_hour_calls"), 4);
  EXPECT_EQ(pruner.sweep(), 0) << "nothing more is old";

  clock += 86400;
  EXPECT_EQ(pruner.sweep(), 7) << "a day later, day 1 goes";
  EventPruner none(spot_pruning_step(store, 0, [&] { return clock; }), "band history", {.batch = 500});
  EXPECT_EQ(none.sweep(), 21) << "a retention of 0 keeps nothing";
  EXPECT_EQ(count_rows(store.path(), "spot_bands"), 0);
  EXPECT_EQ(count_rows(store.path(), "spot_hours"), 0);
}

TEST(SpotTime, ParsesUtcTextAndEpochSeconds) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
    const char* why;
  } cases[] = {
      {"2026-05-01T12:00:00Z", NOON, "ISO with Z"},
      {"2026-05-01T12:00:00+00:00", NOON, "ISO with a zero offset"},
      {"2026-05-01T12:00:00.25", NOON + 0.25, "no offset reads as UTC, with a fraction"},
      {"2026-05-01T12:00", NOON, "minutes only"},
      {"2026-05-01", NOON - 12 * 3600, "a date alone is its midnight"},
      {"2024-02-29T00:00:00Z", 1709164800, "a leap day"},
      {"1777636800", NOON, "epoch seconds"},
      {"1777636800.5", NOON + 0.5, "epoch seconds with a fraction"},
      {"2026-05-01T12:00:00+02:00", std::nullopt, "another offset is not UTC"},
      {"2025-02-29", std::nullopt, "no leap day that year"},
      {"2026-13-01", std::nullopt, "month 13"},
      {"2026-05-01T24:00", std::nullopt, "hour 24"},
      {"yesterday", std::nullopt, "words"},
      {"-5", std::nullopt, "a negative epoch"},
      {"", std::nullopt, "empty"},
      {"1e9", std::nullopt, "exponent form"},
      {"8884724763439869006", std::nullopt, "more than 12 digits"},
      {"1777636800.", std::nullopt, "a point without a fraction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parse_utc_time(c.text), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace quillmere
