// Transmit preflight and readiness report through the running server: simulated meters,
// Hamlib's dummy rig as a live radio, a scripted daemon that records every command, and a
// fake timedatectl on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "logbook/database.hpp"
#include "logbook/station_profile.hpp"
#include "radio/rigctld_client.hpp"
#include "safety/safety.hpp"
#include "safety/txprep.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::test_support {
namespace {

namespace fs = std::filesystem;

const std::string TOKEN = "integration-admin-token-42-abcdef";
const std::map<std::string, std::string> ADMIN = {{"Authorization", "Bearer " + TOKEN}};
const char* const PREFLIGHT = "/api/v1/tx/preflight";

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

std::vector<std::string> texts(const Json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.get<std::string>());
  return out;
}

// A data directory whose store already holds the two default profiles and "bench", which
// approves an antenna for 20m; the server then seeds nothing.
void prepare_store(const fs::path& data_dir) {
  Database database(data_dir / "quillmere.db");
  database.initialize();
  database.seed_profiles({default_705(), default_7300()});
  StationProfile bench = default_705();
  bench.id = "bench";
  bench.name = "Bench";
  bench.antenna_approved_bands = {"20m"};
  database.save_profile(bench);
}

// A directory holding a timedatectl that answers `answer`.
struct FakeTimedatectl {
  explicit FakeTimedatectl(const std::string& answer) { write_script(dir.path(), "timedatectl", "echo " + answer); }
  std::string path() const { return dir.path().string(); }
  TempDir dir;
};

TEST(SafetyServer, PreflightWithSimulatedMeters) {
  TempDir data;
  prepare_store(data.path());
  ServerProcess server({{"FT8_DATA_DIR", data.path().string()}, {"FT8_ADMIN_TOKEN", TOKEN}});

  HttpResult r = server.post(PREFLIGHT);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"detail":"Administrator token required"})");
  r = server.post(std::string(PREFLIGHT) + "?requested_power_w=abc&tuning=perhaps");
  EXPECT_EQ(r.status, 401) << "the administrator check must come first";
  r = server.post(std::string(PREFLIGHT) + "?requested_power_w=abc&tuning=perhaps", "", ADMIN);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"].size(), 2u);

  r = server.post(PREFLIGHT, "", ADMIN);
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json();
  EXPECT_EQ(member_names(answer), (std::vector<std::string>{"live_radio", "profile_id", "band", "telemetry", "decision"}));
  EXPECT_EQ(answer["live_radio"], false);
  EXPECT_EQ(answer["profile_id"], "ic705-demo");
  EXPECT_EQ(answer["band"], "20m");
  EXPECT_EQ(answer["decision"].dump(),
            R"({"action":"stop","reason":"No antenna is approved for 20m","requested_power_w":10.0,)"
            R"("allowed_power_w":0.0,"next_audio_drive_percent":null})");
  EXPECT_EQ(member_names(answer["telemetry"]),
            (std::vector<std::string>{"timestamp", "swr", "alc_percent", "forward_power_w", "reflected_power_w",
                                      "temperature_c", "voltage_v", "current_a", "audio_drive_percent"}));

  r = server.post(std::string(PREFLIGHT) + "?profile_id=bench&band=20m&requested_power_w=7.5", "", ADMIN);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["decision"].dump(),
            R"({"action":"clear","reason":"Telemetry within configured limits","requested_power_w":7.5,)"
            R"("allowed_power_w":7.5,"next_audio_drive_percent":null})");

  r = server.post(std::string(PREFLIGHT) + "?profile_id=bench&band=20M", "", ADMIN);
  EXPECT_EQ(r.json()["decision"]["reason"], "Band 20M is not enabled in this profile");

  r = server.post(std::string(PREFLIGHT) + "?profile_id=missing", "", ADMIN);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Station profile not found"})");
}

TEST(SafetyServer, ReadinessReportWithAScriptedRadio) {
  FakeRigctld radio;
  radio.reply("f", "14074000\n");
  radio.reply("m", "PKTUSB\n3000\n");
  radio.reply("t", "0\n");
  radio.reply("l SWR", "1.100000\n");
  radio.reply("l ALC", "0.020000\n");
  radio.reply("l RFPOWER_METER_WATTS", "0.000000\n");
  radio.reply("l VD_METER", "13.800000\n");
  radio.reply("l ID_METER", "0.500000\n");
  FakeTimedatectl clock("yes");
  TempDir data;
  write_file(data / "tx-prep" / "offline-ft8-48k.wav", std::string(45, 'w'));
  ServerProcess server({{"FT8_DATA_DIR", data.path().string()},
                        {"FT8_RIGCTLD_PORT", std::to_string(radio.port())},
                        {"FT8_STATION_CALL", " k1abc/qrp "},
                        {"FT8_STATION_GRID", "fn31pr"}},
                       clock.path());

  const HttpResult r = server.get("/api/v1/tx/readiness");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json report = r.json();
  EXPECT_EQ(member_names(report),
            (std::vector<std::string>{"phase", "non_rf_preparation_complete", "ready_for_supervised_rf_test",
                                      "transmit_locked", "ptt_commands_allowed", "frequency_hz", "radio_mode",
                                      "checks", "limits", "message_sequence", "interlock_simulation", "telemetry",
                                      "errors", "warnings", "remaining_operator_checks"}));
  // The server reads the host's own ALSA files; everything else is the test's.
  const bool usb = usb_playback_present();
  EXPECT_EQ(report["phase"], "receive_only_transmit_preparation");
  EXPECT_EQ(report["non_rf_preparation_complete"], usb);
  EXPECT_EQ(report["ready_for_supervised_rf_test"], false);
  EXPECT_EQ(report["transmit_locked"], true);
  EXPECT_EQ(report["ptt_commands_allowed"], false);
  EXPECT_EQ(report["frequency_hz"], 14074000);
  EXPECT_EQ(report["radio_mode"], "PKTUSB");
  EXPECT_EQ(report["checks"].dump(),
            std::string(R"({"transmit_lock":true,"station_identity":true,"cat_frequency":true,"usb_data_mode":true,)"
                        R"("ptt_idle":true,"utc_time_sync":true,"usb_playback_device":)") +
                (usb ? "true" : "false") +
                R"(,"swr_meter_available":true,"alc_meter_available":true,"power_meter_available":true,)"
                R"("offline_waveform":true,"interlock_simulation":true})");
  EXPECT_EQ(report["limits"].dump(),
            R"({"maximum_power_w":1.0,"maximum_keyed_seconds":14.0,"swr_warn":1.8,"swr_reduce":2.0,)"
            R"("swr_stop":2.5,"swr_hard_stop":3.0,"maximum_alc_percent":5.0,"audio_offset_hz":1500})");
  EXPECT_EQ(texts(report["message_sequence"]),
            (std::vector<std::string>{"CQ K1ABC/QRP FN31", "K1ABC/QRP W1AW FN31", "W1AW K1ABC/QRP -10",
                                      "K1ABC/QRP W1AW R-10", "W1AW K1ABC/QRP RR73", "K1ABC/QRP W1AW 73"}));
  EXPECT_EQ(report["interlock_simulation"].dump(),
            R"({"normal":"clear","swr_warning":"warn","power_reduction":"reduce_power","swr_stop":"stop",)"
            R"("missing_swr_stop":"stop","alc_lower_only":"warn","watchdog_timeout":"stop",)"
            R"("emergency_stop":"dekey_only","locked_ptt_request":"blocked"})");
  EXPECT_EQ(report["telemetry"]["swr"], 1.1);
  EXPECT_EQ(report["telemetry"]["alc_percent"], 2.0);
  EXPECT_EQ(texts(report["errors"]),
            usb ? std::vector<std::string>{} : std::vector<std::string>{"IC-705 USB playback device was not found"});
  EXPECT_EQ(report["warnings"], Json::array());
  EXPECT_EQ(texts(report["remaining_operator_checks"]),
            (std::vector<std::string>{
                "Connect a rated dummy load or a known-good antenna for the selected band",
                "Confirm the IC-705 antenna connector and external tuner path",
                "Perform the first 1 W transmission while watching SWR, ALC, and forward power"}));

  const std::vector<std::string> reads = {"f",     "m",     "t", "l SWR", "l ALC", "l RFPOWER_METER_WATTS",
                                          "l VD_METER", "l ID_METER"};
  EXPECT_EQ(radio.received(), reads);
}

TEST(SafetyServer, ReadinessWhenNothingAnswers) {
  FakeTimedatectl clock("no");
  ServerProcess server({{"FT8_STATION_CALL", "VE3/K1ABC"}}, clock.path());
  const HttpResult r = server.get("/api/v1/tx/readiness");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json report = r.json();
  EXPECT_TRUE(report["frequency_hz"].is_null());
  EXPECT_TRUE(report["radio_mode"].is_null());
  EXPECT_EQ(report["message_sequence"], Json::array());
  EXPECT_EQ(report["non_rf_preparation_complete"], false);
  std::vector<std::string> errors = {"Station callsign is not valid for the dry-run sequence",
                                     "PTT state could not be read", "UTC clock is not confirmed synchronized"};
  if (!usb_playback_present()) errors.push_back("IC-705 USB playback device was not found");
  for (const char* meter : {"SWR meter is unavailable; first transmit must fail closed",
                            "ALC meter is unavailable; first transmit must fail closed",
                            "Forward-power meter is unavailable; first transmit must fail closed"}) {
    errors.push_back(meter);
  }
  EXPECT_EQ(texts(report["errors"]), errors);
  EXPECT_EQ(texts(report["warnings"]),
            (std::vector<std::string>{"Radio is not currently in USB data mode",
                                      "Offline 48 kHz FT8 waveform has not been attached to this report"}));
  EXPECT_EQ(report["interlock_simulation"].size(), 9u);
}

// Hamlib's dummy rig as the live radio, tuned to 20 m (the band the profile approves; the
// preflight judges the band its dial is on). Its meters read SWR 0.000000 while receiving: a
// reading below the physical minimum of 1.0 that the policy still counts as present and
// below every threshold, so it clears.
TEST(SafetyServer, LiveMetersFromTheDummyRig) {
  RealRigctld daemon;
  FakeTimedatectl clock("yes");
  TempDir data;
  prepare_store(data.path());
  {
    ServerProcess server({{"FT8_DATA_DIR", data.path().string()},
                          {"FT8_LIVE_RADIO", "1"},
                          {"FT8_ADMIN_TOKEN", TOKEN},
                          {"FT8_RIGCTLD_PORT", std::to_string(daemon.port())}},
                         clock.path());
    ASSERT_EQ(server.post("/api/v1/radio/frequency?band=20m").status, 200);

    HttpResult r = server.post(std::string(PREFLIGHT) + "?profile_id=bench", "", ADMIN);
    ASSERT_EQ(r.status, 200) << r.body;
    Json answer = r.json();
    EXPECT_EQ(answer["live_radio"], true);
    EXPECT_EQ(answer["band"], "20m");
    const Json& t = answer["telemetry"];
    EXPECT_EQ(t["swr"], 0.0);
    EXPECT_TRUE(t["reflected_power_w"].is_null()) << "no reflected power for an SWR below 1";
    EXPECT_TRUE(t["temperature_c"].is_null());
    EXPECT_TRUE(t["audio_drive_percent"].is_null());
    EXPECT_EQ(answer["decision"]["action"], "clear");
    EXPECT_EQ(answer["decision"]["reason"], "Telemetry within configured limits");
    EXPECT_EQ(answer["decision"]["allowed_power_w"], 10.0);

    // The same reading judged in-process gives the same decision.
    Telemetry reading;
    reading.swr = t["swr"].get<double>();
    if (!t["alc_percent"].is_null()) reading.alc_percent = t["alc_percent"].get<double>();
    if (!t["forward_power_w"].is_null()) reading.forward_power_w = t["forward_power_w"].get<double>();
    EXPECT_EQ(to_json(SafetyController().evaluate(reading, 10.0)), answer["decision"]);

    r = server.post(std::string(PREFLIGHT) + "?profile_id=bench&tuning=true", "", ADMIN);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["decision"]["reason"], "Tune guard active; normal SWR thresholds bypassed");
    EXPECT_EQ(r.json()["decision"]["allowed_power_w"], 5.0);

    r = server.get("/api/v1/tx/readiness");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json report = r.json();
    EXPECT_EQ(report["transmit_locked"], false);
    EXPECT_EQ(report["checks"]["transmit_lock"], false);
    EXPECT_EQ(report["checks"]["ptt_idle"], true);
    EXPECT_EQ(report["frequency_hz"], 14074000);
    EXPECT_EQ(report["radio_mode"], "PKTUSB");
    EXPECT_EQ(report["errors"][0], "FT8_LIVE_RADIO must remain 0 during preparation");
    EXPECT_EQ(texts(report["warnings"]),
              (std::vector<std::string>{"Offline 48 kHz FT8 waveform has not been attached to this report"}));
    EXPECT_EQ(report["ptt_commands_allowed"], false);
  }
  // Nothing keyed the dummy rig.
  EXPECT_EQ(RigctldClient("127.0.0.1", daemon.port()).ptt(), false);
}

// Through the server, with live radio on: neither endpoint ever sends a keying command; the
// only PTT command the radio sees is the release of the stop sequence.
TEST(SafetyServer, NoRequestKeysTheRadio) {
  FakeRigctld radio;
  radio.reply("l SWR", "1.300000\n");
  radio.reply("t", "0\n");
  TempDir data;
  prepare_store(data.path());
  {
    ServerProcess server({{"FT8_DATA_DIR", data.path().string()},
                          {"FT8_LIVE_RADIO", "1"},
                          {"FT8_ADMIN_TOKEN", TOKEN},
                          {"FT8_RIGCTLD_PORT", std::to_string(radio.port())}});
    for (const char* query : {"", "?profile_id=bench", "?profile_id=bench&tuning=1", "?profile_id=bench&swr_bypass=1",
                              "?profile_id=bench&requested_power_w=100"}) {
      EXPECT_EQ(server.post(std::string(PREFLIGHT) + query, "", ADMIN).status, 200) << query;
    }
    EXPECT_EQ(server.get("/api/v1/tx/readiness").status, 200);
    for (const auto& command : radio.received()) {
      EXPECT_NE(command.rfind("T", 0), 0u) << "PTT command while serving: " << command;
    }
    EXPECT_EQ(server.stop(), 0);
  }
  for (const auto& command : radio.received()) {
    if (command.rfind("T", 0) == 0) EXPECT_EQ(command, "T 0");
  }
}

}  // namespace
}  // namespace quillmere::test_support
