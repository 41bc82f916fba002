// The transmit preflight and readiness endpoints, answered in-process through the route
// table with a real station database, a scriptable rigctld and ALSA files of the test's own.
#include "safety/safety_routes.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/checked_dispatch.hpp"
#include "http/router.hpp"
#include "logbook/database.hpp"
#include "logbook/sqlite.hpp"
#include "logbook/station_profile.hpp"
#include "radio/radio_owner.hpp"
#include "safety/safety.hpp"
#include "safety/txprep.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"
#include "support/io_thread.hpp"
#include "support/temp_dir.hpp"
#include "service/service_core.hpp"

namespace quillmere {
namespace {

using test_support::FakeRigctld;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_script;

const std::string TOKEN = "preflight-admin-token-0123456789";

struct Event {
  std::string severity;
  std::string type;
  std::string detail;
};

// A bench station: seeded default profiles plus "bench", which approves an antenna for 20m
// and 40m; the radio is a FakeRigctld (or a closed port).
class SafetyStation {
 public:
  explicit SafetyStation(bool live_radio, bool fail_closed = true, bool radio_reachable = true) {
    components.settings.data_dir = dir.path();
    components.settings.admin_token = TOKEN;
    components.settings.live_radio = live_radio;
    components.settings.fail_closed = fail_closed;
    components.system.asound_pcm = dir / "asound-pcm";
    components.system.asound_cards = dir / "asound-cards";
    components.database = std::make_shared<Database>(dir / "quillmere.db");
    components.database->initialize();
    components.database->seed_profiles({default_705(), default_7300()});
    StationProfile bench = default_705();
    bench.id = "bench";
    bench.name = "Bench";
    bench.antenna_approved_bands = {"20m", "40m"};
    components.database->save_profile(bench);
    components.safety = std::make_shared<SafetyController>(SafetyThresholds{}, fail_closed);
    components.radio = std::make_shared<RadioOwner>(RigctldClient(
        "127.0.0.1", radio_reachable ? radio.port() : test_support::closed_port(), live_radio, 1.0), io.executor());
    register_safety_routes(router, safety_routes_wiring(components));
  }

  http::Response preflight(std::vector<std::pair<std::string, std::string>> query = {},
                           std::optional<std::string> authorization = "Bearer " + TOKEN) const {
    http::Request request{.method = "POST", .path = "/api/v1/tx/preflight", .query = std::move(query)};
    if (authorization) request.headers["authorization"] = *authorization;
    return test_support::checked_dispatch(router, request);
  }

  http::Response readiness() const {
    return test_support::checked_dispatch(router, http::Request{.method = "GET", .path = "/api/v1/tx/readiness"});
  }

  std::vector<Event> events() const {
    sqlite::Connection connection(dir / "quillmere.db", 5000);
    sqlite::Statement rows(connection, "SELECT severity, event_type, detail FROM event_log ORDER BY id");
    std::vector<Event> out;
    while (rows.step()) out.push_back({rows.text("severity"), rows.text("event_type"), rows.text("detail")});
    return out;
  }

  // Every command the radio saw that could key it: any "T" other than the release.
  std::vector<std::string> keying_commands() const {
    std::vector<std::string> out;
    for (const auto& command : radio.received()) {
      if (!command.empty() && command[0] == 'T' && command != "T 0") out.push_back(command);
    }
    return out;
  }

  test_support::IoThread io;  // runs the radio owner's coroutines
  TempDir dir;
  FakeRigctld radio;
  Components components;
  http::Router router{TOKEN};
};

Json body(const http::Response& response) { return Json::parse(response.body); }

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

const std::vector<std::string> TELEMETRY_MEMBERS = {
    "timestamp",         "swr",           "alc_percent", "forward_power_w",    "reflected_power_w",
    "temperature_c",     "voltage_v",     "current_a",   "audio_drive_percent"};
const std::vector<std::string> LEVELS = {"l SWR", "l ALC", "l RFPOWER_METER_WATTS", "l VD_METER", "l ID_METER"};

TEST(PreflightEndpoint, AdministratorCheckComesBeforeEverything) {
  SafetyStation station(/*live_radio=*/true);
  struct Case {
    const char* why;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {"no header", std::nullopt},
      {"scheme word in lower case", "bearer " + TOKEN},
      {"two blanks", "Bearer  " + TOKEN},
      {"token followed by more", "Bearer " + TOKEN + "x"},
      {"wrong token", "Bearer preflight-admin-token-0123456780"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A malformed parameter too: the administrator check still answers first.
    const http::Response r = station.preflight({{"requested_power_w", "lots"}}, c.authorization);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"detail":"Administrator token required"})");
  }
  EXPECT_TRUE(station.events().empty());
  EXPECT_TRUE(station.radio.received().empty()) << "the radio was read before the administrator check";
}

TEST(PreflightEndpoint, MalformedParametersAnswer422WithEveryFailure) {
  SafetyStation station(/*live_radio=*/true);
  const http::Response r =
      station.preflight({{"requested_power_w", "ten"}, {"swr_bypass", "maybe"}, {"tuning", "2"}});
  ASSERT_EQ(r.status, 422);
  const Json answer = body(r);
  std::vector<std::string> where;
  for (const auto& failure : answer["detail"]) where.push_back(failure["loc"].dump());
  EXPECT_EQ(where, (std::vector<std::string>{R"(["query","requested_power_w"])", R"(["query","swr_bypass"])",
                                             R"(["query","tuning"])"}));
  EXPECT_EQ(station.preflight({{"requested_power_w", "nan"}}).status, 422);
  EXPECT_TRUE(station.events().empty());
  EXPECT_TRUE(station.radio.received().empty());
}

TEST(PreflightEndpoint, DefaultsAgainstTheSeededProfilesStopForTheAntenna) {
  SafetyStation station(/*live_radio=*/false);
  const http::Response r = station.preflight();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = body(r);
  EXPECT_EQ(member_names(answer), (std::vector<std::string>{"live_radio", "profile_id", "band", "telemetry", "decision"}));
  EXPECT_EQ(answer["live_radio"], false);
  EXPECT_EQ(answer["profile_id"], "ic705-demo");
  EXPECT_EQ(answer["band"], "20m");
  EXPECT_EQ(answer["decision"].dump(),
            R"({"action":"stop","reason":"No antenna is approved for 20m","requested_power_w":10.0,)"
            R"("allowed_power_w":0.0,"next_audio_drive_percent":null})");
  // Simulated meters: no radio contact at all.
  const Json& t = answer["telemetry"];
  EXPECT_EQ(member_names(t), TELEMETRY_MEMBERS);
  EXPECT_GE(t["swr"].get<double>(), 1.2);
  EXPECT_LE(t["swr"].get<double>(), 1.3);
  EXPECT_EQ(t["forward_power_w"], 9.0);
  EXPECT_EQ(t["audio_drive_percent"], 42.0);
  EXPECT_TRUE(t["voltage_v"].is_null());
  EXPECT_TRUE(station.radio.received().empty());

  const std::vector<Event> events = station.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].severity, "info");
  EXPECT_EQ(events[0].type, "tx_preflight");
  EXPECT_EQ(events[0].detail,
            R"({"action": "stop", "allowed_power_w": 0.0, "band": "20m", "next_audio_drive_percent": null, )"
            R"("profile_id": "ic705-demo", "reason": "No antenna is approved for 20m", "requested_power_w": 10.0})");
}

TEST(PreflightEndpoint, BandChecksAndPolicyWithSimulatedMeters) {
  SafetyStation station(/*live_radio=*/false);
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> query;
    std::string action;
    std::string reason;
    double allowed;
  };
  const Case cases[] = {
      {"band names are case-sensitive", {{"band", "20M"}}, "stop", "Band 20M is not enabled in this profile", 0.0},
      {"neither enabled nor approved: the enabled-band reason",
       {{"profile_id", "bench"}, {"band", "4m"}},
       "stop",
       "Band 4m is not enabled in this profile",
       0.0},
      {"enabled but no antenna", {{"profile_id", "bench"}, {"band", "80m"}}, "stop", "No antenna is approved for 80m",
       0.0},
      {"band stops ignore the telemetry and the flags",
       {{"profile_id", "bench"}, {"band", "80m"}, {"tuning", "true"}, {"swr_bypass", "true"}},
       "stop",
       "No antenna is approved for 80m",
       0.0},
      {"approved band: simulated meters clear", {{"profile_id", "bench"}}, "clear",
       "Telemetry within configured limits", 10.0},
      {"tuning caps at the tune power", {{"profile_id", "bench"}, {"tuning", "true"}}, "clear",
       "Tune guard active; normal SWR thresholds bypassed", 5.0},
      {"small requests are raised to the minimum", {{"profile_id", "bench"}, {"requested_power_w", "0.5"}}, "clear",
       "Telemetry within configured limits", 1.0},
      {"swr_bypass with simulated meters", {{"profile_id", "bench"}, {"band", "40m"}, {"swr_bypass", "1"}}, "clear",
       "Telemetry within configured limits", 10.0},
  };
  size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const http::Response r = station.preflight(c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json decision = body(r)["decision"];
    EXPECT_EQ(decision["action"], c.action);
    EXPECT_EQ(decision["reason"], c.reason);
    EXPECT_EQ(decision["allowed_power_w"].get<double>(), c.allowed);
    EXPECT_TRUE(decision["next_audio_drive_percent"].is_null());
    // One event per answered request, band stops included.
    const auto recorded = station.events();
    ASSERT_EQ(recorded.size(), ++events);
    EXPECT_NE(recorded.back().detail.find("\"reason\": \"" + c.reason + "\""), std::string::npos);
  }
  EXPECT_TRUE(station.radio.received().empty());
}

TEST(PreflightEndpoint, UnknownProfileIsNotFoundAndRecordsNothing) {
  SafetyStation station(/*live_radio=*/true);
  for (const char* id : {"nope", "IC705-DEMO", "ic705-demo "}) {
    SCOPED_TRACE(id);
    const http::Response r = station.preflight({{"profile_id", id}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"Station profile not found"})");
  }
  EXPECT_TRUE(station.events().empty());
  // The meters are read before the profile is looked up.
  const auto received = station.radio.received();
  EXPECT_EQ(std::count(received.begin(), received.end(), "l SWR"), 3);
}

TEST(PreflightEndpoint, LiveMetersFromTheRadio) {
  struct Case {
    const char* why;
    std::string swr, alc;  // rigctld answers
    std::string action, reason;
    double allowed;
  };
  const Case cases[] = {
      {"elevated SWR backs the power down", "2.600000", "0.000000", "reduce_power",
       "SWR elevated; backing power down", 5.0},
      {"SWR at the hard limit", "4.0", "0", "stop", "Hard SWR emergency limit exceeded", 0.0},
      // The radio reports no audio drive: ALC over its limit warns without proposing one.
      {"ALC over its limit without a drive reading warns", "1.1", "0.143", "warn", "ALC detected; lowering audio drive",
       10.0},
      {"ALC within its limit clears", "1.1", "0.04", "clear", "Telemetry within configured limits", 10.0},
      {"SWR answered with an error report is unavailable", "RPRT -11", "0", "stop", "SWR telemetry unavailable", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SafetyStation station(/*live_radio=*/true);
    station.radio.reply("f", "14074000\n");
    station.radio.reply("l SWR", c.swr + "\n");
    station.radio.reply("l ALC", c.alc + "\n");
    station.radio.reply("l RFPOWER_METER_WATTS", "10.000000\n");
    station.radio.reply("l VD_METER", "13.800000\n");
    station.radio.reply("l ID_METER", "0.500000\n");
    const http::Response r = station.preflight({{"profile_id", "bench"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = body(r);
    EXPECT_EQ(answer["live_radio"], true);
    EXPECT_EQ(answer["band"], "20m");
    EXPECT_EQ(answer["decision"]["action"], c.action);
    EXPECT_EQ(answer["decision"]["reason"], c.reason);
    EXPECT_EQ(answer["decision"]["allowed_power_w"].get<double>(), c.allowed);
    EXPECT_TRUE(answer["decision"]["next_audio_drive_percent"].is_null());
    const Json& t = answer["telemetry"];
    EXPECT_EQ(t["forward_power_w"], 10.0);
    EXPECT_EQ(t["voltage_v"], 13.8);
    EXPECT_TRUE(t["temperature_c"].is_null());
    EXPECT_TRUE(t["audio_drive_percent"].is_null());
    std::vector<std::string> expected = LEVELS;
    expected.push_back("f");
    EXPECT_EQ(station.radio.received(), expected);
    EXPECT_EQ(station.events().size(), 1u);
  }
}

TEST(PreflightEndpoint, ALiveRadioIsJudgedOnTheBandItsDialIsOn) {
  struct Case {
    const char* why;
    const char* dial;  // the answer to "f"
    std::vector<std::pair<std::string, std::string>> query;
    std::string band, action, reason;
  };
  const Case cases[] = {
      {"on 6 m (no antenna approved) while the request says nothing", "50313000\n", {}, "6m", "stop",
       "No antenna is approved for 6m"},
      {"on 6 m while the request names 20 m", "50313000\n", {{"band", "20m"}}, "6m", "stop",
       "The radio is on 6m, not 20m"},
      {"on 40 m without naming a band: 40 m is judged", "7074000\n", {}, "40m", "clear",
       "Telemetry within configured limits"},
      {"on 40 m and naming it", "7074000\n", {{"band", "40m"}}, "40m", "clear", "Telemetry within configured limits"},
      {"band names stay case-sensitive", "7074000\n", {{"band", "40M"}}, "40m", "stop", "The radio is on 40m, not 40M"},
      {"a dial outside the amateur bands", "11000000\n", {}, "20m", "stop",
       "The radio's dial is outside the amateur bands"},
      {"a dial that cannot be read", "RPRT -11\n", {{"band", "40m"}}, "40m", "stop",
       "The radio's dial frequency could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SafetyStation station(/*live_radio=*/true);
    station.radio.set_default_reply("1.1\n");
    station.radio.reply("f", c.dial);
    auto query = c.query;
    query.emplace_back("profile_id", "bench");
    const http::Response r = station.preflight(query);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = body(r);
    EXPECT_EQ(answer["band"], c.band);
    EXPECT_EQ(answer["decision"]["action"], c.action);
    EXPECT_EQ(answer["decision"]["reason"], c.reason);
    const auto events = station.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].detail.find("\"band\": \"" + c.band + "\""), std::string::npos) << events[0].detail;
  }
}

TEST(PreflightEndpoint, PowerIsAboveZeroAndWithinTheStationsPower) {
  struct Case {
    const char* why;
    std::string power;
    bool tuning;
    int status;
    std::string action;
    double allowed;
  };
  const Case cases[] = {
      {"the station's own power", "10", false, 200, "clear", 10.0},
      {"above the station's 10 W", "1500", false, 200, "reduce_power", 10.0},
      {"far above", "1e308", false, 200, "reduce_power", 10.0},
      {"tuning stays capped at the tune power", "50", true, 200, "clear", 5.0},
      {"zero", "0", false, 422, "", 0},
      {"negative", "-50", false, 422, "", 0},
      {"not finite", "1e400", false, 422, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SafetyStation station(/*live_radio=*/false);
    std::vector<std::pair<std::string, std::string>> query = {{"profile_id", "bench"}, {"requested_power_w", c.power}};
    if (c.tuning) query.emplace_back("tuning", "true");
    const http::Response r = station.preflight(query);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 422) {
      EXPECT_EQ(body(r)["detail"][0]["loc"].dump(), R"(["query","requested_power_w"])");
      EXPECT_TRUE(station.events().empty());
      continue;
    }
    const Json decision = body(r)["decision"];
    EXPECT_EQ(decision["action"], c.action);
    EXPECT_EQ(decision["allowed_power_w"].get<double>(), c.allowed);
    if (c.action == "reduce_power") {
      EXPECT_EQ(decision["reason"], "Requested power is above the station's power");
    }
  }
}

TEST(PreflightEndpoint, UnreachableLiveRadioStops) {
  // Without a dial reading the band is unknown, so every request stops, bypass or not.
  for (const bool fail_closed : {true, false}) {
    for (const auto& flags : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"tuning", "true"}}, {{"swr_bypass", "true"}}}) {
      SCOPED_TRACE(fail_closed ? "failing closed" : "failing open");
      SafetyStation station(/*live_radio=*/true, fail_closed, /*radio_reachable=*/false);
      auto query = flags;
      query.emplace_back("profile_id", "bench");
      const http::Response r = station.preflight(query);
      ASSERT_EQ(r.status, 200) << r.body;
      const Json answer = body(r);
      EXPECT_EQ(answer["decision"]["action"], "stop");
      EXPECT_EQ(answer["decision"]["reason"], "The radio's dial frequency could not be read");
      for (const auto& name : TELEMETRY_MEMBERS) {
        if (name != "timestamp") {
          EXPECT_TRUE(answer["telemetry"][name].is_null()) << name;
        }
      }
    }
  }
}

class ReadinessEndpoint : public ::testing::Test {
 protected:
  ReadinessEndpoint() : path_("PATH", clock_dir_.path().string() + ":/usr/bin:/bin") {
    write_script(clock_dir_.path(), "timedatectl", "echo yes");
  }

  static void equip(SafetyStation& station) {
    write_file(station.dir / "asound-pcm", "01-00: USB Audio : USB Audio : playback 1 : capture 1\n");
    write_file(station.dir / "asound-cards", " 1 [CODEC          ]: USB-Audio - USB Audio CODEC\n");
    write_file(station.dir / "tx-prep" / "offline-ft8-48k.wav", std::string(45, 'w'));
    station.radio.reply("f", "14074000\n");
    station.radio.reply("m", "PKTUSB\n3000\n");
    station.radio.reply("t", "0\n");
    station.radio.reply("l SWR", "1.100000\n");
    station.radio.reply("l ALC", "0.000000\n");
    station.radio.reply("l RFPOWER_METER_WATTS", "0.000000\n");
    station.radio.reply("l VD_METER", "13.800000\n");
    station.radio.reply("l ID_METER", "0.500000\n");
  }

  TempDir clock_dir_;
  ScopedEnv path_;
};

TEST_F(ReadinessEndpoint, CompleteStation) {
  SafetyStation station(/*live_radio=*/false);
  equip(station);
  const http::Response r = station.readiness();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json report = body(r);
  EXPECT_EQ(member_names(report),
            (std::vector<std::string>{"phase", "non_rf_preparation_complete", "ready_for_supervised_rf_test",
                                      "transmit_locked", "ptt_commands_allowed", "frequency_hz", "radio_mode",
                                      "checks", "limits", "message_sequence", "interlock_simulation", "telemetry",
                                      "errors", "warnings", "remaining_operator_checks"}));
  EXPECT_EQ(report["errors"], Json::array()) << report["errors"].dump();
  EXPECT_EQ(report["warnings"], Json::array()) << report["warnings"].dump();
  EXPECT_EQ(report["non_rf_preparation_complete"], true);
  EXPECT_EQ(report["ready_for_supervised_rf_test"], false);
  EXPECT_EQ(report["ptt_commands_allowed"], false);
  EXPECT_EQ(report["transmit_locked"], true);
  EXPECT_EQ(report["frequency_hz"], 14074000);
  EXPECT_EQ(report["radio_mode"], "PKTUSB");
  EXPECT_EQ(report["telemetry"]["voltage_v"], 13.8);
  EXPECT_EQ(report["message_sequence"][0], "CQ N0CALL AA00");
  // One read each, in order; nothing that could key the radio.
  std::vector<std::string> expected = {"f", "m", "t"};
  expected.insert(expected.end(), LEVELS.begin(), LEVELS.end());
  EXPECT_EQ(station.radio.received(), expected);
  EXPECT_TRUE(station.keying_commands().empty());
  EXPECT_TRUE(station.events().empty()) << "the report is read only";
}

TEST_F(ReadinessEndpoint, WhatTheStationLacks) {
  struct Case {
    const char* why;
    bool live_radio;
    bool radio_reachable;
    std::function<void(SafetyStation&)> change;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  const std::vector<std::string> meters_gone = {"SWR meter is unavailable; first transmit must fail closed",
                                                "ALC meter is unavailable; first transmit must fail closed",
                                                "Forward-power meter is unavailable; first transmit must fail closed"};
  std::vector<std::string> unreachable = {"PTT state could not be read"};
  unreachable.insert(unreachable.end(), meters_gone.begin(), meters_gone.end());
  const Case cases[] = {
      {"radio unreachable", false, false, nullptr, unreachable, {"Radio is not currently in USB data mode"}},
      {"live radio with the PTT keyed", true, true,
       [](SafetyStation& s) { s.radio.reply("t", "1\n"); },
       {"FT8_LIVE_RADIO must remain 0 during preparation", "Radio reports active PTT"},
       {}},
      {"station identity from the configuration",
       false,
       true,
       [](SafetyStation& s) { s.components.settings.station_call = "VE3/K1ABC"; },
       {"Station callsign is not valid for the dry-run sequence"},
       {}},
      {"no sound device and no waveform",
       false,
       true,
       [](SafetyStation& s) {
         std::filesystem::remove(s.dir / "asound-cards");
         std::filesystem::remove(s.dir / "tx-prep" / "offline-ft8-48k.wav");
       },
       {"IC-705 USB playback device was not found"},
       {"Offline 48 kHz FT8 waveform has not been attached to this report"}},
      {"a waveform symlinked into place counts",
       false,
       true,
       [](SafetyStation& s) {
         write_file(s.dir / "elsewhere.wav", std::string(4096, 'w'));
         std::filesystem::remove(s.dir / "tx-prep" / "offline-ft8-48k.wav");
         std::filesystem::create_symlink(s.dir / "elsewhere.wav", s.dir / "tx-prep" / "offline-ft8-48k.wav");
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SafetyStation station(c.live_radio, true, c.radio_reachable);
    equip(station);
    if (c.change) c.change(station);
    const http::Response r = station.readiness();
    ASSERT_EQ(r.status, 200) << r.body;
    const Json report = body(r);
    std::vector<std::string> errors, warnings;
    for (const auto& e : report["errors"]) errors.push_back(e);
    for (const auto& w : report["warnings"]) warnings.push_back(w);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(report["non_rf_preparation_complete"], c.errors.empty() && c.warnings.empty());
    EXPECT_EQ(report["transmit_locked"], !c.live_radio);
    EXPECT_EQ(report["interlock_simulation"].size(), 9u);
    EXPECT_TRUE(station.keying_commands().empty());
  }
}

}  // namespace
}  // namespace quillmere
