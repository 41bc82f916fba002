// Real FT8 audio made by WSJT-X's ft8sim, decoded through the real sox and jt9.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "decoder/decoder_fixture.hpp"
#include "decoder/ft8_audio.hpp"

namespace quillmere {
namespace {

using namespace decoder_test;

class RealJt9Decoding : public ::testing::Test {
 protected:
  // 15 seconds of the mixed signals as 48 kHz signed 16-bit mono.
  static void SetUpTestSuite() {
    if (!ft8_tools_installed()) return;
    work_ = new test_support::TempDir();
    audio_ = new std::string(test_support::read_file(make_ft8_cycle(work_->path(), three_stations())));
  }

  static void TearDownTestSuite() {
    delete audio_;
    delete work_;
    audio_ = nullptr;
    work_ = nullptr;
  }

  void SetUp() override {
    if (!audio_) GTEST_SKIP() << "ft8sim, sox or jt9 is not installed";
  }

  // Feeds the audio as capture would: 8192-byte frames aligned to the cycle at `start`, the
  // last one padded with silence, then the first frame of the next cycle.
  static void feed_audio(Ft8DecoderService& service, long long start) {
    const double frame_seconds = static_cast<double>(FRAME_BYTES / 2) / RATE;
    std::string audio = *audio_;
    audio.resize(FULL_CYCLE_FRAMES * FRAME_BYTES, '\0');
    for (int i = 0; i < FULL_CYCLE_FRAMES; ++i) {
      service.feed(audio.substr(i * FRAME_BYTES, FRAME_BYTES), static_cast<double>(start) + (i + 1) * frame_seconds);
    }
    service.feed(std::string(FRAME_BYTES, '\0'), static_cast<double>(start + 15) + frame_seconds);
  }

  static inline test_support::TempDir* work_ = nullptr;
  static inline std::string* audio_ = nullptr;
};

TEST_F(RealJt9Decoding, MixedSignalsBecomeRecordsAndRoster) {
  test_support::TempDir data;
  Ft8DecoderService service(data.path(), 48000, [] { return std::optional<long long>(14074000); }, "W9XYZ",
                            "FN31pr");
  service.start();
  feed_audio(service, CYCLE_START);
  ASSERT_TRUE(service.wait_idle(30));

  Json snap = service.snapshot(50);
  ASSERT_EQ(snap["status"]["state"], "collecting") << snap["status"].dump();
  ASSERT_EQ(snap["decodes"].size(), 3u) << test_support::read_file(service.cycle_root() / "240601_120015" / "decoder.txt");
  EXPECT_EQ(snap["latest_cycle"], snap["decodes"]);
  EXPECT_EQ(snap["status"]["last_message_count"], 3);
  EXPECT_EQ(snap["status"]["last_cycle_utc"], "2024-06-01T12:00:15+00:00");

  struct Expected {
    std::optional<std::string> station, grid;
    bool cq;
    int hz;
  };
  const std::map<std::string, Expected> expected = {
      {"CQ K1ABC FN42", {"K1ABC", "FN42", true, 1500}},
      {"CQ DX G4ABC IO91", {"G4ABC", "IO91", true, 2200}},
      {"W9XYZ K1ABC -11", {"K1ABC", std::nullopt, false, 800}},
  };
  std::set<std::string> seen;
  for (const auto& record : snap["decodes"]) {
    const std::string message = record["message"];
    SCOPED_TRACE(message);
    auto it = expected.find(message);
    ASSERT_NE(it, expected.end());
    seen.insert(message);
    EXPECT_EQ(record["station_call"], *it->second.station);
    if (it->second.grid) {
      EXPECT_EQ(record["grid"], *it->second.grid);
    } else {
      EXPECT_TRUE(record["grid"].is_null());
    }
    EXPECT_EQ(record["is_cq"], it->second.cq);
    EXPECT_NEAR(record["audio_hz"].get<int>(), it->second.hz, 6);
    EXPECT_LT(std::abs(record["dt"].get<double>()), 0.5);
    EXPECT_LT(record["db"].get<int>(), 0);
    EXPECT_EQ(record["marker"], "~");
    EXPECT_EQ(record["utc"].get<std::string>().size(), 6u);
    EXPECT_EQ(record["dial_frequency_hz"], 14074000);
    EXPECT_EQ(record["cycle_utc"], "2024-06-01T12:00:15+00:00");
  }
  EXPECT_EQ(seen.size(), 3u);

  // Two stations; K1ABC's locator comes from its CQ whichever record is newer.
  std::map<std::string, Json> roster;
  for (const auto& entry : snap["roster"]) roster[entry["call"]] = entry;
  ASSERT_EQ(roster.size(), 2u) << snap["roster"].dump();
  EXPECT_EQ(roster["K1ABC"]["grid"], "FN42");
  EXPECT_EQ(roster["K1ABC"]["distance_miles"], 102);
  EXPECT_EQ(roster["G4ABC"]["grid"], "IO91");
  EXPECT_EQ(roster["G4ABC"]["distance_miles"], 3329);
  EXPECT_EQ(roster["G4ABC"]["status"], "CQ");
  EXPECT_EQ(roster["G4ABC"]["seen"], "Now");

  const fs::path cycle_dir = service.cycle_root() / "240601_120015";
  EXPECT_EQ(fs::file_size(cycle_dir / "240601_120015-48k.raw"), 15u * 48000 * 2) << "the cycle's window";
  EXPECT_EQ(fs::file_size(cycle_dir / "240601_120015.wav"), 44u + 15 * 12000 * 2) << "exactly 15 s at 12 kHz";
  service.stop();
}

TEST_F(RealJt9Decoding, ConsecutiveCyclesAreDecodedAndACycleWithoutSignalGivesNoRecords) {
  test_support::TempDir data;
  Ft8DecoderService service(data.path());
  service.start();
  feed_audio(service, CYCLE_START);
  // The next cycle holds no FT8 signal: jt9 runs and finds nothing.
  feed_frames(service, static_cast<double>(CYCLE_START + 15), FULL_CYCLE_FRAMES - 1, RATE, FRAME_BYTES, 1);
  feed_frames(service, static_cast<double>(CYCLE_START + 30), 1);
  ASSERT_TRUE(service.wait_idle(40));
  Json status = service.snapshot(1)["status"];
  EXPECT_EQ(status["cycles_completed"], 2);
  EXPECT_EQ(status["total_messages"], 3);
  EXPECT_EQ(status["last_message_count"], 0);
  EXPECT_EQ(status["last_cycle_utc"], "2024-06-01T12:00:30+00:00");
  EXPECT_TRUE(service.snapshot(50)["latest_cycle"].empty());
  // The installed data has no call list, so nothing was copied into the writable data.
  EXPECT_FALSE(fs::exists(service.write_data_path() / "cty.dat"));
  service.stop();
}

}  // namespace
}  // namespace quillmere
