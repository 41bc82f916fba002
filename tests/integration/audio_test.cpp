// The running server shows the live tone of a stand-in `arecord` on its spectrum endpoint.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test_support::ServerProcess;
using test_support::TempDir;

TEST(AudioIntegration, SpectrumEndpointShowsTheLiveToneAndStopEndsCapture) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::path(QUILLMERE_BUILD_DIR) / "test-tools" / "fake_arecord", bin / "arecord");
  const fs::path log = dir / "arecord.log";

  // -40 dBFS at 1000 Hz: transform index 85, the unique loudest output bin 67.
  ServerProcess server({{"FT8_AUDIO_DEVICE", "plughw:CARD=FAKE,DEV=0"},
                        {"FAKE_ARECORD_LOG", log.string()},
                        {"FAKE_ARECORD_FREQUENCY", "1000"},
                        {"FAKE_ARECORD_AMPLITUDE", "328"}},
                       bin.string());

  nlohmann::ordered_json spectrum;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto answer = server.get("/api/v1/audio/spectrum");
    ASSERT_EQ(answer.status, 200);
    spectrum = answer.json();
    if (spectrum["connected"] == true && spectrum["sequence"].get<int>() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(spectrum["connected"], true) << spectrum.dump();
  EXPECT_TRUE(spectrum["error"].is_null());
  EXPECT_EQ(spectrum["sample_rate"], 48000);
  EXPECT_EQ(spectrum["peak_dbfs"].get<double>(), -40.0);
  EXPECT_EQ(spectrum["rms_dbfs"].get<double>(), -43.0);
  const auto bins = spectrum["bins"].get<std::vector<int>>();
  ASSERT_EQ(bins.size(), 256u);
  EXPECT_EQ(std::max_element(bins.begin(), bins.end()) - bins.begin(), 67);

  const auto clear = server.get("/api/v1/audio/clear-frequency").json();
  EXPECT_EQ(clear["connected"], true);
  EXPECT_EQ(clear["recommendation"]["audio_hz"], 300);  // the tone sits far above the quiet bottom

  // The service started exactly one arecord, on the configured device.
  std::ifstream in(log);
  std::string line, extra;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_FALSE(std::getline(in, extra)) << "one arecord: " << extra;
  std::vector<std::string> fields;
  std::stringstream parts(line);
  for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
  ASSERT_EQ(fields.size(), 13u);
  EXPECT_EQ(fields[4], "plughw:CARD=FAKE,DEV=0");

  // Stopping the server stops capture: its arecord is gone.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(fields[0])), 0), -1);
}

}  // namespace
}  // namespace quillmere
