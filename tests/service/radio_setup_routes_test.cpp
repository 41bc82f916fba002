// The setup wizard's endpoints answered in-process through the route table: a fake `rigctl`
// with a crafted catalog, a scriptable rigctld, a real station database, and a device tree,
// sound card list and configuration file of the test's own.
#include "radio_setup/radio_setup_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/checked_dispatch.hpp"
#include "http/router.hpp"
#include "logbook/database.hpp"
#include "logbook/sqlite.hpp"
#include "radio/radio_owner.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"
#include "support/io_thread.hpp"
#include "support/temp_dir.hpp"
#include "service/service_core.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test_support::FakeRigctld;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_script;

const std::string TOKEN = "setup-token-0123456789abcdef";
const std::string BY_ID = "/dev/serial/by-id/usb-Icom_Inc._IC-705_12007709-if00";

const std::string CATALOG_SCRIPT =
    "if [ \"$1\" = --version ]; then echo 'rigctl Hamlib 4.5.4 Jan 10 01:31:41Z 2023 SHA=921cc5'; exit 0; fi\n"
    "printf ' Rig #  Mfg                    Model                   Version         Status      Macro\\n'\n"
    "printf '     1  Hamlib                 Dummy                   20221128.0      Stable      RIG_MODEL_DUMMY\\n'\n"
    "printf '  3073  Icom                   IC-7300                 20230109.10     Stable      RIG_MODEL_IC7300\\n'\n"
    "printf '  3085  Icom                   IC-705                  20230109.8      Stable      RIG_MODEL_IC705\\n'\n";

struct Event {
  std::string severity;
  std::string type;
  Json detail;
};

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// A station with one IC-705 on a by-id link and /dev/ttyUSB0, one USB codec, a scriptable
// rigctld, and a fake rigctl found first through QUILLMERE_RUNTIME_DIR.
class SetupStation {
 public:
  // `adjust` may change the wiring (lanes, the endpoint check) before the routes are registered.
  explicit SetupStation(bool radio_reachable = true, const std::function<void(RadioSetupRoutesWiring&)>& adjust = {}) {
    write_script(runtime.path(), "rigctl", CATALOG_SCRIPT);
    Settings& s = components.settings;
    s.data_dir = dir / "data";
    s.rig_name = "Icom IC-705";
    fs::create_directories(s.data_dir);
    components.system.dev_root = dir / "root";
    components.system.asound_cards = dir / "cards";
    components.system.radio_config = dir / "etc" / "radio.json";
    write_file(dir / "root" / "dev" / "ttyUSB0", "");
    fs::create_directories(dir / "root" / "dev" / "serial" / "by-id");
    fs::create_symlink("../../ttyUSB0", dir / "root" / "dev" / "serial" / "by-id" / "usb-Icom_Inc._IC-705_12007709-if00");
    write_file(dir / "cards", " 1 [CODEC          ]: USB-Audio - USB Audio CODEC\n"
                              "                      Burr-Brown from TI USB Audio CODEC at usb-0000:00:14.0-2\n");
    components.database = std::make_shared<Database>(dir / "quillmere.db");
    components.database->initialize();
    components.radio = std::make_shared<RadioOwner>(
        RigctldClient("127.0.0.1", radio_reachable ? radio.port() : test_support::closed_port(), false, 0.5), io.executor());
    radio.reply("f", "14074000\n");
    radio.reply("m", "PKTUSB\n3000\n");
    RadioSetupRoutesWiring wiring = radio_setup_routes_wiring(components);
    if (adjust) adjust(wiring);
    register_radio_setup_routes(router, wiring);
  }

  http::Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) const {
    http::Request request;
    request.method = "GET";
    request.path = path;
    request.query = std::move(query);
    return test_support::checked_dispatch(router, request);
  }
  http::Response post(const std::string& path, const Json& body,
                      const std::optional<std::string>& authorization = "Bearer " + TOKEN) const {
    http::Request request;
    request.method = "POST";
    request.path = path;
    request.headers["content-type"] = "application/json";
    if (authorization) request.headers["authorization"] = *authorization;
    request.body = body.dump();
    return test_support::checked_dispatch(router, request);
  }

  std::vector<Event> events() const {
    sqlite::Connection connection(dir / "quillmere.db", 5000);
    sqlite::Statement rows(connection, "SELECT severity, event_type, detail FROM event_log ORDER BY id");
    std::vector<Event> out;
    while (rows.step()) {
      out.push_back({rows.text("severity"), rows.text("event_type"), Json::parse(rows.text("detail"))});
    }
    return out;
  }

  fs::path setup_dir() const { return components.settings.data_dir / "radio-setup"; }

  test_support::IoThread io;  // runs the radio owner's coroutines
  TempDir dir;
  TempDir runtime;
  ScopedEnv runtime_env{"QUILLMERE_RUNTIME_DIR", runtime.path().string()};
  FakeRigctld radio;
  Components components;
  http::Router router{TOKEN};
};

Json apply_body() {
  return Json{{"model_id", 3085},
              {"manufacturer", "ICOM"},
              {"model_name", "ic 705"},
              {"rig_port", " " + BY_ID + " "},
              {"baud", "115200"},
              {"civ_address", "0xA4"},
              {"audio_device", "plughw:CARD=CODEC,DEV=0"}};
}

Json apply_with(const std::string& field, const Json& value) {
  Json body = apply_body();
  body[field] = value;
  return body;
}

TEST(RadioSetupRoutes, CatalogFromRigctlAndDiscovery) {
  SetupStation station;
  const http::Response r = station.get("/api/v1/radio/setup/catalog");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json catalog = Json::parse(r.body);
  EXPECT_EQ(catalog["hamlib_version"], "rigctl Hamlib 4.5.4 Jan 10 01:31:41Z 2023 SHA=921cc5");
  EXPECT_EQ(catalog["model_count"], 3);
  EXPECT_EQ(catalog["models"][2].dump(),
            R"({"model_id":3085,"manufacturer":"Icom","model":"IC-705","backend_version":"20230109.8",)"
            R"("status":"Stable","display_name":"Icom IC-705"})");
  // Discovery lists the by-id link then the tty; the IC-705 is suggested once, under the link.
  std::vector<std::string> paths;
  for (const auto& c : catalog["serial_candidates"]) paths.push_back(c["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{BY_ID, "/dev/ttyUSB0"}));
  ASSERT_EQ(catalog["suggestions"].size(), 2u);
  EXPECT_EQ(catalog["suggestions"][0]["model_id"], 3085);
  EXPECT_EQ(catalog["suggestions"][0]["confidence"], "high");
  EXPECT_EQ(catalog["suggestions"][0]["serial_path"], BY_ID);
  EXPECT_EQ(catalog["suggestions"][1]["model_id"], 3073);  // maker match only
  EXPECT_EQ(catalog["suggestions"][1]["confidence"], "possible");
  ASSERT_EQ(catalog["audio_candidates"].size(), 1u);
  EXPECT_EQ(catalog["audio_candidates"][0]["capture_device"], "plughw:CARD=CODEC,DEV=0");
  EXPECT_EQ(catalog["transmit_locked"], true);
  EXPECT_TRUE(station.radio.received().empty());
  EXPECT_TRUE(station.events().empty());
}

TEST(RadioSetupRoutes, Guidance) {
  SetupStation station;
  const http::Response r =
      station.get("/api/v1/radio/setup/guidance", {{"manufacturer", "icom"}, {"model", "ic-7300"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json g = Json::parse(r.body);
  EXPECT_EQ(member_names(g),
            (std::vector<std::string>{"family", "default_baud", "default_ptt", "civ_address", "steps", "transmit_locked"}));
  EXPECT_EQ(g["family"], "Icom IC-7300");
  EXPECT_EQ(g["civ_address"], "0x94");
  EXPECT_EQ(g["transmit_locked"], true);

  const http::Response empty = station.get("/api/v1/radio/setup/guidance", {{"manufacturer", ""}, {"model", ""}});
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(Json::parse(empty.body)["family"], "Generic Hamlib radio");

  const http::Response missing = station.get("/api/v1/radio/setup/guidance", {{"manufacturer", "Icom"}});
  ASSERT_EQ(missing.status, 422);
  const Json detail = Json::parse(missing.body)["detail"];
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0]["loc"], Json::array({"query", "model"}));
}

TEST(RadioSetupRoutes, ProbeReadsFrequencyThenModeAndWritesNothing) {
  SetupStation station;
  const http::Response r = station.post("/api/v1/radio/setup/probe", apply_body());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json probe = Json::parse(r.body);
  EXPECT_EQ(probe["checks"].dump(),
            R"({"model_available":true,"connection_present":true,"audio_device_detected":true,)"
            R"("current_cat_connected":true})");
  EXPECT_EQ(probe["current_frequency_hz"], 14074000);
  EXPECT_EQ(probe["current_mode"], "PKTUSB");
  EXPECT_EQ(probe["ready_to_apply"], true);
  EXPECT_EQ(probe["guidance"]["family"], "Icom CI-V");  // the request's own "ICOM" "ic 705"
  EXPECT_EQ(station.radio.received(), (std::vector<std::string>{"f", "m"}));
  EXPECT_FALSE(fs::exists(station.setup_dir()));
  EXPECT_TRUE(station.events().empty());
}

TEST(RadioSetupRoutes, ProbeWithRigctldDownIsStillReady) {
  SetupStation station(/*radio_reachable=*/false);
  const Json probe = Json::parse(station.post("/api/v1/radio/setup/probe", apply_body()).body);
  EXPECT_EQ(probe["checks"]["current_cat_connected"], false);
  EXPECT_TRUE(probe["current_frequency_hz"].is_null());
  EXPECT_TRUE(probe["current_mode"].is_null());
  EXPECT_EQ(probe["ready_to_apply"], true);
}

TEST(RadioSetupRoutes, BadRequestsAnswer422WithEveryFailure) {
  SetupStation station;
  Json body = apply_body();
  body["baud"] = 38400;
  body["ptt_type"] = "VOX";
  body["audio_device"] = "plughw:1,0";
  body["rig_port"] = "/dev/sda";
  for (const char* path : {"/api/v1/radio/setup/probe", "/api/v1/radio/setup/apply"}) {
    SCOPED_TRACE(path);
    const http::Response r = station.post(path, body);
    ASSERT_EQ(r.status, 422) << r.body;
    const Json detail = Json::parse(r.body)["detail"];
    ASSERT_EQ(detail.size(), 3u);
    EXPECT_EQ(detail[0]["loc"], Json::array({"body", "baud"}));
    EXPECT_EQ(detail[1]["loc"], Json::array({"body", "ptt_type"}));
    EXPECT_EQ(detail[1]["msg"], "Unsupported PTT method");
    EXPECT_EQ(detail[2]["loc"], Json::array({"body", "audio_device"}));
    EXPECT_EQ(detail[2]["msg"], "Select a detected radio audio device");

    const http::Response port_only = station.post(path, apply_with("rig_port", "/dev/sda"));
    ASSERT_EQ(port_only.status, 422);
    EXPECT_EQ(Json::parse(port_only.body)["detail"].dump(),
              R"([{"loc":["body"],"msg":"Select a detected serial device","type":"value_error"}])");
  }
  EXPECT_TRUE(station.radio.received().empty());
  EXPECT_FALSE(fs::exists(station.setup_dir()));
}

TEST(RadioSetupRoutes, ApplyQueuesTheCatalogNamesAfterRecordingTheEvent) {
  SetupStation station;
  write_file(station.components.system.radio_config, R"({"rig_model_id": 1})");
  const http::Response r = station.post("/api/v1/radio/setup/apply", apply_body());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"queued":true,"state":"applying","transmit_locked":true,)"
                    R"("message":"Receive-only radio configuration is being applied"})");

  const Json pending = Json::parse(read_file(station.setup_dir() / "pending.json"));
  EXPECT_EQ(pending["manufacturer"], "Icom");
  EXPECT_EQ(pending["model_name"], "IC-705");
  EXPECT_EQ(pending["rig_port"], BY_ID);
  EXPECT_EQ(pending["baud"], "115200");
  EXPECT_EQ(pending["civ_address"], "0xA4");
  EXPECT_EQ(pending["transmit_locked"], true);
  struct stat st {};
  ASSERT_EQ(::stat((station.setup_dir() / "pending.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const auto events = station.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].severity, "info");
  EXPECT_EQ(events[0].type, "radio_setup_queued");
  EXPECT_EQ(events[0].detail, (Json{{"connection_type", "serial"},
                                    {"model_id", 3085},
                                    {"radio", "Icom IC-705"},
                                    {"transmit_locked", true}}));

  const http::Response status = station.get("/api/v1/radio/setup/status");
  ASSERT_EQ(status.status, 200);
  const Json s = Json::parse(status.body);
  EXPECT_EQ(member_names(s), (std::vector<std::string>{"state", "transmit_locked", "current", "message",
                                                       "requested_at_utc", "cat_frequency_hz", "cat_mode",
                                                       "radio_name"}));
  EXPECT_EQ(s["state"], "applying");
  EXPECT_EQ(s["message"], "Receive-only radio configuration is being applied");
  EXPECT_EQ(s["requested_at_utc"], pending["requested_at_utc"]);
  EXPECT_EQ(s["current"], (Json{{"rig_model_id", 1}}));
  EXPECT_EQ(s["cat_frequency_hz"], 14074000);
  EXPECT_EQ(s["cat_mode"], "PKTUSB");
  EXPECT_EQ(s["radio_name"], "Icom IC-705");
}

TEST(RadioSetupRoutes, ApplyRefusalsWriteNothing) {
  struct Case {
    const char* why;
    Json body;
    std::string rigctl;  // script body; empty keeps the crafted catalog
    std::string detail;
  };
  const std::string unavailable = "The selected radio is not available in this Hamlib installation";
  const std::string incomplete = "Complete the hardware checks before applying this radio setup";
  const Case cases[] = {
      {"model not in the catalog", apply_with("model_id", 3086), "", unavailable},
      {"no working rigctl", apply_body(), "exit 1", unavailable},
      {"audio device not detected", apply_with("audio_device", "hw:CARD=Other,DEV=0"), "",
       incomplete},
      {"serial device missing", apply_with("rig_port", "/dev/ttyUSB7"), "", incomplete},
      {"default audio device is never detected", apply_with("audio_device", "default"), "",
       incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetupStation station;
    if (!c.rigctl.empty()) write_script(station.runtime.path(), "rigctl", c.rigctl);
    const http::Response r = station.post("/api/v1/radio/setup/apply", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body), (Json{{"detail", c.detail}}));
    EXPECT_FALSE(fs::exists(station.setup_dir()));
    EXPECT_TRUE(station.events().empty());
  }
}

TEST(RadioSetupRoutes, AFailedQueueWriteAnswers500AndKeepsThePreviousFiles) {
  SetupStation station;
  ASSERT_EQ(station.post("/api/v1/radio/setup/apply", apply_body()).status, 200);
  const std::string old_pending = read_file(station.setup_dir() / "pending.json");
  const std::string old_status = read_file(station.setup_dir() / "status.json");

  // The temporary name of this process is taken by a directory that cannot be replaced.
  write_file(station.setup_dir() / ("pending." + std::to_string(::getpid()) + ".tmp") / "blocker", "");
  const http::Response r =
      station.post("/api/v1/radio/setup/apply", apply_with("baud", "9600"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(read_file(station.setup_dir() / "pending.json"), old_pending);
  EXPECT_EQ(read_file(station.setup_dir() / "status.json"), old_status);
  // The event came first, so the failed apply still has one.
  EXPECT_EQ(station.events().size(), 2u);
}

TEST(RadioSetupRoutes, StatusBeforeAnyApply) {
  SetupStation station(/*radio_reachable=*/false);
  const http::Response r = station.get("/api/v1/radio/setup/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"state":"idle","transmit_locked":true,"current":null,"cat_frequency_hz":null,)"
                    R"("cat_mode":null,"radio_name":"Icom IC-705"})");

  write_file(station.setup_dir() / "status.json", R"({"state":"failed","transmit_locked":false,"error":"no port"})");
  const Json s = Json::parse(station.get("/api/v1/radio/setup/status").body);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["transmit_locked"], true);
  EXPECT_EQ(s["error"], "no port");
}

TEST(RadioSetupRoutes, ProbeAndApplyNeedTheAdministrator) {
  std::atomic<int> endpoint_checks{0};
  SetupStation station(true, [&](RadioSetupRoutesWiring& w) {
    w.endpoint_present = [&](const std::string&) { return ++endpoint_checks > 0; };
  });
  Json network = apply_with("connection_type", "network");
  network["rig_port"] = "127.0.0.1:4532";
  const struct {
    std::optional<std::string> authorization;
    const char* why;
  } cases[] = {
      {std::nullopt, "no token"},
      {"Bearer wrong", "a wrong token"},
      {"bearer " + TOKEN, "the scheme word in lower case"},
  };
  for (const char* path : {"/api/v1/radio/setup/probe", "/api/v1/radio/setup/apply"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.why);
      const http::Response r = station.post(path, network, c.authorization);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, R"({"detail":"Administrator token required"})");
    }
  }
  EXPECT_EQ(endpoint_checks, 0) << "no connection was tried";
  EXPECT_TRUE(station.radio.received().empty());
  EXPECT_FALSE(fs::exists(station.setup_dir()));
  EXPECT_TRUE(station.events().empty());
  EXPECT_EQ(station.post("/api/v1/radio/setup/probe", network).status, 200) << "with the token";
  EXPECT_EQ(endpoint_checks, 1);
}

// The probe's connection check (a name lookup has no time limit of its own) waits on the
// lookup lane: neither the caller's thread nor the child-program lane is held meanwhile.
TEST(RadioSetupRoutes, TheProbesConnectionCheckHoldsNeitherTheCallerNorTheProgramLane) {
  std::mutex mutex;
  std::condition_variable changed;
  bool checking = false, released = false;
  auto programs = std::make_shared<http::WorkLane>("test-progs", 1, 4, "The service is busy");
  auto lookups = std::make_shared<http::WorkLane>("test-look", 1, 1, "The service is busy");
  SetupStation station(true, [&](RadioSetupRoutesWiring& w) {
    w.programs_lane = programs;
    w.lookup_lane = lookups;
    w.endpoint_present = [&](const std::string&) {
      std::unique_lock lock(mutex);
      checking = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
      return true;
    };
  });
  Json network = apply_with("connection_type", "network");
  network["rig_port"] = "radio.example:4532";
  http::Request request;
  request.method = "POST";
  request.path = "/api/v1/radio/setup/probe";
  request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + TOKEN}};
  request.body = network.dump();
  std::promise<http::Response> answered;
  station.router.dispatch_async(request, [&](http::Response r) { answered.set_value(std::move(r)); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return checking; }));
  }
  // The lookup hangs: the programs still run (the catalog, another setup's probe).
  EXPECT_EQ(station.get("/api/v1/radio/setup/catalog").status, 200);
  std::promise<void> ran;
  ASSERT_TRUE(programs->try_post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A full lookup line answers 503 at once instead of waiting.
  std::promise<http::Response> second, third;
  station.router.dispatch_async(request, [&](http::Response r) { second.set_value(std::move(r)); });
  station.router.dispatch_async(request, [&](http::Response r) { third.set_value(std::move(r)); });
  auto refused = third.get_future();
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(refused.get().status, 503);
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  auto result = answered.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const http::Response r = result.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["connection_detail"], "Network endpoint accepted a connection");
  EXPECT_EQ(second.get_future().get().status, 200);
}

// A link planted in the data directory (or at the configuration file) never shows another
// file's contents.
TEST(RadioSetupRoutes, StatusNeverShowsALinkedFile) {
  SetupStation station(/*radio_reachable=*/false);
  write_file(station.dir / "outside.json", R"({"state":"secret","current":"outside"})");
  fs::create_directories(station.setup_dir());
  fs::create_symlink(station.dir / "outside.json", station.setup_dir() / "status.json");
  fs::create_directories(station.dir / "etc");
  fs::create_symlink(station.dir / "outside.json", station.dir / "etc" / "radio.json");
  Json s = Json::parse(station.get("/api/v1/radio/setup/status").body);
  EXPECT_EQ(s["state"], "idle") << "status.json was a link";
  EXPECT_TRUE(s["current"].is_null()) << "the configuration file was a link";

  // A setup directory that is itself a link is neither read nor written through.
  fs::remove_all(station.setup_dir());
  write_file(station.dir / "elsewhere" / "status.json", R"({"state":"secret"})");
  fs::create_directory_symlink(station.dir / "elsewhere", station.setup_dir());
  s = Json::parse(station.get("/api/v1/radio/setup/status").body);
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(station.post("/api/v1/radio/setup/apply", apply_body()).status, 500);
  EXPECT_FALSE(fs::exists(station.dir / "elsewhere" / "pending.json"));
}

}  // namespace
}  // namespace quillmere
