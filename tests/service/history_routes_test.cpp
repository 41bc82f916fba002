// The band history's endpoints answered in-process through the route table, over a real
// station database file, every answer checked against the API description.
#include "support/checked_dispatch.hpp"
#include "history/history_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/spot_store.hpp"
#include "models.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

class HistoryRoutes : public ::testing::Test {
 protected:
  HistoryRoutes() : router(""), store(dir / "quillmere.db") {
    store.initialize();
    register_history_routes(router, {.spots = store, .database_lane = nullptr});
    const long long hour = static_cast<long long>(now_seconds()) / 3600 * 3600;
    SpotWriter writer(store.path());
    auto spot = [](long long at, const char* band, const char* call, long long db) {
      StoredSpot s;
      s.cycle_at = at;
      s.decoded_at = at + 14.0;
      s.band = band;
      s.call = call;
      s.db = db;
      s.message = std::string("CQ ") + call;
      return s;
    };
    writer.store({spot(1777636800, "20m", "JA1ABC", -3), spot(1777636800, "40m", "K1ABC", -4)});
    writer.store({spot(1777640400, "20m", "ja2xyz", -5)});  // stored as given: the prefix is upper case
    writer.store({spot(hour, "6m", "EA8XX", 1), spot(hour - 3600, "20m", "JA3QQ", -9)});
  }

  http::Response get(std::string path, Query query = {}) const {
    return test_support::checked_dispatch(router, {.method = "GET", .path = std::move(path), .query = std::move(query)});
  }
  std::vector<std::string> calls(const Query& query) const {
    const auto r = get("/api/v1/spots", query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const Json answer = Json::parse(r.body);
    for (const auto& s : answer["spots"]) out.push_back(s["call"].get<std::string>());
    return out;
  }

  test_support::TempDir dir;
  http::Router router;
  SpotStore store;
};

TEST_F(HistoryRoutes, SpotsFilterByEveryParameter) {
  struct Case {
    Query query;
    std::vector<std::string> calls;
    const char* why;
  } cases[] = {
      {{}, {"EA8XX", "JA3QQ", "ja2xyz", "K1ABC", "JA1ABC"}, "newest first"},
      {{{"call", "ja"}}, {"JA3QQ", "JA1ABC"}, "the prefix upper-cased"},
      {{{"band", "20M"}}, {"JA3QQ", "ja2xyz", "JA1ABC"}, "the band without regard to case"},
      {{{"since", "2026-05-01T12:30:00Z"}, {"until", "1777640400"}}, {"ja2xyz"}, "ISO since, epoch until"},
      {{{"until", "2026-05-01T12:00:00+00:00"}}, {"K1ABC", "JA1ABC"}, "until takes the offset form"},
      {{{"since", "2026-05-01"}, {"until", "2026-05-01"}}, {}, "one instant"},
      {{{"limit", "2"}, {"offset", "1"}}, {"JA3QQ", "ja2xyz"}, "a page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(calls(c.query), c.calls);
  }
  const Json page = Json::parse(get("/api/v1/spots", {{"call", "JA"}, {"limit", "1"}}).body);
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["limit"], 1);
  EXPECT_EQ(page["offset"], 0);
}

TEST_F(HistoryRoutes, BadValuesAre422NamingEachParameter) {
  struct Case {
    const char* path;
    Query query;
    std::vector<std::string> names;
    const char* why;
  } cases[] = {
      {"/api/v1/spots", {{"limit", "0"}}, {"limit"}, "limit below 1"},
      {"/api/v1/spots", {{"limit", "501"}}, {"limit"}, "limit above 500"},
      {"/api/v1/spots", {{"offset", "-1"}}, {"offset"}, "negative offset"},
      {"/api/v1/spots", {{"limit", "ten"}}, {"limit"}, "limit not a number"},
      {"/api/v1/spots", {{"call", "JA%"}}, {"call"}, "a wildcard in the prefix"},
      {"/api/v1/spots", {{"call", ""}}, {"call"}, "an empty prefix"},
      {"/api/v1/spots", {{"call", std::string(17, 'K')}}, {"call"}, "a prefix longer than a call"},
      {"/api/v1/spots", {{"band", "11m"}}, {"band"}, "no such band"},
      {"/api/v1/spots", {{"since", "yesterday"}}, {"since"}, "since not a time"},
      {"/api/v1/spots", {{"until", "2026-05-01T12:00:00+02:00"}}, {"until"}, "until not UTC"},
      {"/api/v1/spots", {{"since", "1777640400"}, {"until", "1777636800"}}, {"until"}, "until before since"},
      {"/api/v1/spots", {{"call", "?"}, {"band", "x"}, {"since", "x"}}, {"call", "band", "since"}, "every failure"},
      {"/api/v1/activity", {{"hours", "0"}}, {"hours"}, "hours below 1"},
      {"/api/v1/activity", {{"hours", "169"}}, {"hours"}, "hours beyond a week"},
      {"/api/v1/activity", {{"band", "20"}}, {"band"}, "a band without its unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto r = get(c.path, c.query);
    ASSERT_EQ(r.status, 422) << r.body;
    std::vector<std::string> names;
    const Json answer = Json::parse(r.body);
    for (const auto& failure : answer["detail"]) names.push_back(failure["loc"][1].get<std::string>());
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(HistoryRoutes, ActivityCoversTheHoursUpToNow) {
  const auto r = get("/api/v1/activity", {{"hours", "2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json a = Json::parse(r.body);
  EXPECT_EQ(a["hours"], 2);
  EXPECT_TRUE(a["band"].is_null());
  ASSERT_EQ(a["bands"].size(), 2u) << "the spots of May are outside the window";
  EXPECT_EQ(a["bands"][0]["band"], "20m");
  EXPECT_EQ(a["bands"][0]["hours"][0]["stations"], 1);
  EXPECT_EQ(a["bands"][0]["hours"][1]["decodes"], 0);
  EXPECT_EQ(a["bands"][1]["band"], "6m");
  EXPECT_EQ(a["bands"][1]["hours"][1]["best_db"], 1);
  const Json six = Json::parse(get("/api/v1/activity", {{"band", "6M"}}).body);
  EXPECT_EQ(six["band"], "6m");
  ASSERT_EQ(six["bands"].size(), 1u);
  EXPECT_EQ(six["bands"][0]["hours"].size(), 24u) << "24 hours by default";
}

}  // namespace
}  // namespace quillmere
