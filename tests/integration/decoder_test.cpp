// Real FT8 audio through the running server: a stand-in `arecord` streams ft8sim audio aligned
// to the UTC 15-second cycle in real time; the capture service feeds the decoder, the real sox
// and jt9 decode it, and GET /api/v1/decodes shows the records and the roster. Takes up to
// about 45 seconds (one partial cycle, one full cycle, the decode).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "decoder/ft8_audio.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::ServerProcess;
using test_support::TempDir;

TEST(SlowDecoderEndToEnd, StreamedFt8AudioShowsInDecodesWithTheRoster) {
  if (!decoder_test::ft8_tools_installed()) GTEST_SKIP() << "ft8sim, sox or jt9 is not installed";
  TempDir dir;
  const fs::path audio = decoder_test::make_ft8_cycle(dir.path(), decoder_test::three_stations());
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::path(QUILLMERE_BUILD_DIR) / "test-tools" / "decoder_arecord", bin / "arecord");
  const fs::path log = dir / "arecord.log";

  ServerProcess server({{"FT8_DECODER_ENABLED", "1"},
                        {"FT8_AUDIO_DEVICE", "plughw:CARD=FAKE,DEV=0"},
                        {"FT8_STATION_CALL", "w9xyz"},
                        {"FT8_STATION_GRID", "FN31pr"},
                        {"DECODER_ARECORD_CYCLE_FILE", audio.string()},
                        {"DECODER_ARECORD_LOG", log.string()}},
                       bin.string());
  // K1ABC is already in the logbook (in lower case).
  const auto imported = server.post("/api/v1/log/adif/import",
                                    "<CALL:5>k1abc<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<EOR>\n",
                                    {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(imported.status, 200) << imported.body;

  ordered_json answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto response = server.get("/api/v1/decodes");
    ASSERT_EQ(response.status, 200);
    answer = response.json();
    if (answer["decodes"].size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_GE(answer["decodes"].size(), 3u) << answer.dump();

  const ordered_json& status = answer["status"];
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["capture_connected"], true);
  EXPECT_EQ(status["station_call"], "W9XYZ");
  EXPECT_EQ(status["station_grid"], "FN31PR");
  EXPECT_TRUE(status["last_error"].is_null()) << status.dump();
  EXPECT_EQ(answer["worked_count"], 1);

  // The newest cycle holds the three stations' messages, near their offsets and on time.
  const std::map<std::string, int> offsets = {{"CQ K1ABC FN42", 1500}, {"CQ DX G4ABC IO91", 2200},
                                              {"W9XYZ K1ABC -11", 800}};
  std::set<std::string> messages;
  const std::string cycle = answer["decodes"][0]["cycle_utc"];
  for (const auto& record : answer["decodes"]) {
    if (record["cycle_utc"] != cycle) break;
    const std::string message = record["message"];
    SCOPED_TRACE(message);
    ASSERT_TRUE(offsets.count(message)) << record.dump();
    messages.insert(message);
    EXPECT_NEAR(record["audio_hz"].get<int>(), offsets.at(message), 6);
    EXPECT_LT(std::fabs(record["dt"].get<double>()), 0.5) << "the stream is aligned to the UTC cycle";
    EXPECT_TRUE(record["dial_frequency_hz"].is_null()) << "no radio answers";
  }
  EXPECT_EQ(messages.size(), 3u);
  ASSERT_EQ(cycle.size(), 25u) << cycle;
  EXPECT_TRUE(std::set<std::string>({"00", "15", "30", "45"}).count(cycle.substr(17, 2))) << cycle;
  EXPECT_EQ(answer["latest_cycle"].size(), 3u);

  std::map<std::string, ordered_json> roster;
  for (const auto& entry : answer["roster"]) roster[entry["call"]] = entry;
  ASSERT_EQ(roster.size(), 2u) << answer["roster"].dump();
  EXPECT_EQ(roster["K1ABC"]["grid"], "FN42");
  EXPECT_EQ(roster["K1ABC"]["distance_miles"], 102);
  EXPECT_EQ(roster["K1ABC"]["worked"], true);
  EXPECT_EQ(roster["G4ABC"]["grid"], "IO91");
  EXPECT_EQ(roster["G4ABC"]["distance_miles"], 3329);
  EXPECT_EQ(roster["G4ABC"]["worked"], false);

  const auto decoder_status = server.get("/api/v1/decoder/status").json();
  EXPECT_EQ(decoder_status["enabled"], true);
  EXPECT_GE(decoder_status["cycles_completed"].get<int>(), 1);
  EXPECT_TRUE(fs::is_directory(server.data_dir() / "decoder" / "cycles"));

  // Capture ran through one arecord with the documented arguments.
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("-q -D plughw:CARD=FAKE,DEV=0 -t raw -f S16_LE -r 48000 -c 1"), std::string::npos) << line;
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace quillmere
