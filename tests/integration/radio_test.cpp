// Radio control through the running server: Hamlib's dummy rig behind a real rigctld, a
// scripted daemon that records every command, and an unreachable daemon.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "logbook/sqlite.hpp"
#include "models.hpp"
#include "radio/rigctld_client.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"

namespace quillmere::test_support {
namespace {

const std::string TOKEN = "radio-integration-token-0123456789";
const std::map<std::string, std::string> ADMIN = {{"Authorization", "Bearer " + TOKEN}};

struct Event {
  std::string severity;
  std::string type;
  std::string detail;
};

// The events of the given types in the server's store, in order.
std::vector<Event> events_of(const ServerProcess& server, const std::vector<std::string>& types) {
  sqlite::Connection connection(server.data_dir() / "quillmere.db", 5000);
  sqlite::Statement rows(connection, "SELECT severity, event_type, detail FROM event_log ORDER BY id");
  std::vector<Event> out;
  while (rows.step()) {
    Event e{rows.text("severity"), rows.text("event_type"), rows.text("detail")};
    if (std::find(types.begin(), types.end(), e.type) != types.end()) out.push_back(std::move(e));
  }
  return out;
}

// Hamlib 4.5.4's daemon now and then (about one connection in a thousand here) closes a
// one-command connection without answering, which the client reports as an absent reading.
// Against the real daemon each request is therefore repeated, at most twice more, until its
// answer is complete; the exact logic is checked against the scripted daemon below.
template <typename Request, typename Complete>
HttpResult until_complete(Request request, Complete complete) {
  HttpResult r = request();
  for (int attempt = 1; attempt < 3 && !complete(r); ++attempt) r = request();
  return r;
}

// The first present reading of at most three.
template <typename Read>
auto first_reading(Read read) {
  auto value = read();
  for (int attempt = 1; attempt < 3 && !value; ++attempt) value = read();
  return value;
}

bool meters_complete(const HttpResult& r) {
  if (r.status != 200) return false;
  const Json t = r.json()["telemetry"];
  for (const char* name : {"swr", "alc_percent", "forward_power_w", "voltage_v", "current_a"}) {
    if (t[name].is_null()) return false;
  }
  return true;
}

const std::vector<std::string> RADIO_EVENTS = {"radio_mode_changed", "receive_frequency_changed", "stop_all_tx"};

TEST(RadioIntegration, DummyRigChangesBandAndModeReadsMetersAndDeKeys) {
  RealRigctld rig;
  ServerProcess server({{"FT8_RIGCTLD_PORT", std::to_string(rig.port())},
                        {"FT8_ADMIN_TOKEN", TOKEN},
                        {"FT8_RIG_NAME", "Dummy Rig"},
                        {"FT8_RIG_CONNECTION", "network"}});

  const auto ok = [](const HttpResult& r) { return r.status == 200; };
  HttpResult r = until_complete([&] { return server.post("/api/v1/radio/frequency?band=40m"); }, ok);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"radio":"Dummy Rig","band":"40m","mode":"FT8","use_data":true,"radio_mode":"PKTUSB",)"
            R"("requested_frequency_hz":7074000,"confirmed_frequency_hz":7074000,"transmit_locked":true})");

  r = until_complete([&] { return server.get("/api/v1/radio/detect"); },
                     [](const HttpResult& r) { return r.status == 200 && !r.json()["rigctld_mode"].is_null() &&
                                                      !r.json()["rigctld_frequency_hz"].is_null(); });
  ASSERT_EQ(r.status, 200) << r.body;
  Json detect = r.json();
  EXPECT_TRUE(detect["serial_candidates"].is_array());
  EXPECT_TRUE(detect["audio_candidates"].is_array());
  EXPECT_EQ(detect["rigctld_frequency_hz"], 7074000);
  EXPECT_EQ(detect["rigctld_mode"], "PKTUSB");
  EXPECT_EQ(detect["connected"], true);
  EXPECT_EQ(detect["radio_name"], "Dummy Rig");
  EXPECT_EQ(detect["transport"], "NETWORK");
  EXPECT_EQ(detect["configured"]["model"], "Dummy Rig");
  // Decoding is disabled here: the decoder was never started, and its status still answers.
  EXPECT_EQ(detect["decoder"]["running"], false);
  EXPECT_EQ(detect["decoder"]["state"], "stopped");
  EXPECT_EQ(detect["next_step"], "CAT and receive audio are ready");

  r = until_complete([&] { return server.post("/api/v1/radio/mode?mode=cw-r"); }, ok);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"radio":"Dummy Rig","selected_mode":"CW-R","confirmed_mode":"CWR","transmit_locked":true})");

  r = until_complete([&] { return server.get("/api/v1/radio/meters"); }, meters_complete);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json meters = r.json();
  EXPECT_EQ(meters["connected"], true);
  EXPECT_EQ(meters["ptt"], false);
  EXPECT_EQ(meters["state"], "rx_idle");
  // The dummy rig's levels: SWR and ALC read 0 (so no reflected power is derived), the
  // power, voltage and current meters wander from read to read.
  const Json& t = meters["telemetry"];
  EXPECT_EQ(t["swr"], 0.0);
  EXPECT_EQ(t["alc_percent"], 0.0);
  EXPECT_EQ(t["reflected_power_w"], nullptr);
  EXPECT_GT(t["forward_power_w"].get<double>(), 0.0);
  EXPECT_GT(t["voltage_v"].get<double>(), 12.0);
  EXPECT_LT(t["voltage_v"].get<double>(), 15.0);
  EXPECT_GT(t["current_a"].get<double>(), 0.0);
  EXPECT_EQ(t["temperature_c"], nullptr);
  EXPECT_EQ(t["audio_drive_percent"], nullptr);

  r = server.post("/api/v1/tx/stop", "", ADMIN);  // an unanswered "T 0" counts as accepted
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"stopped":true,"automation_enabled":false,"transmit_locked":true})");

  // Nothing keyed the dummy rig, and it stays where the changes left it.
  const RigctldClient direct("127.0.0.1", rig.port());
  EXPECT_EQ(first_reading([&] { return direct.ptt(); }), std::optional<bool>(false));
  EXPECT_EQ(first_reading([&] { return direct.frequency(); }), std::optional<long long>(7074000));
  EXPECT_EQ(first_reading([&] { return direct.mode(); }), std::optional<std::string>("CWR"));

  const auto events = events_of(server, RADIO_EVENTS);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "receive_frequency_changed");
  EXPECT_EQ(events[0].detail, R"({"band": "40m", "frequency_hz": 7074000, "mode": "FT8", "transmit_locked": true})");
  EXPECT_EQ(events[1].type, "radio_mode_changed");
  EXPECT_EQ(events[1].detail, R"({"confirmed_mode": "CWR", "requested_mode": "CW-R", "transmit_locked": true})");
  EXPECT_EQ(events[2].severity, "warning");
  EXPECT_EQ(events[2].type, "stop_all_tx");
  EXPECT_EQ(events[2].detail, R"({"source": "api"})");
}

TEST(RadioIntegration, ScriptedDaemonSeesExactlyTheCommandsOfEachRequest) {
  FakeRigctld radio;
  radio.reply("f", "14074000\n");
  radio.reply("m", "PKTUSB\n3000\n");
  radio.reply("t", "1\n");  // keyed, with no meter answering
  radio.reply("F 50313000", "RPRT -9\n");
  for (const char* level : {"l SWR", "l ALC", "l RFPOWER_METER_WATTS", "l VD_METER", "l ID_METER"}) {
    radio.reply(level, "RPRT -11\n");
  }
  ServerProcess server({{"FT8_RIGCTLD_PORT", std::to_string(radio.port())}, {"FT8_ADMIN_TOKEN", TOKEN}});

  struct Step {
    const char* why;
    const char* method;
    const char* target;
    bool admin;
    int status;
    std::vector<std::string> commands;
  };
  const Step steps[] = {
      {"detection reads frequency and mode", "GET", "/api/v1/radio/detect", false, 200, {"f", "m"}},
      {"meters: five levels and the PTT", "GET", "/api/v1/radio/meters", false, 200,
       {"l SWR", "l ALC", "l RFPOWER_METER_WATTS", "l VD_METER", "l ID_METER", "t"}},
      {"mode change and its read-back (the daemon names no cache time)", "POST", "/api/v1/radio/mode?mode=usb-d",
       false, 200, {"\\get_cache", "M PKTUSB 3000", "m"}},
      {"mode accepted, frequency refused", "POST", "/api/v1/radio/frequency?band=6m", false, 503,
       {"\\get_cache", "M PKTUSB 3000", "m", "F 50313000"}},
      {"unknown band", "POST", "/api/v1/radio/frequency?band=14", false, 400, {}},
      {"unknown mode", "POST", "/api/v1/radio/mode?mode=PKTUSB", false, 400, {}},
      {"use_data not a truth value", "POST", "/api/v1/radio/frequency?band=20m&use_data=perhaps", false, 422, {}},
      {"de-key without the token", "POST", "/api/v1/tx/stop", false, 401, {}},
      {"de-key, then the PTT read back", "POST", "/api/v1/tx/stop", true, 200, {"T 0", "\\get_cache", "t"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    radio.clear_received();
    const std::map<std::string, std::string> headers = step.admin ? ADMIN : std::map<std::string, std::string>{};
    const HttpResult r = std::string(step.method) == "GET" ? server.get(step.target, headers)
                                                           : server.post(step.target, "", headers);
    EXPECT_EQ(r.status, step.status) << r.body;
    EXPECT_EQ(radio.received(), step.commands);
    if (std::string(step.target) == "/api/v1/radio/meters") {
      EXPECT_EQ(r.json()["state"], "tx");
      EXPECT_EQ(r.json()["ptt"], true);
      EXPECT_EQ(r.json()["connected"], true) << "the PTT answered";
    }
    if (step.status == 503) {
      EXPECT_EQ(r.body, R"({"detail":"The radio did not confirm the frequency change"})");
    }
  }
  // The failed band change left no event; the mode change and the de-key did.
  const auto events = events_of(server, RADIO_EVENTS);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "radio_mode_changed");
  EXPECT_EQ(events[1].type, "stop_all_tx");
}

TEST(RadioIntegration, UnreachableDaemonAnswersWithTheConfiguredNameAndNever500) {
  ServerProcess server({{"FT8_ADMIN_TOKEN", TOKEN}, {"FT8_RIG_NAME", "Xiegu X6100"}});

  HttpResult r = server.post("/api/v1/radio/mode?mode=USB");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"detail":"Xiegu X6100 did not confirm the mode change"})");

  r = server.post("/api/v1/radio/frequency?band=20m&use_data=false");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"detail":"The radio did not enter USB"})");

  r = server.get("/api/v1/radio/detect");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["connected"], false);
  EXPECT_EQ(r.json()["rigctld_frequency_hz"], nullptr);
  EXPECT_EQ(r.json()["transport"], "USB");
  EXPECT_EQ(r.json()["next_step"], "Open Settings → Radio → Get my radio connected");

  r = server.get("/api/v1/radio/meters");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["state"], "disconnected");

  r = server.post("/api/v1/tx/stop", "", ADMIN);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["stopped"], false);
  const auto events = events_of(server, RADIO_EVENTS);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "stop_all_tx");
}

}  // namespace
}  // namespace quillmere::test_support
