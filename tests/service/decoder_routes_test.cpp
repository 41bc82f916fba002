// The decoder endpoints answered in-process through the route table, with a decoder fed
// through fake sox/jt9 programs and a real station database holding the logbook.
#include "support/checked_dispatch.hpp"
#include "decoder/decoder_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decoder_fixture.hpp"
#include "dxcc/country_file.hpp"
#include "history/spot_store.hpp"
#include "http/router.hpp"
#include "logbook/database.hpp"
#include "process.hpp"
#include "service/service_core.hpp"

namespace quillmere {
namespace {

using namespace decoder_test;
using Query = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

const std::vector<std::string> STATUS_KEYS = {
    "running",          "state",          "capture_connected", "last_cycle_utc", "last_decode_utc",
    "last_message_count", "total_messages", "cycles_completed",  "cycles_skipped", "cycles_dropped",
    "last_error",       "station_call",   "station_grid",      "transmit_locked", "enabled"};

// A station whose decoder has decoded one cycle of three messages from two stations, and
// whose logbook holds k1abc (lower case) and VE3XYZ.
class DecoderStation {
 public:
  explicit DecoderStation(bool enabled, Ft8DecoderService::FrequencyProvider frequency = {},
                          std::function<void(const SpotStore&)> history = {}) {
    components.settings.data_dir = fake.data_dir();
    components.settings.decoder_enabled = enabled;
    components.database = std::make_shared<Database>(fake.dir() / "quillmere.db");
    components.database->initialize();
    components.database->import_adi(
        "<CALL:5>k1abc<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<EOR>\n"
        "<CALL:6>VE3XYZ<QSO_DATE:8>20240102<TIME_ON:4>1300<BAND:3>40m<MODE:3>FT8<EOR>\n");
    components.decoder_service = fake.service(std::move(frequency), "N0CALL", "FN31");
    if (history) {
      components.spots = std::make_shared<SpotStore>(fake.dir() / "quillmere.db");
      components.spots->initialize();
      history(*components.spots);
    }
    register_decoder_routes(router, decoder_routes_wiring(components));
  }

  void decode_one_cycle(const std::string& output = "120015 -12 0.3 1234 ~ CQ K1ABC FN42\n"
                                                    "120015 -5 0.1 800 ~ W9XYZ G4ABC -03\n"
                                                    "120015 -9 0.2 1500 ~ W9XYZ K1ABC R-09\n") {
    fake.set("jt9.out", output);
    components.decoder_service->start();
    feed_frames(*components.decoder_service, static_cast<double>(CYCLE_START), FULL_CYCLE_FRAMES);
    feed_frames(*components.decoder_service, static_cast<double>(CYCLE_START + 15), 1);
    ASSERT_TRUE(components.decoder_service->wait_idle(10));
  }

  // Decodes cycle `k` (counted from CYCLE_START) with one record per time offset in `dts`,
  // the fake jt9 printing them as given.
  void decode_cycle_with(int k, const std::vector<std::string>& dts) {
    std::string out;
    for (size_t i = 0; i < dts.size(); ++i) {
      out += "120015 -10 " + dts[i] + " " + std::to_string(500 + 10 * i) + " ~ CQ K" + std::to_string(i) + "ABC FN42\n";
    }
    fake.set("jt9.out", out);
    components.decoder_service->start();
    feed_frames(*components.decoder_service, static_cast<double>(CYCLE_START + 15 * k), FULL_CYCLE_FRAMES);
    ASSERT_TRUE(components.decoder_service->wait_idle(10));
  }

  http::Response get(const std::string& path, Query query = {}) const {
    http::Request request{.method = "GET", .path = path, .query = std::move(query)};
    return test_support::checked_dispatch(router, request);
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
    EXPECT_EQ(member_names(status), STATUS_KEYS);
    EXPECT_EQ(status["enabled"], c.enabled);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["state"], "stopped");
    EXPECT_EQ(status["station_grid"], "FN31");
  }
}

// The decodes read the logbook index, which is read again after another connection's commit
// (long with a large logbook): they run on the database lane. The decoder's status only
// copies memory and answers on the I/O thread.
TEST(DecoderRoutes, DecodesReadTheLogbookOnTheDatabaseLane) {
  DecoderStation station(true);
  station.components.lanes.database = std::make_shared<http::WorkLane>("test-db", 1, 4, "busy");
  http::Router router("");
  register_decoder_routes(router, decoder_routes_wiring(station.components));
  const http::Route* decodes = router.match("GET", "/api/v1/decodes");
  ASSERT_NE(decodes, nullptr);
  EXPECT_FALSE(decodes->non_blocking);
  EXPECT_EQ(decodes->lane, station.components.lanes.database);
  const http::Route* status = router.match("GET", "/api/v1/decoder/status");
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->non_blocking);
}

TEST(DecoderRoutes, RosterListsTheOtherBandsOfTheBandHistory) {
  auto heard = [](long long at, const char* band, const char* call) {
    StoredSpot s;
    s.cycle_at = at;
    s.decoded_at = static_cast<double>(at) + 14.0;
    s.band = band;
    s.call = call;
    s.message = std::string("CQ ") + call;
    return s;
  };
  DecoderStation station(true, [] { return std::optional<long long>(14074000); }, [&](const SpotStore& spots) {
    SpotWriter(spots.path()).store({heard(1700000000, "40m", "K1ABC"), heard(1700003600, "15m", "K1ABC"),
                                    heard(1700007200, "20m", "K1ABC"), heard(1700000000, "40m", "W9XYZ")});
  });
  station.decode_one_cycle();
  const Json answer = Json::parse(station.get("/api/v1/decodes").body);
  ASSERT_EQ(answer["roster"].size(), 2u);
  EXPECT_EQ(answer["roster"][0]["band"], "20m");
  EXPECT_EQ(answer["roster"][0]["last_heard_other_bands"],
            Json::parse(R"([{"band":"15m","last_heard_utc":"2023-11-14T23:13:34+00:00"},)"
                        R"({"band":"40m","last_heard_utc":"2023-11-14T22:13:34+00:00"}])"))
      << "newest first, its current band left out";
  EXPECT_EQ(answer["roster"][1]["last_heard_other_bands"], Json::array()) << "G4ABC has no history";
}

TEST(DecoderRoutes, DecodesCarryRosterMarkedFromTheLogbook) {
  DecoderStation station(true);
  station.decode_one_cycle();
  http::Response response = station.get("/api/v1/decodes");
  ASSERT_EQ(response.status, 200) << response.body;
  Json answer = Json::parse(response.body);
  EXPECT_EQ(member_names(answer),
            (std::vector<std::string>{"status", "decodes", "latest_cycle", "roster", "transmit_locked", "worked_count"}));
  EXPECT_EQ(member_names(answer["status"]), STATUS_KEYS);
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
  EXPECT_EQ(member_names(k1abc),
            (std::vector<std::string>{"call", "grid", "db", "audio_hz", "distance_miles", "status", "seen",
                                      "seen_seconds", "message", "worked", "band", "worked_on_band", "new_grid",
                                      "watched", "dxcc", "entity", "continent", "cq_zone", "itu_zone", "new_dxcc",
                                      "new_dxcc_on_band", "last_heard_other_bands"}));
  EXPECT_EQ(k1abc["last_heard_other_bands"], Json::array()) << "wired without a band history";
  EXPECT_TRUE(k1abc["band"].is_null()) << "no dial frequency known";
  EXPECT_EQ(k1abc["worked_on_band"], false) << "false without a band, though k1abc is logged on 20m";
  EXPECT_EQ(k1abc["new_grid"], true) << "the logbook holds no gridsquare at all";
  // Without a country file no station has an entity, and none is new.
  for (const char* member : {"dxcc", "entity", "continent", "cq_zone", "itu_zone"}) {
    EXPECT_TRUE(k1abc[member].is_null()) << member;
  }
  EXPECT_EQ(k1abc["new_dxcc"], false);
  EXPECT_EQ(k1abc["new_dxcc_on_band"], false);
  // Decode records end with watched and the entity (null without a country file).
  for (const Json* record : {&answer["decodes"][0], &answer["latest_cycle"][0]}) {
    const std::vector<std::string> names = member_names(*record);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
              (std::vector<std::string>{"watched", "dxcc", "entity", "continent"}));
    EXPECT_TRUE((*record)["dxcc"].is_null());
    EXPECT_TRUE((*record)["entity"].is_null());
    EXPECT_TRUE((*record)["continent"].is_null());
  }
  EXPECT_EQ(answer["roster"][1]["call"], "G4ABC");
  EXPECT_EQ(answer["roster"][1]["worked"], false);

  // Answers are built from copies: the service's own snapshot is unchanged.
  Json own = station.components.decoder_service->snapshot(50);
  EXPECT_FALSE(own["status"].contains("enabled"));
  EXPECT_FALSE(own["roster"][0].contains("worked"));
  EXPECT_FALSE(own.contains("worked_count"));
}

// GET /api/v1/decodes answered 200 (an empty object otherwise, with the failure recorded).
Json decodes_answer(const DecoderStation& station) {
  const http::Response response = station.get("/api/v1/decodes");
  EXPECT_EQ(response.status, 200) << response.body;
  return response.status == 200 ? Json::parse(response.body) : Json::object();
}

// Runs the sqlite3 shell on the station's file: a write by another process.
void write_from_another_process(const DecoderStation& station, const std::string& sql) {
  const ProcessResult result =
      run_captured({.argv = {"sqlite3", station.components.database->path().string(), sql}}, 20);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// Band, worked-on-band, new grid and watched, at the 20 m dial frequency, and how they follow
// an import through the service and writes by another process (logbook and legacy table).
TEST(DecoderRoutes, RosterMarksBandNewGridAndWatchedAndFollowsEveryWrite) {
  DecoderStation station(true, [] { return std::optional<long long>(14074000); });
  // The logbook of the constructor: k1abc on 20m, VE3XYZ on 40m, neither with a gridsquare.
  station.components.database->import_adi(
      "<CALL:5>K1ABC<QSO_DATE:8>20240103<TIME_ON:4>1200<BAND:3>40M<MODE:3>FT8<GRIDSQUARE:6>fn42ab<EOR>\n");
  station.components.database->save_watchlist({"DL*", "IO", "W9XYZ"});
  station.decode_one_cycle(
      "120015 -12 0.3 1234 ~ CQ K1ABC FN42\n"
      "120015 -7 0.1 900 ~ CQ VE3XYZ FN03\n"
      "120015 -3 0.4 1700 ~ CQ DL1ABC JO31\n"
      "120015 -5 0.1 800 ~ CQ G4ABC IO91\n"
      "120015 -9 0.2 1500 ~ W9XYZ K1ABC R-09\n");

  struct Expected {
    const char* call;
    bool worked_on_band;
    bool new_grid;
    bool watched;
  };
  auto check = [&](const std::vector<Expected>& expected, const char* when) {
    SCOPED_TRACE(when);
    const Json answer = decodes_answer(station);
    ASSERT_EQ(answer["roster"].size(), expected.size()) << answer.dump();
    for (size_t i = 0; i < expected.size(); ++i) {
      const Json& entry = answer["roster"][i];
      SCOPED_TRACE(entry.dump());
      EXPECT_EQ(entry["call"], expected[i].call);
      EXPECT_EQ(entry["band"], "20m");
      EXPECT_EQ(entry["worked_on_band"], expected[i].worked_on_band);
      EXPECT_EQ(entry["new_grid"], expected[i].new_grid);
      EXPECT_EQ(entry["watched"], expected[i].watched);
    }
    // Every record is watched as its station is (W9XYZ is watched, but only addressed).
    for (const auto& record : answer["decodes"]) {
      const std::string call = record["station_call"].get<std::string>();
      const auto it = std::find_if(expected.begin(), expected.end(), [&](const Expected& e) { return call == e.call; });
      ASSERT_NE(it, expected.end()) << call;
      EXPECT_EQ(record["watched"], it->watched) << call;
    }
  };
  // K1ABC: logged on 20m (lower-case call) and 40M; its newest record has no locator, the
  // older CQ gives FN42, which the 40M QSO's fn42ab covers.
  check({{"K1ABC", true, false, false},
         {"G4ABC", false, true, true},
         {"DL1ABC", false, true, true},
         {"VE3XYZ", false, true, false}},
        "as decoded");

  station.components.database->import_adi(
      "<CALL:6>dl1abc<QSO_DATE:8>20240104<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<GRIDSQUARE:4>JO31<EOR>\n");
  check({{"K1ABC", true, false, false},
         {"G4ABC", false, true, true},
         {"DL1ABC", true, false, true},
         {"VE3XYZ", false, true, false}},
        "after an import");

  write_from_another_process(
      station, "INSERT INTO adif_records (record_key, call, band, gridsquare, adif) "
               "VALUES ('other-1', 'G4ABC', ' 20m ', 'io91wm', '<CALL:5>G4ABC<EOR>')");
  write_from_another_process(station, "INSERT INTO qsos (station_profile_id, adif) VALUES ('ic705-demo', "
                                      "'<CALL:6>ve3xyz<BAND:3>20m<GRIDSQUARE:4>fn03<EOR>')");
  check({{"K1ABC", true, false, false},
         {"G4ABC", true, false, true},
         {"DL1ABC", true, false, true},
         {"VE3XYZ", true, false, false}},
        "after writes by another process to the logbook and the legacy table");

  write_from_another_process(station, "DELETE FROM adif_records WHERE call = 'DL1ABC'");
  write_from_another_process(station, "DELETE FROM watchlist WHERE entry = 'IO'");
  check({{"K1ABC", true, false, false},
         {"G4ABC", true, false, false},
         {"DL1ABC", false, true, true},
         {"VE3XYZ", true, false, false}},
        "after another process removed a QSO and a watch-list entry");
}

// The DXCC marks at the 20 m dial frequency with Debian's country file, and how they follow
// an import, writes by another process (a QSO whose ADIF DXCC field names another entity than
// its call, a change of that field, a legacy row) and a removal.
TEST(DecoderRoutes, RosterMarksNewEntitiesAndFollowsEveryWrite) {
  const std::filesystem::path country_file = "/usr/share/hamradio-files/cty.csv";
  if (!std::filesystem::exists(country_file)) GTEST_SKIP() << country_file << " is not installed (hamradio-files)";
  DecoderStation station(true, [] { return std::optional<long long>(14074000); });
  station.components.database->use_dxcc_table(read_country_file(country_file).table);
  // The logbook of the constructor: k1abc (United States) on 20m, VE3XYZ (Canada) on 40m.
  station.decode_one_cycle(
      "120015 -12 0.3 1234 ~ CQ K1ABC FN42\n"
      "120015 -7 0.1 900 ~ CQ VE3XYZ FN03\n"
      "120015 -3 0.4 1700 ~ CQ DL1ABC JO31\n"
      "120015 -5 0.1 800 ~ CQ G4ABC IO91\n"
      "120015 -6 0.1 600 ~ CQ JA1XYZ PM95\n");

  // The roster's stations (most recently heard first) as Debian's file places them.
  struct Heard {
    const char* call;
    int dxcc;
    const char* entity;
    const char* continent;
    int cq_zone, itu_zone;
  };
  const Heard heard[] = {{"JA1XYZ", 339, "Japan", "AS", 25, 45},
                         {"G4ABC", 223, "England", "EU", 14, 27},
                         {"DL1ABC", 230, "Fed. Rep. of Germany", "EU", 14, 28},
                         {"VE3XYZ", 1, "Canada", "NA", 4, 4},
                         {"K1ABC", 291, "United States", "NA", 5, 8}};
  // new_dxcc and new_dxcc_on_band of each station, in that order.
  struct New {
    bool dxcc, on_band;
  };
  auto check = [&](const std::vector<New>& expected, const char* when) {
    SCOPED_TRACE(when);
    const Json answer = decodes_answer(station);
    ASSERT_EQ(answer["roster"].size(), std::size(heard)) << answer.dump();
    for (size_t i = 0; i < std::size(heard); ++i) {
      const Json& entry = answer["roster"][i];
      SCOPED_TRACE(entry.dump());
      EXPECT_EQ(entry["call"], heard[i].call);
      EXPECT_EQ(entry["dxcc"], heard[i].dxcc);
      EXPECT_EQ(entry["entity"], heard[i].entity);
      EXPECT_EQ(entry["continent"], heard[i].continent);
      EXPECT_EQ(entry["cq_zone"], heard[i].cq_zone);
      EXPECT_EQ(entry["itu_zone"], heard[i].itu_zone);
      EXPECT_EQ(entry["new_dxcc"], expected.at(i).dxcc);
      EXPECT_EQ(entry["new_dxcc_on_band"], expected.at(i).on_band);
    }
    for (const auto& record : answer["decodes"]) {
      const auto it = std::find_if(std::begin(heard), std::end(heard),
                                   [&](const Heard& h) { return record["station_call"] == h.call; });
      ASSERT_NE(it, std::end(heard)) << record.dump();
      EXPECT_EQ(record["dxcc"], it->dxcc);
      EXPECT_EQ(record["entity"], it->entity);
      EXPECT_EQ(record["continent"], it->continent);
    }
  };
  // The logbook of the constructor: the United States on 20m, Canada on 40m.
  check({{true, true}, {true, true}, {true, true}, {false, true}, {false, false}}, "as decoded");

  station.components.database->import_adi(
      "<CALL:6>DL2XYZ<QSO_DATE:8>20240104<TIME_ON:4>1200<BAND:3>40m<MODE:3>FT8<EOR>\n");
  check({{true, true}, {true, true}, {false, true}, {false, true}, {false, false}},
        "after an import of a new entity on another band");

  // A US call whose DXCC field says England (223), on 20m.
  write_from_another_process(
      station, "INSERT INTO adif_records (record_key, call, band, adif) "
               "VALUES ('other-1', 'W9ABC', '20M', '<CALL:5>W9ABC<BAND:3>20M<DXCC:3>223<EOR>')");
  write_from_another_process(station, "INSERT INTO qsos (station_profile_id, adif) VALUES ('ic705-demo', "
                                      "'<CALL:6>ja2abc<BAND:3>20m<EOR>')");
  check({{false, false}, {false, false}, {false, true}, {false, true}, {false, false}},
        "after another process logged England by the DXCC field and Japan in the legacy table");

  write_from_another_process(station, "UPDATE adif_records SET adif = replace(adif, '<DXCC:3>223', '<DXCC:3>230') "
                                      "WHERE call = 'W9ABC'");
  check({{false, false}, {true, true}, {false, false}, {false, true}, {false, false}},
        "after another process changed the DXCC field to Germany");

  write_from_another_process(station, "DELETE FROM adif_records WHERE call IN ('DL2XYZ', 'W9ABC')");
  check({{false, false}, {true, true}, {true, true}, {false, true}, {false, false}},
        "after another process removed both German QSOs");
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

// The clock judged from the decodes of the newest 8 cycles, with time offsets set by a fake
// jt9's output.
TEST(DecoderRoutes, ClockHealthFromTheMedianTimeOffset) {
  using Cycles = std::vector<std::vector<std::string>>;
  struct Case {
    Cycles cycles;
    std::string state;
    std::optional<double> median;
    int decodes, cycles_used;
    const char* why;
  } cases[] = {
      {{}, "unknown", std::nullopt, 0, 0, "nothing decoded yet"},
      {{{"1.3", "1.2"}, {"1.4", "1.3"}}, "unknown", std::nullopt, 4, 2, "four decodes are too few"},
      {{{"0.1", "-0.2", "0.0"}, {"0.3", "0.2"}}, "ok", 0.1, 5, 2, "five decodes, median 0.1"},
      {{{"1.3", "1.2", "1.4", "-0.1", "1.5"}}, "check_clock", 1.3, 5, 1, "the clock is 1.3 s behind"},
      {{{"-0.7", "-0.6", "-0.5", "-0.4", "-0.6", "-0.8"}}, "check_clock", -0.6, 6, 1,
       "ahead: mean of the two middle values"},
      {{{"0.5", "0.5", "0.4", "0.6", "0.5"}}, "ok", 0.5, 5, 1, "exactly half a second is still ok"},
      {{{"0.51", "0.51", "0.51", "0.51", "0.51"}}, "check_clock", 0.51, 5, 1, "just beyond half a second"},
      {{{"0.125", "0.125", "0.125", "0.125", "0.125"}}, "ok", 0.12, 5, 1, "0.125 rounds to even: 0.12"},
      {{{"0.375", "0.375", "0.375", "0.375", "0.375"}}, "ok", 0.38, 5, 1, "0.375 rounds to even: 0.38"},
      {{{"-0.625", "-0.625", "-0.625", "-0.625", "-0.625"}}, "check_clock", -0.62, 5, 1, "-0.625 rounds to -0.62"},
      {{{"0.1", "0.1"}, {"0.3", "0.3"}}, "unknown", std::nullopt, 4, 2, "four again"},
      {{{"3.0", "3.0", "3.0"}, {"3.0", "3.0", "3.0"}, {"0.1"}, {"0.2"}, {"0.1"}, {"0.2"}, {"0.1"}, {"0.2"},
        {"0.1"}, {"0.2"}},
       "ok", 0.15, 8, 8, "only the newest 8 cycles count: the two old ones at 3 s are left out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DecoderStation station(true);
    for (size_t k = 0; k < c.cycles.size(); ++k) station.decode_cycle_with(static_cast<int>(k), c.cycles[k]);
    http::Response response = station.get("/api/v1/decoder/clock");
    ASSERT_EQ(response.status, 200) << response.body;
    Json clock = Json::parse(response.body);
    EXPECT_EQ(member_names(clock),
              (std::vector<std::string>{"state", "median_dt_seconds", "decodes_used", "cycles_used", "transmit_locked"}));
    EXPECT_EQ(clock["state"], c.state);
    if (c.median) {
      EXPECT_EQ(clock["median_dt_seconds"], *c.median);
    } else {
      EXPECT_TRUE(clock["median_dt_seconds"].is_null());
    }
    EXPECT_EQ(clock["decodes_used"], c.decodes);
    EXPECT_EQ(clock["cycles_used"], c.cycles_used);
    EXPECT_EQ(clock["transmit_locked"], true);
  }
}

}  // namespace
}  // namespace quillmere
