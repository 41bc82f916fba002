// The radio control endpoints answered in-process through the route table, against a
// scriptable rigctld (refusals, error reports, silence), a real station database and device
// files of the test's own.
#include "radio/radio_routes.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/checked_dispatch.hpp"
#include "decoder/decoder_service.hpp"
#include "http/router.hpp"
#include "logbook/database.hpp"
#include "logbook/sqlite.hpp"
#include "radio/radio_owner.hpp"
#include "support/rigctld_fixtures.hpp"
#include <functional>
#include "support/server_process.hpp"
#include "support/io_thread.hpp"
#include "support/temp_dir.hpp"
#include "service/service_core.hpp"

namespace quillmere {
namespace {

using test_support::FakeRigctld;
using test_support::TempDir;
using test_support::write_file;
using Query = std::vector<std::pair<std::string, std::string>>;

const std::string TOKEN = "radio-admin-token-0123456789abcdef";
const std::vector<std::string> LEVELS = {"l SWR", "l ALC", "l RFPOWER_METER_WATTS", "l VD_METER", "l ID_METER"};

struct Event {
  std::string severity;
  std::string type;
  std::string detail;
};

Json body(const http::Response& response) { return Json::parse(response.body); }

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// A station whose radio is a FakeRigctld (or, unreachable, a closed port), with a real
// database, a never-started decoder and a device tree holding one by-id link and one card.
class RadioStation {
 public:
  struct Options {
    bool reachable = true;
    bool live_radio = false;
    std::string rig_name = "Icom IC-705";
    std::string rig_connection = "serial";
  };

  RadioStation() : RadioStation(Options{}) {}
  explicit RadioStation(Options options) {
    Settings& s = components.settings;
    s.data_dir = dir.path();
    s.admin_token = TOKEN;
    s.live_radio = options.live_radio;
    s.rig_name = options.rig_name;
    s.rig_connection = options.rig_connection;
    s.rig_port = "/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00";
    s.rig_civ_address = "0xA4";
    s.audio_device = "plughw:CARD=CODEC,DEV=0";
    components.system.dev_root = dir / "root";
    components.system.asound_cards = dir / "cards";
    std::filesystem::create_directories(dir / "root" / "dev" / "serial" / "by-id");
    write_file(dir / "root" / "dev" / "serial" / "by-id" / "usb-Icom_Inc._IC-705_12007709-if00", "");
    write_file(dir / "root" / "dev" / "ttyACM0", "");
    write_file(dir / "cards", " 1 [CODEC          ]: USB-Audio - USB Audio CODEC\n"
                              "                      Burr-Brown from TI USB Audio CODEC at usb-0000:00:14.0-2\n");
    components.database = std::make_shared<Database>(dir / "quillmere.db");
    components.database->initialize();
    components.decoder_service = std::make_shared<Ft8DecoderService>(dir / "decoder");
    components.radio = std::make_shared<RadioOwner>(RigctldClient(
        "127.0.0.1", options.reachable ? radio.port() : test_support::closed_port(), options.live_radio, 0.5), io.executor());
    register_radio_routes(router, radio_routes_wiring(components));
  }

  http::Response call(const std::string& method, const std::string& path, Query query = {},
                      std::optional<std::string> authorization = std::nullopt) const {
    http::Request request{.method = method, .path = path, .query = std::move(query)};
    if (authorization) request.headers["authorization"] = *authorization;
    return test_support::checked_dispatch(router, request);
  }
  http::Response mode(const std::string& value) const { return call("POST", "/api/v1/radio/mode", {{"mode", value}}); }
  http::Response band(Query query) const { return call("POST", "/api/v1/radio/frequency", std::move(query)); }
  http::Response stop(std::optional<std::string> authorization = "Bearer " + TOKEN) const {
    return call("POST", "/api/v1/tx/stop", {}, std::move(authorization));
  }

  std::vector<Event> events() const {
    sqlite::Connection connection(dir / "quillmere.db", 5000);
    sqlite::Statement rows(connection, "SELECT severity, event_type, detail FROM event_log ORDER BY id");
    std::vector<Event> out;
    while (rows.step()) out.push_back({rows.text("severity"), rows.text("event_type"), rows.text("detail")});
    return out;
  }

  test_support::IoThread io;  // runs the radio owner's coroutines
  TempDir dir;
  FakeRigctld radio;
  Components components;
  http::Router router{TOKEN};
};

// Every test ends by checking that nothing ever asked the radio to key.
class RadioRoutes : public ::testing::Test {
 protected:
  void expect_never_keyed(const RadioStation& station) {
    for (const auto& command : station.radio.received()) EXPECT_NE(command, "T 1");
  }
};

TEST_F(RadioRoutes, ModeChangeSendsTheLabelsHamlibModeAndReportsTheReadBack) {
  struct Case {
    const char* why;
    const char* mode;
    const char* command;
    const char* read_back;  // the daemon's answer to "m"
    const char* label;
    const char* confirmed;
  };
  const Case cases[] = {
      {"lower case with blanks around", "  usb-d ", "M PKTUSB 3000", "PKTUSB\n3000\n", "USB-D", "PKTUSB"},
      {"reverse CW", "cw-r", "M CWR 500", "CWR\n500\n", "CW-R", "CWR"},
      {"digital voice under Hamlib's name", "dv", "M D-STAR 12000", "D-STAR\n12000\n", "DV", "D-STAR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RadioStation station;
    station.radio.reply("m", c.read_back);
    const http::Response r = station.mode(c.mode);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::string(R"({"radio":"Icom IC-705","selected_mode":")") + c.label +
                          R"(","confirmed_mode":")" + c.confirmed + R"(","transmit_locked":true})");
    EXPECT_EQ(station.radio.received(), (std::vector<std::string>{"\\get_cache", c.command, "m"}));
    const auto events = station.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].severity, "info");
    EXPECT_EQ(events[0].type, "radio_mode_changed");
    EXPECT_EQ(events[0].detail, std::string(R"({"confirmed_mode": ")") + c.confirmed + R"(", "requested_mode": ")" +
                                    c.label + R"(", "transmit_locked": true})");
    expect_never_keyed(station);
  }
}

TEST_F(RadioRoutes, ModeNotConfirmedAnswers503) {
  struct Case {
    const char* why;
    const char* mode;
    std::function<void(FakeRigctld&)> script;
    std::vector<std::string> commands;
    const char* detail;
  };
  const Case cases[] = {
      {"radio refuses the mode", "lsb", [](FakeRigctld& f) { f.reply("M LSB 2400", "RPRT -1\n"); },
       {"\\get_cache", "M LSB 2400"}, "Yaesu FT-991A did not confirm the mode change"},
      {"mode accepted but the read-back is empty", "lsb",
       [](FakeRigctld& f) { f.behave(FakeRigctld::Behavior::CloseSilent, "m"); },
       {"\\get_cache", "M LSB 2400", "m", "m", "m"}, "Yaesu FT-991A did not confirm the mode change"},
      {"the radio reads back another mode", "USB-D", [](FakeRigctld& f) { f.reply("m", "USB\n2400\n"); },
       {"\\get_cache", "M PKTUSB 3000", "m"}, "The radio did not enter USB-D"},
      {"a radio without digital voice stays where it was", "DV", [](FakeRigctld& f) { f.reply("m", "CW\n500\n"); },
       {"\\get_cache", "M D-STAR 12000", "m"}, "The radio did not enter DV"},
      {"an error report read back is no mode", "CW", [](FakeRigctld& f) { f.reply("m", "RPRT -11\n"); },
       {"\\get_cache", "M CW 500", "m"}, "The radio did not enter CW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RadioStation station({.rig_name = "Yaesu FT-991A"});
    c.script(station.radio);
    const http::Response r = station.mode(c.mode);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(body(r)["detail"], c.detail);
    EXPECT_EQ(station.radio.received(), c.commands);
    EXPECT_TRUE(station.events().empty());
    expect_never_keyed(station);
  }
}

TEST_F(RadioRoutes, ModeChangeReadsTheRadioPastTheDaemonsCache) {
  // The K4 keeps PKTUSB when asked for PKTLSB; within its cache time the daemon answers the
  // mode asked for, so the radio is read with the cache off.
  RadioStation station;
  test_support::CatRadio radio;
  radio.mode = "PKTUSB";
  radio.modes = {"USB", "LSB", "PKTUSB"};
  radio.cache_ms = 500;
  test_support::CatRadio::serve(station.radio, radio);
  const http::Response refused = station.mode("LSB-D");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(body(refused)["detail"], "The radio did not enter LSB-D");
  EXPECT_EQ(station.radio.received(),
            (std::vector<std::string>{"\\get_cache", "\\set_cache 0", "M PKTLSB 3000", "m", "\\set_cache 500"}));
  const http::Response taken = station.mode("LSB");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(body(taken)["confirmed_mode"], "LSB");
  EXPECT_EQ(radio.cache_ms, 500);
  ASSERT_EQ(station.events().size(), 1u);
}

TEST_F(RadioRoutes, BandChangeSetsTheSidebandThenTheFrequencyEachReadBack) {
  struct Case {
    const char* why;
    Query query;
    std::function<void(test_support::CatRadio&)> radio;
    std::vector<std::string> commands;
    std::string answer;
    std::string event;
  };
  const Case cases[] = {
      {"upper case with blanks, data sideband by default",
       {{"band", " 20M "}},
       nullptr,
       {"\\get_cache", "\\set_cache 0", "M PKTUSB 3000", "m", "F 14074000", "f", "m", "\\set_cache 500"},
       R"({"radio":"Icom IC-705","band":"20m","mode":"FT8","use_data":true,"radio_mode":"PKTUSB",)"
       R"("requested_frequency_hz":14074000,"confirmed_frequency_hz":14074000,"transmit_locked":true})",
       R"({"band": "20m", "frequency_hz": 14074000, "mode": "FT8", "transmit_locked": true})"},
      {"plain sideband to 70 cm",
       {{"band", "70CM"}, {"use_data", "false"}},
       nullptr,
       {"\\get_cache", "\\set_cache 0", "M USB 2400", "m", "F 432174000", "f", "m", "\\set_cache 500"},
       R"({"radio":"Icom IC-705","band":"70cm","mode":"FT8","use_data":false,"radio_mode":"USB",)"
       R"("requested_frequency_hz":432174000,"confirmed_frequency_hz":432174000,"transmit_locked":true})",
       R"({"band": "70cm", "frequency_hz": 432174000, "mode": "FT8", "transmit_locked": true})"},
      {"a radio that kept LSB on 40 m is set to the data sideband again",
       {{"band", "40m"}},
       [](test_support::CatRadio& r) {
         r.mode_per_band = true;
         r.band_modes = {{7, "LSB"}};
       },
       {"\\get_cache", "\\set_cache 0", "M PKTUSB 3000", "m", "F 7074000", "f", "m", "M PKTUSB 3000", "m", "f",
        "\\set_cache 500"},
       R"({"radio":"Icom IC-705","band":"40m","mode":"FT8","use_data":true,"radio_mode":"PKTUSB",)"
       R"("requested_frequency_hz":7074000,"confirmed_frequency_hz":7074000,"transmit_locked":true})",
       R"({"band": "40m", "frequency_hz": 7074000, "mode": "FT8", "transmit_locked": true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RadioStation station;
    test_support::CatRadio radio;
    radio.cache_ms = 500;
    if (c.radio) c.radio(radio);
    test_support::CatRadio::serve(station.radio, radio);
    const http::Response r = station.band(c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(station.radio.received(), c.commands);
    const auto events = station.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].severity, "info");
    EXPECT_EQ(events[0].type, "receive_frequency_changed");
    EXPECT_EQ(events[0].detail, c.event);
    expect_never_keyed(station);
  }
}

TEST_F(RadioRoutes, BandChangeStopsAtTheFirstUnconfirmedStep) {
  struct Case {
    const char* why;
    Query query;
    std::function<void(FakeRigctld&)> script;
    std::string detail;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"data sideband refused: the frequency is left untouched",
       {{"band", "40m"}},
       [](FakeRigctld& f) { f.reply("M PKTUSB 3000", "RPRT -11\n"); },
       "The radio did not enter USB-D",
       {"\\get_cache", "M PKTUSB 3000"}},
      {"plain sideband refused",
       {{"band", "40m"}, {"use_data", "0"}},
       [](FakeRigctld& f) { f.reply("M USB 2400", "RPRT -1\n"); },
       "The radio did not enter USB",
       {"\\get_cache", "M USB 2400"}},
      {"the radio reads back another mode: the frequency is left untouched",
       {{"band", "40m"}, {"use_data", "false"}},
       [](FakeRigctld& f) { f.reply("m", "PKTUSB\n3000\n"); },
       "The radio did not enter USB",
       {"\\get_cache", "M USB 2400", "m"}},
      {"mode accepted, frequency refused: the mode stays, nothing is rolled back",
       {{"band", "40m"}},
       [](FakeRigctld& f) {
         f.reply("m", "PKTUSB\n3000\n");
         f.reply("F 7074000", "RPRT -9\n");
       },
       "The radio did not confirm the frequency change",
       {"\\get_cache", "M PKTUSB 3000", "m", "F 7074000"}},
      {"frequency accepted but its read-back is an error report",
       {{"band", "40m"}},
       [](FakeRigctld& f) {
         f.reply("m", "PKTUSB\n3000\n");
         f.reply("f", "RPRT -11\n");
       },
       "The radio did not confirm the frequency change",
       {"\\get_cache", "M PKTUSB 3000", "m", "F 7074000", "f"}},
      {"a radio without 2 m accepts the change and stays on 40 m",
       {{"band", "2m"}},
       [](FakeRigctld& f) {
         f.reply("m", "PKTUSB\n3000\n");
         f.reply("f", "7074000\n");
       },
       "The radio did not tune to 2m",
       {"\\get_cache", "M PKTUSB 3000", "m", "F 144174000", "f"}},
      {"a read-back near the dial frequency is not the dial frequency",
       {{"band", "20m"}},
       [](FakeRigctld& f) {
         f.reply("m", "PKTUSB\n3000\n");
         f.reply("f", "14074010\n");
       },
       "The radio did not tune to 20m",
       {"\\get_cache", "M PKTUSB 3000", "m", "F 14074000", "f"}},
      {"the band's own mode cannot be overridden",
       {{"band", "40m"}},
       [](FakeRigctld& f) {
         f.reply_sequence("m", {"PKTUSB\n3000\n", "LSB\n2400\n"});
         f.reply("f", "7074000\n");
       },
       "The radio did not enter USB-D",
       {"\\get_cache", "M PKTUSB 3000", "m", "F 7074000", "f", "m", "M PKTUSB 3000", "m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RadioStation station;
    c.script(station.radio);
    const http::Response r = station.band(c.query);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(body(r)["detail"], c.detail);
    EXPECT_EQ(station.radio.received(), c.commands);
    EXPECT_TRUE(station.events().empty()) << "a refused change records no event";
    expect_never_keyed(station);
  }
}

TEST_F(RadioRoutes, BadInputIsRefusedWithoutContactingTheRadio) {
  struct Case {
    const char* why;
    const char* path;
    Query query;
    int status;
    std::string detail_or_loc;  // the 400 detail, or the 422 failure location
  };
  const Case cases[] = {
      {"a Hamlib name is not a label", "/api/v1/radio/mode", {{"mode", "PKTUSB"}}, 400, "Unsupported radio mode"},
      {"unknown mode", "/api/v1/radio/mode", {{"mode", "FT8"}}, 400, "Unsupported radio mode"},
      {"empty mode", "/api/v1/radio/mode", {{"mode", ""}}, 400, "Unsupported radio mode"},
      {"a bare number is not a band", "/api/v1/radio/frequency", {{"band", "20"}}, 400, "Unsupported FT8 band"},
      {"unknown band", "/api/v1/radio/frequency", {{"band", "11m"}}, 400, "Unsupported FT8 band"},
      {"mode missing", "/api/v1/radio/mode", {}, 422, R"(["query","mode"])"},
      {"band missing", "/api/v1/radio/frequency", {{"use_data", "true"}}, 422, R"(["query","band"])"},
      {"use_data not a truth value", "/api/v1/radio/frequency", {{"band", "20m"}, {"use_data", "maybe"}}, 422,
       R"(["query","use_data"])"},
  };
  RadioStation station;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const http::Response r = station.call("POST", c.path, c.query);
    EXPECT_EQ(r.status, c.status);
    const Json detail = body(r)["detail"];
    if (c.status == 400) {
      EXPECT_EQ(detail, c.detail_or_loc);
    } else {
      ASSERT_TRUE(detail.is_array()) << r.body;
      ASSERT_EQ(detail.size(), 1u) << r.body;
      EXPECT_EQ(detail[0]["loc"].dump(), c.detail_or_loc);
    }
  }
  EXPECT_TRUE(station.radio.received().empty());
  EXPECT_TRUE(station.events().empty());
}

TEST_F(RadioRoutes, MetersReadFiveLevelsAndThePttState) {
  struct Case {
    const char* why;
    std::map<std::string, std::string> replies;
    bool connected;
    bool ptt;
    const char* state;
    std::vector<std::string> missing;
  };
  const std::vector<std::string> all = {"swr", "alc_percent", "forward_power_w", "voltage_v", "current_a"};
  const Case cases[] = {
      {"a keyed radio without meters answers: connected",
       {{"t", "1\n"}},
       true,
       true,
       "tx",
       all},
      {"the PTT reading comes before the meters",
       {{"l ALC", "0.1\n"}, {"t", "2\n"}},
       true,
       true,
       "tx",
       {"swr", "forward_power_w", "voltage_v", "current_a"}},
      {"receiving radio with meters",
       {{"l SWR", "1.5\n"}, {"l VD_METER", "13.8\n"}, {"t", "0\n"}},
       true,
       false,
       "rx_idle",
       {"alc_percent", "forward_power_w", "current_a"}},
      {"only the PTT answers, released: connected, every meter missing", {{"t", "0\n"}}, true, false, "rx_idle", all},
      {"a failed PTT read counts as not keyed and is named",
       {{"l ID_METER", "0.9\n"}},
       true,
       false,
       "rx_idle",
       {"swr", "alc_percent", "forward_power_w", "voltage_v", "ptt"}},
      {"nothing answers", {}, false, false, "disconnected", {"swr", "alc_percent", "forward_power_w", "voltage_v",
                                                             "current_a", "ptt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RadioStation station;
    station.radio.set_default_reply("RPRT -11\n");
    for (const auto& [command, answer] : c.replies) station.radio.reply(command, answer);
    const http::Response r = station.call("GET", "/api/v1/radio/meters");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = body(r);
    EXPECT_EQ(member_names(answer), (std::vector<std::string>{"connected", "ptt", "state", "telemetry",
                                                              "transmit_locked", "missing_readings"}));
    EXPECT_EQ(answer["connected"], c.connected);
    EXPECT_EQ(answer["missing_readings"], Json(c.missing));
    EXPECT_EQ(answer["ptt"], c.ptt);
    EXPECT_EQ(answer["state"], c.state);
    EXPECT_EQ(answer["transmit_locked"], true);
    EXPECT_EQ(answer["telemetry"]["temperature_c"], nullptr);
    std::vector<std::string> expected = LEVELS;
    expected.push_back("t");
    EXPECT_EQ(station.radio.received(), expected);
    EXPECT_EQ(station.radio.connections(), 1);
    EXPECT_TRUE(station.events().empty());
    expect_never_keyed(station);
  }
}

TEST_F(RadioRoutes, MetersReportTheTelemetryRecord) {
  RadioStation station;
  station.radio.reply("l SWR", "3.0\n");
  station.radio.reply("l ALC", "0.5\n");
  station.radio.reply("l RFPOWER_METER_WATTS", "10.0\n");
  station.radio.reply("l VD_METER", "13.8\n");
  station.radio.reply("l ID_METER", "1.25\n");
  station.radio.reply("t", "0\n");
  const Json t = body(station.call("GET", "/api/v1/radio/meters"))["telemetry"];
  EXPECT_EQ(t["swr"], 3.0);
  EXPECT_EQ(t["alc_percent"], 50.0);
  EXPECT_EQ(t["forward_power_w"], 10.0);
  EXPECT_EQ(t["reflected_power_w"], 2.5);
  EXPECT_EQ(t["voltage_v"], 13.8);
  EXPECT_EQ(t["current_a"], 1.25);
  EXPECT_TRUE(t["timestamp"].is_string());
}

TEST_F(RadioRoutes, DetectReportsHardwareRadioAndDecoder) {
  RadioStation station;
  station.radio.reply("f", "7074000\n");
  station.radio.reply("m", "RPRT -11\n");  // an error report is shown as the mode
  const http::Response r = station.call("GET", "/api/v1/radio/detect");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = body(r);
  EXPECT_EQ(member_names(answer),
            (std::vector<std::string>{"serial_candidates", "audio_candidates", "rigctld_frequency_hz", "rigctld_mode",
                                      "configured", "connected", "radio_name", "transport", "transmit_locked",
                                      "decoder", "next_step"}));
  EXPECT_EQ(answer["serial_candidates"].dump(),
            R"([{"path":"/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00","likely_model":"Icom IC-705",)"
            R"("manufacturer_hint":"Icom","model_hint":"IC-705","interface_hint":"USB interface 0","stable_path":true},)"
            R"({"path":"/dev/ttyACM0","likely_model":"USB serial CAT device","manufacturer_hint":null,)"
            R"("model_hint":null,"interface_hint":null,"stable_path":false}])");
  EXPECT_EQ(answer["audio_candidates"].dump(),
            R"([{"card_index":1,"device_id":"CODEC","label":"USB-Audio - USB Audio CODEC","likely_radio_audio":true,)"
            R"("capture_device":"plughw:CARD=CODEC,DEV=0","playback_device":"plughw:CARD=CODEC,DEV=0"}])");
  EXPECT_EQ(answer["rigctld_frequency_hz"], 7074000);
  EXPECT_EQ(answer["rigctld_mode"], "RPRT -11");
  EXPECT_EQ(answer["configured"].dump(),
            R"({"model_id":3085,"model":"Icom IC-705","connection_type":"serial",)"
            R"("rig_port":"/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00","baud":"auto","ptt":"RIG",)"
            R"("civ_address":"0xA4","audio_device":"plughw:CARD=CODEC,DEV=0"})");
  EXPECT_EQ(answer["connected"], true);
  EXPECT_EQ(answer["radio_name"], "Icom IC-705");
  EXPECT_EQ(answer["transport"], "USB");
  EXPECT_EQ(answer["transmit_locked"], true);
  EXPECT_EQ(answer["decoder"], station.components.decoder_service->snapshot(1)["status"]);
  EXPECT_EQ(answer["decoder"]["state"], "stopped");
  EXPECT_FALSE(answer["decoder"].contains("enabled"));
  EXPECT_EQ(answer["next_step"], "CAT and receive audio are ready");
  EXPECT_EQ(station.radio.received(), (std::vector<std::string>{"f", "m"}));
  EXPECT_TRUE(station.events().empty());
}

TEST_F(RadioRoutes, DetectConnectedFollowsTheFrequencyAndTransportTheExactConnection) {
  struct Case {
    const char* why;
    std::string connection;
    const char* frequency_answer;
    bool connected;
    const char* transport;
  };
  const Case cases[] = {
      {"network in lower case", "network", "0\n", true, "NETWORK"},
      {"Network with a capital N", "Network", "14074000\n", true, "USB"},
      {"no frequency: not connected even though the mode answers", "serial", "RPRT -11\n", false, "USB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RadioStation station({.rig_connection = c.connection});
    station.radio.reply("f", c.frequency_answer);
    station.radio.reply("m", "USB\n2400\n");
    const Json answer = body(station.call("GET", "/api/v1/radio/detect"));
    EXPECT_EQ(answer["connected"], c.connected);
    EXPECT_EQ(answer["transport"], c.transport);
    EXPECT_EQ(answer["rigctld_mode"], "USB");
    EXPECT_EQ(answer["next_step"],
              c.connected ? "CAT and receive audio are ready" : "Open Settings → Radio → Get my radio connected");
  }
}

TEST_F(RadioRoutes, DeKeyIsAdministratorOnlyAndAlwaysRecorded) {
  RadioStation station;
  for (const std::optional<std::string>& authorization :
       {std::optional<std::string>{}, std::optional<std::string>{"Bearer wrong"}}) {
    const http::Response r = station.stop(authorization);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"detail":"Administrator token required"})");
  }
  EXPECT_TRUE(station.radio.received().empty());
  EXPECT_TRUE(station.events().empty());

  http::Response r = station.stop();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"stopped":true,"automation_enabled":false,"transmit_locked":true})");

  station.radio.reply("T 0", "RPRT -1\n");
  r = station.stop();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"stopped":false,"automation_enabled":false,"transmit_locked":true})");

  EXPECT_EQ(station.radio.received(), (std::vector<std::string>{"T 0", "\\get_cache", "t", "T 0", "\\get_cache", "t"}));
  const auto events = station.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.severity, "warning");
    EXPECT_EQ(e.type, "stop_all_tx");
    EXPECT_EQ(e.detail, R"({"source": "api"})");
  }
  expect_never_keyed(station);
}

TEST_F(RadioRoutes, DeKeyInLiveRadioModeReportsTransmitUnlocked) {
  RadioStation station({.live_radio = true});
  const http::Response r = station.stop();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"stopped":true,"automation_enabled":false,"transmit_locked":false})");
  EXPECT_EQ(station.radio.received(), (std::vector<std::string>{"T 0", "\\get_cache", "t"}));
}

TEST_F(RadioRoutes, UnreachableDaemonNeverAnswers500) {
  RadioStation station({.reachable = false, .rig_name = "Kenwood TS-890S"});

  const Json detect = body(station.call("GET", "/api/v1/radio/detect"));
  EXPECT_EQ(detect["connected"], false);
  EXPECT_EQ(detect["rigctld_frequency_hz"], nullptr);
  EXPECT_EQ(detect["rigctld_mode"], nullptr);
  EXPECT_EQ(detect["next_step"], "Open Settings → Radio → Get my radio connected");

  const http::Response meters = station.call("GET", "/api/v1/radio/meters");
  ASSERT_EQ(meters.status, 200);
  EXPECT_EQ(body(meters)["state"], "disconnected");
  EXPECT_EQ(body(meters)["ptt"], false);
  EXPECT_EQ(body(meters)["connected"], false);

  http::Response r = station.mode("USB-D");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"detail":"Kenwood TS-890S did not confirm the mode change"})");

  r = station.band({{"band", "20m"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"detail":"The radio did not enter USB-D"})");

  r = station.stop();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"stopped":false,"automation_enabled":false,"transmit_locked":true})");

  const auto events = station.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "stop_all_tx");
}

TEST_F(RadioRoutes, SilentDaemonIsAnsweredWithinTheTimeouts) {
  RadioStation station;
  station.radio.behave(FakeRigctld::Behavior::Hang);
  EXPECT_EQ(station.mode("USB").status, 503);
  EXPECT_EQ(body(station.call("GET", "/api/v1/radio/detect"))["connected"], false);
  EXPECT_EQ(station.stop().status, 200);
  expect_never_keyed(station);
}

}  // namespace
}  // namespace quillmere
