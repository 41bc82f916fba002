// The spectrum record of the audio service, driven frame by frame without capture.
#include "audio/audio_service.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere {
namespace {

constexpr int N = 4096;

std::string silent_frame() { return std::string(2 * N, '\0'); }

std::string tone_frame(double frequency, double amplitude) {
  std::string raw;
  for (int n = 0; n < N; ++n) {
    const auto bits = static_cast<uint16_t>(
        static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * frequency * n / 48000.0))));
    raw.push_back(static_cast<char>(bits & 0xff));
    raw.push_back(static_cast<char>(bits >> 8));
  }
  return raw;
}

TEST(AudioServiceRecord, StartsAsNotStarted) {
  AudioSpectrumService service;
  EXPECT_EQ(service.device(), "plughw:CARD=CODEC,DEV=0");
  EXPECT_EQ(to_json(service.snapshot()).dump(),
            R"({"connected":false,"sequence":0,"sample_rate":48000,"low_hz":100,"high_hz":3500,"bins":[],)"
            R"("peak_dbfs":null,"rms_dbfs":null,"updated_at":null,"error":"Audio capture has not started",)"
            R"("transmit_locked":true})");
  EXPECT_EQ(service.clear_frequency().dump(),
            R"({"connected":false,"sequence":0,"recommendation":null,"transmit_locked":true})");
}

TEST(AudioServiceRecord, AnalysedFrameFillsEveryKeyInOrder) {
  AudioSpectrumService service("plughw:CARD=X,DEV=0", 48000);
  const double before = now_seconds();
  service.process_frame_(silent_frame());
  const Json state = to_json(service.snapshot());

  std::vector<std::string> keys;
  for (const auto& item : state.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "sequence", "sample_rate", "low_hz", "high_hz", "bins",
                                            "peak_dbfs", "rms_dbfs", "updated_at", "error", "transmit_locked"}));
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["sequence"], 1);
  EXPECT_EQ(state["bins"], Json(std::vector<int>(256, 0)));
  EXPECT_EQ(state["peak_dbfs"].dump(), "-120.0");
  EXPECT_EQ(state["rms_dbfs"].dump(), "-120.0");
  EXPECT_TRUE(state["error"].is_null());
  EXPECT_GE(state["updated_at"].get<double>(), before);
  EXPECT_LE(state["updated_at"].get<double>(), now_seconds());

  service.process_frame_(tone_frame(1500.0, 3277.0));
  const Json next = to_json(service.snapshot());
  EXPECT_EQ(next["sequence"], 2);
  EXPECT_EQ(next["peak_dbfs"].dump(), "-20.0");
  EXPECT_GT(next["bins"][105].get<int>(), 150);
}

TEST(AudioServiceRecord, WrongLengthFrameChangesNothing) {
  AudioSpectrumService service;
  service.process_frame_(tone_frame(1000.0, 1000.0));
  const Json before = to_json(service.snapshot());
  for (size_t bytes : {size_t{0}, size_t{2 * N - 1}, size_t{2 * N - 2}, size_t{2 * N + 2}, size_t{4 * N}}) {
    service.process_frame_(std::string(bytes, '\0'));
    EXPECT_EQ(to_json(service.snapshot()), before) << bytes;
  }
  service.process_frame_(silent_frame());
  EXPECT_EQ(to_json(service.snapshot())["sequence"], 2);  // the refused frames were not counted
}

TEST(AudioServiceRecord, SnapshotIsACopy) {
  AudioSpectrumService service;
  service.process_frame_(silent_frame());
  Json copy = to_json(service.snapshot());
  copy["bins"][0] = 255;
  copy["connected"] = false;
  EXPECT_EQ(to_json(service.snapshot())["bins"][0], 0);
  EXPECT_EQ(to_json(service.snapshot())["connected"], true);
}

TEST(AudioServiceRecord, ClearFrequencyFollowsTheLatestSpectrum) {
  AudioSpectrumService service;
  service.process_frame_(silent_frame());
  EXPECT_EQ(service.clear_frequency().dump(),
            R"({"connected":true,"sequence":1,"recommendation":{"audio_hz":300,"score":0.0,"occupied_width_hz":120},)"
            R"("transmit_locked":true})");

  // A strong tone at 300 Hz pushes the recommendation away from the bottom of the range.
  service.process_frame_(tone_frame(300.0, 30000.0));
  const Json payload = service.clear_frequency();
  EXPECT_EQ(payload["sequence"], 2);
  EXPECT_GT(payload["recommendation"]["audio_hz"].get<int>(), 300);
}

TEST(AudioServiceRecord, RefusesFrameSizesTheTransformCannotTake) {
  EXPECT_THROW(AudioSpectrumService("plughw:CARD=X,DEV=0", 48000, 4000), InvalidValue);
  EXPECT_THROW(AudioSpectrumService("plughw:CARD=X,DEV=0", 0, 4096), InvalidValue);
  AudioSpectrumService small("plughw:CARD=X,DEV=0", 48000, 1024);
  small.process_frame_(std::string(2048, '\0'));
  EXPECT_EQ(to_json(small.snapshot())["bins"].size(), 256u);
  EXPECT_EQ(to_json(small.snapshot())["sequence"], 1);
}

}  // namespace
}  // namespace quillmere
