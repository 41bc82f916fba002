// The sample clock and the cycle windows: where each captured sample lands, whatever the
// read times of the frames that carried it.
#include "decoder/cycle_assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quillmere {
namespace {

constexpr int RATE = 48000;
constexpr long long FRAME = 4096;
// 2024-06-01 12:00:15 UTC, the start of a cycle, as a sample number at 48 kHz.
constexpr long long CYCLE_START_SAMPLE = 1717243215LL * RATE;

double seconds_of(long long sample) { return static_cast<double>(sample) / RATE; }

// Frames of a stream whose first sample is `first_sample`: place frame i read `late` seconds
// after its last sample and answer where the clock put its first sample.
long long place(SampleClock& clock, long long first_sample, long long i, double late) {
  bool restarted = false;
  return clock.place(FRAME, seconds_of(first_sample + (i + 1) * FRAME) + late, restarted);
}

TEST(SampleClock, LateReadsDoNotMoveTheSamples) {
  // Reads come late by up to a device period, and now and then after a long stall of the
  // reader; as long as some reads in every cycle come promptly, each frame is placed exactly
  // where its samples were taken.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> period(0.0, 0.125);
  SampleClock clock(RATE);
  const long long first = CYCLE_START_SAMPLE + 12345;
  EXPECT_EQ(place(clock, first, 0, 0.0), first) << "a prompt first read";
  for (long long i = 1; i < 2000; ++i) {
    const double late = i % 20 == 0 ? 0.0 : (i % 300 == 150 ? 0.8 : period(random));
    ASSERT_EQ(place(clock, first, i, late), first + i * FRAME) << "frame " << i;
  }
}

TEST(SampleClock, ALateFirstReadIsCorrectedByTheFirstPromptOne) {
  SampleClock clock(RATE);
  const long long first = CYCLE_START_SAMPLE;
  EXPECT_EQ(place(clock, first, 0, 0.040), first + 1920) << "40 ms late: placed 40 ms late";
  EXPECT_EQ(place(clock, first, 1, 0.030), first + FRAME + 1440) << "the least delay so far";
  EXPECT_EQ(place(clock, first, 2, 0.0), first + 2 * FRAME) << "a prompt read: exact from here on";
  EXPECT_EQ(place(clock, first, 3, 0.050), first + 3 * FRAME);
}

TEST(SampleClock, FollowsASoundCardRunningSlowOrFastAgainstTheWallClock) {
  // Over ten minutes a card 100 ppm off drifts 60 ms from its nominal rate: the clock keeps
  // each sample within a few milliseconds of the wall-clock time it was taken at.
  for (const double ppm : {-100.0, 100.0}) {
    SCOPED_TRACE(ppm);
    const double true_rate = RATE * (1 + ppm * 1e-6);
    const double start = seconds_of(CYCLE_START_SAMPLE) + 0.3;
    SampleClock clock(RATE);
    long long worst = 0;
    for (long long i = 0; i * FRAME < static_cast<long long>(600 * true_rate); ++i) {
      const double read_at = start + static_cast<double>((i + 1) * FRAME) / true_rate + 0.002 * (i % 4);
      bool restarted = false;
      const long long placed = clock.place(FRAME, read_at, restarted);
      ASSERT_TRUE(i == 0 || !restarted) << "frame " << i;
      const long long taken_at = std::llround((start + static_cast<double>(i * FRAME) / true_rate) * RATE);
      worst = std::max(worst, std::llabs(placed - taken_at));
    }
    EXPECT_LT(worst, 0.004 * RATE) << "at most 4 ms off; the nominal rate alone is 60 ms off by the end";
  }
}

TEST(SampleClock, AStepOfMoreThanASecondRestartsTheClock) {
  struct Case {
    double step;
    bool restarts;
    const char* why;
  } cases[] = {
      {0.9, false, "a reader stalled for 0.9 s: the samples keep their places"},
      {1.5, true, "1.5 s of samples lost (or the wall clock stepped): placed by the read time"},
      {-1.5, true, "the wall clock stepped back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SampleClock clock(RATE);
    const long long first = CYCLE_START_SAMPLE;
    for (long long i = 0; i < 10; ++i) place(clock, first, i, 0.0);
    bool restarted = false;
    const double read_at = seconds_of(first + 11 * FRAME) + c.step;
    const long long placed = clock.place(FRAME, read_at, restarted);
    EXPECT_EQ(restarted, c.restarts);
    EXPECT_EQ(placed, c.restarts ? std::llround(read_at * RATE) - FRAME : first + 10 * FRAME);
  }
  SampleClock clock(RATE);
  place(clock, CYCLE_START_SAMPLE, 0, 0.0);
  clock.restart();
  bool restarted = false;
  EXPECT_EQ(clock.place(FRAME, seconds_of(CYCLE_START_SAMPLE + 5 * FRAME), restarted), CYCLE_START_SAMPLE + 4 * FRAME);
  EXPECT_TRUE(restarted) << "a new stream after a capture failure";
}

// A frame of `samples` samples numbered from `from` (each sample holds its number's low 16 bits).
std::string numbered(long long from, long long samples) {
  std::string bytes;
  for (long long k = 0; k < samples; ++k) {
    const auto v = static_cast<uint16_t>((from + k) & 0xffff);
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  return bytes;
}

// The sample at `offset` of a window.
uint16_t sample_at(const std::string& window, long long offset) {
  return static_cast<uint16_t>(static_cast<unsigned char>(window[offset * 2]) |
                               (static_cast<unsigned char>(window[offset * 2 + 1]) << 8));
}

TEST(CycleAssembler, FramesAreSplitAtTheBoundaryAndEverySampleSitsAtItsOffset) {
  const long long window = 15LL * RATE;
  const size_t minimum = static_cast<size_t>(13.5 * RATE * 2);
  CycleAssembler assembler(RATE, minimum);
  // The stream starts 0.3 s into the cycle; frames are numbered samples of the stream.
  const long long start = CYCLE_START_SAMPLE + 14400;
  std::vector<AudioCycle> finished;
  int skipped = 0;
  long long sent = 0;
  while (start + sent < CYCLE_START_SAMPLE + 2 * window + FRAME) {
    const double late = (sent / FRAME) % 10 == 0 ? 0.0 : 0.003;
    auto closed = assembler.add(numbered(sent, FRAME), seconds_of(start + sent + FRAME) + late);
    for (auto& cycle : closed.finished) finished.push_back(std::move(cycle));
    skipped += closed.skipped;
    sent += FRAME;
  }
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(skipped, 0);
  const long long first_index = CYCLE_START_SAMPLE / window;
  EXPECT_EQ(finished[0].cycle_index, first_index);
  EXPECT_EQ(finished[1].cycle_index, first_index + 1);
  for (const auto& cycle : finished) ASSERT_EQ(cycle.raw_audio.size(), static_cast<size_t>(window) * 2);

  // The partial first cycle: 0.3 s of silence, then the stream's samples at their offsets up
  // to the last one before the boundary.
  const std::string& partial = finished[0].raw_audio;
  EXPECT_EQ(partial.substr(0, 14400 * 2), std::string(14400 * 2, '\0'));
  EXPECT_EQ(sample_at(partial, 14400), 0);
  EXPECT_EQ(sample_at(partial, 14401), 1);
  EXPECT_EQ(sample_at(partial, window - 1), (window - 1 - 14400) & 0xffff);
  // The next cycle begins with the sample after it, although that sample's frame began in the
  // first cycle.
  const std::string& full = finished[1].raw_audio;
  ASSERT_NE((window - 14400) % FRAME, 0) << "the boundary falls inside a frame";
  for (const long long offset : {0LL, 1LL, 4095LL, 300000LL, window - 1}) {
    EXPECT_EQ(sample_at(full, offset), (window - 14400 + offset) & 0xffff) << offset;
  }
  EXPECT_EQ(assembler.open_cycle(), first_index + 2);
}

TEST(CycleAssembler, ThirteenAndAHalfSecondsOfCapturedAudioAreDecoded) {
  struct Case {
    long long missing_samples;
    bool decoded;
    const char* why;
  } cases[] = {
      {72000, true, "1.5 s missing: exactly 13.5 s captured"},
      {72001, false, "one sample less"},
      {0, true, "the whole cycle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const long long window = 15LL * RATE;
    CycleAssembler assembler(RATE, static_cast<size_t>(13.5 * RATE * 2));
    const long long start = CYCLE_START_SAMPLE + c.missing_samples;
    long long sent = 0;
    CycleAssembler::Closed closed;
    // Frames of any size: here 1000 samples, and the last one crosses into the next cycle.
    while (closed.finished.empty() && closed.skipped == 0) {
      closed = assembler.add(numbered(sent, 1000), seconds_of(start + sent + 1000));
      sent += 1000;
      ASSERT_LT(sent, window + 2000);
    }
    EXPECT_EQ(closed.finished.size(), c.decoded ? 1u : 0u);
    EXPECT_EQ(closed.skipped, c.decoded ? 0 : 1);
  }
}

TEST(CycleAssembler, AClockCorrectionMovesSamplesOnlyAtTheNextWindow) {
  // Reads 20 ms late until well into the second window, then a prompt one: the clock learns
  // that every sample was placed 960 samples late. Inside the window the samples stay
  // contiguous (a jump would break the phase of every signal across it); the correction
  // applies from the frame that reaches the next window.
  const long long window = 15LL * RATE;
  const long long late_samples = 960;
  CycleAssembler assembler(RATE, static_cast<size_t>(13.5 * RATE * 2));
  const long long start = CYCLE_START_SAMPLE;
  long long sent = 0;
  double late = 0.020;
  auto send = [&] {
    auto closed = assembler.add(numbered(sent, FRAME), seconds_of(start + sent + FRAME) + late);
    sent += FRAME;
    return closed;
  };
  while (sent < window + 20 * FRAME) send();
  const long long second = CYCLE_START_SAMPLE / window + 1;
  ASSERT_EQ(assembler.open_cycle(), second);
  const long long captured = assembler.captured_samples();
  late = 0.0;
  send();
  EXPECT_EQ(assembler.captured_samples(), captured + FRAME) << "the prompt frame follows the one before it";
  CycleAssembler::Closed closed;
  while (closed.finished.empty()) closed = send();
  ASSERT_EQ(closed.finished[0].cycle_index, second);
  const std::string& audio = closed.finished[0].raw_audio;
  for (long long offset = 0; offset < window - 2 * FRAME; ++offset) {
    ASSERT_EQ(sample_at(audio, offset), static_cast<uint16_t>((window + offset - late_samples) & 0xffff))
        << "offset " << offset;
  }
  EXPECT_EQ(sample_at(audio, window - 1), static_cast<uint16_t>((2 * window - 1) & 0xffff))
      << "the window's last frame is placed by the corrected clock";
  EXPECT_EQ(assembler.open_cycle(), second + 1);

  // The wall clock steps back by a minute: the open cycle is closed (too short) and the
  // earlier one opened.
  closed = assembler.add(numbered(0, FRAME), seconds_of(start + FRAME) - 60);
  EXPECT_EQ(closed.skipped, 1);
  EXPECT_EQ(assembler.open_cycle(), second - 5);
}

TEST(CycleAssembler, AFrameEndingOnTheBoundaryKeepsItsPlaceWhileACorrectionWaits) {
  // Frames whose size divides the window, so that one ends exactly on each boundary. The
  // stream is read 20 ms late from its start (the clock places every sample 960 samples late)
  // and begins 960 samples before a cycle, so the placed frames meet the boundaries. Well into
  // the second window the reads turn prompt: the correction waits for the next window. The
  // frame that ends on the second window's last sample still lies in that window and follows
  // the frame before it; the next frame, placed by the corrected clock, writes its first 960
  // samples over the window's tail and the rest into the third window.
  const long long window = 15LL * RATE;
  const long long late_samples = 960;
  struct Case {
    long long frame;
    bool correction;
    const char* why;
  } cases[] = {
      {4800, true, "100 ms frames, a correction waiting at the boundary"},
      {1000, true, "1000-sample frames, a correction waiting at the boundary"},
      {4800, false, "no correction: the windows meet without overlap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(window % c.frame, 0);
    CycleAssembler assembler(RATE, static_cast<size_t>(13.5 * RATE * 2));
    const long long stream_start = CYCLE_START_SAMPLE - late_samples;
    const long long per_window = window / c.frame;
    std::vector<AudioCycle> finished;
    for (long long i = 0; i <= 2 * per_window; ++i) {
      const bool prompt = c.correction && i > per_window + 20;
      const double read_at = seconds_of(stream_start + (i + 1) * c.frame) + (prompt ? 0.0 : 0.020);
      auto closed = assembler.add(numbered(i * c.frame, c.frame), read_at);
      EXPECT_EQ(closed.skipped, 0) << "frame " << i;
      for (auto& cycle : closed.finished) finished.push_back(std::move(cycle));
    }
    // The frame after the second window's last one has closed it.
    ASSERT_EQ(finished.size(), 2u);
    const long long second = CYCLE_START_SAMPLE / window + 1;
    ASSERT_EQ(finished[1].cycle_index, second);
    const std::string& audio = finished[1].raw_audio;
    const long long kept = c.correction ? window - late_samples : window;
    for (long long offset = 0; offset < kept; ++offset) {
      ASSERT_EQ(sample_at(audio, offset), static_cast<uint16_t>((per_window * c.frame + offset) & 0xffff))
          << "offset " << offset << ": the samples up to the boundary stay contiguous";
    }
    for (long long offset = kept; offset < window; ++offset) {
      ASSERT_EQ(sample_at(audio, offset), static_cast<uint16_t>((2 * per_window * c.frame + offset - kept) & 0xffff))
          << "offset " << offset << ": the next frame, placed by the corrected clock";
    }
    EXPECT_EQ(assembler.open_cycle(), second + 1);
    EXPECT_EQ(assembler.captured_samples(), c.frame - (window - kept))
        << "the rest of that frame opens the third window";
  }
}

}  // namespace
}  // namespace quillmere
