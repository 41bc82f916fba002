// The decoder endpoints answered in-process through the route table, with a decoder fed
// through fake sox/jt9 programs and a real station database holding the logbook.
#include "decoder/decoder_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "decoder/decoder_fixture.hpp"
#include "http/router.hpp"
#include "logbook/database.hpp"

namespace quillmere {
namespace {

using namespace decoder_test;
using Query = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

const std::vector<std::string> kStatusKeys = {
    "running",          "state",          "capture_connected", "last_cycle_utc", "last_decode_utc",
    "last_message_count", "total_messages", "cycles_completed",  "cycles_skipped", "cycles_dropped",
    "last_error",       "station_call",   "station_grid",      "transmit_locked", "enabled"};

// A station whose decoder has decoded one cycle of three messages from two stations, and
// whose logbook holds k1abc (lower case) and VE3XYZ.
class DecoderStation {
 public:
  explicit DecoderStation(bool enabled) {
    components.settings.data_dir = fake.data_dir();
    components.settings.decoder_enabled = enabled;
    components.database = std::make_shared<Database>(fake.dir() / "quillmere.db");
    components.database->initialize();
    components.database->import_adi(
        "<CALL:5>k1abc<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<EOR>\n"
        "<CALL:6>VE3XYZ<QSO_DATE:8>20240102<TIME_ON:4>1300<BAND:3>40m<MODE:3>FT8<EOR>\n");
    components.decoder_service = fake.service({}, "N0CALL", "FN31");
    register_decoder_routes(router, components);
  }

  void decode_one_cycle() {
    fake.set("jt9.out",
             "120015 -12 0.3 1234 ~ CQ K1ABC FN42\n"
             "120015 -5 0.1 800 ~ W9XYZ G4ABC -03\n"
             "120015 -9 0.2 1500 ~ W9XYZ K1ABC R-09\n");
    components.decoder_service->start();
    feed_frames(*components.decoder_service, static_cast<double>(kCycleStart), kFullCycleFrames);
    feed_frames(*components.decoder_service, static_cast<double>(kCycleStart + 15), 1);
    ASSERT_TRUE(components.decoder_service->wait_idle(10));
  }

  http::Response get(const std::string& path, Query query = {}) const {
    http::Request request{.method = "GET", .path = path, .query = std::move(query)};
    return router.dispatch(request);
  }

  FakePrograms fake;
  Components components;
  http::Router router{"decoder-admin-token-0123456789"};
};

TEST(DecoderRoutes, StatusEndsWithTheDecodingSwitch) {
  struct Case {
    bool enabled;
    const char* why;
  } cases[] = {{true, "enabled"}, {false, "disabled: the never-started service answers stopped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DecoderStation station(c.enabled);
    http::Response response = station.get("/api/v1/decoder/status");
    ASSERT_EQ(response.status, 200);
    Json status = Json::parse(response.body);
    EXPECT_EQ(member_names(status), kStatusKeys);
    EXPECT_EQ(status["enabled"], c.enabled);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["state"], "stopped");
    EXPECT_EQ(status["station_grid"], "FN31");
  }
}

TEST(DecoderRoutes, DecodesCarryRosterMarkedFromTheLogbook) {
  DecoderStation station(true);
  station.decode_one_cycle();
  http::Response response = station.get("/api/v1/decodes");
  ASSERT_EQ(response.status, 200) << response.body;
  Json answer = Json::parse(response.body);
  EXPECT_EQ(member_names(answer),
            (std::vector<std::string>{"status", "decodes", "latest_cycle", "roster", "transmit_locked", "worked_count"}));
  EXPECT_EQ(member_names(answer["status"]), kStatusKeys);
  EXPECT_EQ(answer["status"]["enabled"], true);
  EXPECT_EQ(answer["status"]["state"], "collecting");
  EXPECT_EQ(answer["decodes"].size(), 3u);
  EXPECT_EQ(answer["latest_cycle"].size(), 3u);
  EXPECT_EQ(answer["worked_count"], 2);
  EXPECT_EQ(answer["transmit_locked"], true);

  ASSERT_EQ(answer["roster"].size(), 2u);
  const Json& k1abc = answer["roster"][0];
  EXPECT_EQ(k1abc["call"], "K1ABC");
  EXPECT_EQ(k1abc["message"], "W9XYZ K1ABC R-09") << "the newest record";
  EXPECT_EQ(k1abc["grid"], "FN42") << "filled from the older CQ";
  EXPECT_EQ(k1abc["worked"], true) << "logged in lower case, compared upper-cased";
  EXPECT_EQ(member_names(k1abc), (std::vector<std::string>{"call", "grid", "db", "audio_hz", "distance_miles", "status",
                                                           "seen", "seen_seconds", "message", "worked"}));
  EXPECT_EQ(answer["roster"][1]["call"], "G4ABC");
  EXPECT_EQ(answer["roster"][1]["worked"], false);

  // Answers are built from copies: the service's own snapshot is unchanged.
  Json own = station.components.decoder_service->snapshot(50);
  EXPECT_FALSE(own["status"].contains("enabled"));
  EXPECT_FALSE(own["roster"][0].contains("worked"));
  EXPECT_FALSE(own.contains("worked_count"));
}

TEST(DecoderRoutes, LimitIsValidatedAndClamped) {
  DecoderStation station(true);
  station.decode_one_cycle();
  struct Case {
    std::string limit;
    int status;
    size_t decodes;
    size_t roster;
    const char* why;
  } cases[] = {
      {"1", 200, 1, 1, "one record, a roster of its station"},
      {"2", 200, 2, 2, "two newest records"},
      {"0", 200, 1, 1, "zero treated as one"},
      {"-4", 200, 1, 1, "negative treated as one"},
      {"99999999999", 200, 3, 2, "beyond int range is still clamped to 200"},
      {"many", 422, 0, 0, "not an integer"},
      {"2.5", 422, 0, 0, "not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    http::Response response = station.get("/api/v1/decodes", {{"limit", c.limit}});
    ASSERT_EQ(response.status, c.status) << response.body;
    if (c.status != 200) continue;
    Json answer = Json::parse(response.body);
    EXPECT_EQ(answer["decodes"].size(), c.decodes);
    EXPECT_EQ(answer["roster"].size(), c.roster);
  }
}

TEST(DecoderRoutes, DisabledDecodingAnswersTheFixedObjectWithTheWorkedCount) {
  DecoderStation station(false);
  http::Response response = station.get("/api/v1/decodes", {{"limit", "5"}});
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"({"status":{"enabled":false,"running":false,"state":"disabled","transmit_locked":true},)"
            R"("decodes":[],"latest_cycle":[],"roster":[],"worked_count":2,"transmit_locked":true})");
  EXPECT_EQ(station.get("/api/v1/decodes", {{"limit", "x"}}).status, 422) << "the query is still validated";
}

}  // namespace
}  // namespace quillmere
