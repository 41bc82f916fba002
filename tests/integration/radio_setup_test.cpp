// The setup wizard through the running server: the real `rigctl` catalog, guidance, a probe
// against the real dummy rig (its rigctld doubles as the network endpoint), apply refusals
// and the setup status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::test_support {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string TOKEN = "setup-test-token-0123456789";
const std::map<std::string, std::string> HEADERS = {{"Content-Type", "application/json"},
                                                    {"Authorization", "Bearer " + TOKEN}};

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  size_t start = line.find_first_not_of(' ');
  return start == std::string::npos ? "" : line.substr(start);
}

TEST(RadioSetupServer, CatalogFromTheInstalledHamlib) {
  ASSERT_TRUE(which("rigctl").has_value()) << "rigctl is missing: install libhamlib-utils";
  const ProcessResult list = run_captured({{"rigctl", "-l"}, std::nullopt, std::nullopt}, 30.0);
  const ProcessResult version = run_captured({{"rigctl", "--version"}, std::nullopt, std::nullopt}, 30.0);
  size_t numbered = 0;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] >= '0' && line[first] <= '9') ++numbered;
  }

  ServerProcess server(std::map<std::string, std::string>{{"QUILLMERE_RUNTIME_DIR", ""}});
  const HttpResult r = server.get("/api/v1/radio/setup/catalog");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json catalog = r.json();
  EXPECT_EQ(catalog["hamlib_version"], first_line(version.out.empty() ? version.err : version.out));
  EXPECT_EQ(catalog["model_count"], numbered);
  EXPECT_EQ(catalog["models"].size(), numbered);
  bool found = false;
  for (const auto& model : catalog["models"]) {
    if (model["model_id"] == 3085) {
      found = true;
      EXPECT_EQ(model["display_name"], "Icom IC-705");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(catalog["serial_candidates"].is_array());
  EXPECT_TRUE(catalog["audio_candidates"].is_array());
  EXPECT_EQ(catalog["ptt_types"], Json::parse(R"(["RIG","DTR","RTS","NONE"])"));
  EXPECT_EQ(catalog["transmit_locked"], true);
}

TEST(RadioSetupServer, GuidanceProbeApplyRefusalAndStatus) {
  RealRigctld daemon;
  ServerProcess server({{"QUILLMERE_RUNTIME_DIR", ""},
                        {"FT8_RIGCTLD_PORT", std::to_string(daemon.port())},
                        {"FT8_RIG_NAME", "  Bench IC-705 "},
                        {"FT8_ADMIN_TOKEN", TOKEN}});

  const HttpResult guidance = server.get("/api/v1/radio/setup/guidance?manufacturer=Icom&model=IC%2D705");
  ASSERT_EQ(guidance.status, 200) << guidance.body;
  EXPECT_EQ(guidance.json()["family"], "Icom IC-705");
  EXPECT_EQ(guidance.json()["steps"].size(), 8u);
  EXPECT_EQ(server.get("/api/v1/radio/setup/guidance?model=x").status, 422);

  const Json request = {{"model_id", 3085},
                        {"manufacturer", "Icom"},
                        {"model_name", "IC-705"},
                        {"connection_type", "network"},
                        {"rig_port", "127.0.0.1:" + std::to_string(daemon.port())}};
  const HttpResult probe = server.post("/api/v1/radio/setup/probe", request.dump(), HEADERS);
  ASSERT_EQ(probe.status, 200) << probe.body;
  const Json p = probe.json();
  EXPECT_EQ(p["checks"]["model_available"], true);
  EXPECT_EQ(p["checks"]["connection_present"], true);
  EXPECT_EQ(p["connection_detail"], "Network endpoint accepted a connection");
  EXPECT_EQ(p["checks"]["current_cat_connected"], true);
  EXPECT_EQ(p["current_frequency_hz"], 145000000);
  EXPECT_EQ(p["current_mode"], "FM");
  // The host's own sound cards decide the audio check; readiness follows the three checks.
  EXPECT_EQ(p["ready_to_apply"], p["checks"]["audio_device_detected"].get<bool>());
  EXPECT_EQ(p["ptt_test_performed"], false);
  EXPECT_EQ(p["guidance"]["civ_address"], "0xA4");

  Json bad = request;
  bad["rig_port"] = "my radio:4532";
  const HttpResult invalid = server.post("/api/v1/radio/setup/probe", bad.dump(), HEADERS);
  ASSERT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.json()["detail"][0]["msg"], "Network host contains unsupported characters");

  Json unknown = request;
  unknown["model_id"] = 999999;
  const HttpResult refused = server.post("/api/v1/radio/setup/apply", unknown.dump(), HEADERS);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["detail"], "The selected radio is not available in this Hamlib installation");
  EXPECT_FALSE(fs::exists(server.data_dir() / "radio-setup" / "pending.json"));

  // The applier's later status, as it would write it.
  write_file(server.data_dir() / "radio-setup" / "status.json",
             R"({"state": "applied", "message": "done", "transmit_locked": false})");
  const HttpResult status = server.get("/api/v1/radio/setup/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json s = status.json();
  EXPECT_EQ(s["state"], "applied");
  EXPECT_EQ(s["message"], "done");
  EXPECT_EQ(s["transmit_locked"], true);
  Json current = nullptr;
  if (fs::is_regular_file("/etc/quillmere/radio.json")) {
    current = Json::parse(read_file("/etc/quillmere/radio.json"), nullptr, false);
    if (current.is_discarded()) current = nullptr;
  }
  EXPECT_EQ(s["current"], current);
  EXPECT_EQ(s["cat_frequency_hz"], 145000000);
  EXPECT_EQ(s["cat_mode"], "FM");
  EXPECT_EQ(s["radio_name"], "Bench IC-705");
}

}  // namespace
}  // namespace quillmere::test_support
