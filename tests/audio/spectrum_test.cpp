#include "audio/spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

namespace quillmere {
namespace {

constexpr int N = 4096;
constexpr int RATE = 48000;

// Little-endian bytes of 16-bit samples.
std::string frame_bytes(const std::vector<int16_t>& samples) {
  std::string raw;
  for (int16_t s : samples) {
    const auto bits = static_cast<uint16_t>(s);
    raw.push_back(static_cast<char>(bits & 0xff));
    raw.push_back(static_cast<char>(bits >> 8));
  }
  return raw;
}

std::vector<int16_t> sine(double frequency, double amplitude, int count = N) {
  std::vector<int16_t> samples(static_cast<size_t>(count));
  for (int n = 0; n < count; ++n) {
    const double value = std::round(amplitude * std::sin(2.0 * M_PI * frequency * n / RATE));
    samples[static_cast<size_t>(n)] = static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
  }
  return samples;
}

TEST(HannWindow, IsSymmetricWithZeroEnds) {
  // The symmetric form divides by N - 1: both ends are exactly 0 and w[n] == w[N-1-n].
  for (int size : {2, 8, 4096}) {
    SCOPED_TRACE(size);
    const auto w = hann_window(size);
    ASSERT_EQ(w.size(), static_cast<size_t>(size));
    EXPECT_EQ(w.front(), 0.0);
    EXPECT_EQ(w.back(), 0.0);
    for (int n = 0; n < size; ++n) EXPECT_NEAR(w[n], w[size - 1 - n], 1e-15);
  }
  const auto w = hann_window(8);
  EXPECT_DOUBLE_EQ(w[1], 0.5 - 0.5 * std::cos(2.0 * M_PI / 7.0));
}

TEST(Transform, MatchesDirectFourierSum) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> value(-1000.0, 1000.0);
  for (size_t size : {1u, 2u, 4u, 8u, 64u, 512u}) {
    SCOPED_TRACE(size);
    std::vector<std::complex<double>> input(size);
    for (auto& x : input) x = {value(random), value(random)};
    auto output = input;
    fft(output);
    for (size_t k = 0; k < size; ++k) {
      std::complex<double> expected = 0.0;
      for (size_t n = 0; n < size; ++n) {
        expected += input[n] * std::polar(1.0, -2.0 * M_PI * double(k * n % size) / double(size));
      }
      EXPECT_NEAR(output[k].real(), expected.real(), 1e-7 * size) << "k=" << k;
      EXPECT_NEAR(output[k].imag(), expected.imag(), 1e-7 * size) << "k=" << k;
    }
  }
}

TEST(Transform, RefusesLengthsThatAreNotPowersOfTwo) {
  for (size_t size : {3u, 6u, 4095u}) {
    std::vector<std::complex<double>> values(size);
    EXPECT_THROW(fft(values), std::invalid_argument) << size;
  }
  std::vector<std::complex<double>> empty;
  EXPECT_NO_THROW(fft(empty));
}

TEST(FrameAnalyzer, PrecomputedTransformIsBitIdenticalToPlainTransform) {
  // The analyzer keeps each stage's twiddles from the same chain of multiplications; any
  // change in operation order would show up as a differing bit here.
  std::mt19937 random(11);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (int size : {16, N}) {
    SCOPED_TRACE(size);
    FrameAnalyzer analyzer(size, RATE);
    std::vector<int16_t> samples(static_cast<size_t>(size));
    for (auto& s : samples) s = static_cast<int16_t>(sample(random));
    analyzer.transform(samples.data());

    const auto window = hann_window(size);
    std::vector<std::complex<double>> plain(static_cast<size_t>(size));
    for (int n = 0; n < size; ++n) plain[n] = {samples[n] * window[n], 0.0};
    fft(plain);
    int differing = 0;
    for (int k = 0; k < size; ++k) {
      if (std::memcmp(&plain[k], &analyzer.re()[k], sizeof(double)) != 0 &&
          !(plain[k].real() == 0.0 && analyzer.re()[k] == 0.0)) {
        ++differing;
      }
      if (std::memcmp(reinterpret_cast<const double*>(&plain[k]) + 1, &analyzer.im()[k], sizeof(double)) != 0 &&
          !(plain[k].imag() == 0.0 && analyzer.im()[k] == 0.0)) {
        ++differing;
      }
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST(FrameAnalyzer, PassbandIndicesRoundToNearest) {
  EXPECT_EQ(passband_indices(4096, 48000), std::make_pair(9, 299));  // 8.53 and 298.67
  EXPECT_EQ(passband_indices(2048, 48000), std::make_pair(4, 149));  // 4.27 and 149.33
  EXPECT_EQ(passband_indices(4096, 8192), std::make_pair(50, 1750)); // exact
}

TEST(FrameAnalyzer, RefusesSizesTheTransformCannotTake) {
  struct Case {
    int size;
    int rate;
    const char* why;
  } cases[] = {
      {4095, 48000, "not a power of two"},
      {1, 48000, "a one-point window has no N - 1 divisor"},
      {0, 48000, "empty frame"},
      {4096, 0, "no sample rate"},
      {4096, 3000, "3500 Hz lies above the Nyquist frequency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(FrameAnalyzer(c.size, c.rate), InvalidValue);
  }
}

TEST(LevelsToBins, EveryLevelFeedsExactlyOneBin) {
  // 291 levels onto 256 bins: light one level at a time and see which bin shows it.
  constexpr int L = 291;
  std::vector<int> owner(L, -1);
  std::vector<int> levels_per_bin(SPECTRUM_BINS, 0);
  for (int j = 0; j < L; ++j) {
    std::vector<double> levels(L, -100.0);
    levels[j] = -25.0;
    const auto bins = levels_to_bins(levels);
    ASSERT_EQ(bins.size(), 256u);
    int lit = 0;
    for (int i = 0; i < SPECTRUM_BINS; ++i) {
      if (bins[i] == 255) {
        ++lit;
        owner[j] = i;
      } else {
        EXPECT_EQ(bins[i], 0);
      }
    }
    ASSERT_EQ(lit, 1) << "level " << j;
    ++levels_per_bin[owner[j]];
  }
  EXPECT_EQ(owner[0], 0);
  EXPECT_EQ(owner[1], 1);
  EXPECT_EQ(owner[7], 7);
  EXPECT_EQ(owner[8], 7);
  EXPECT_EQ(owner[289], 255);
  EXPECT_EQ(owner[290], 255);
  EXPECT_EQ(std::count(levels_per_bin.begin(), levels_per_bin.end(), 2), 35);
  EXPECT_EQ(std::count(levels_per_bin.begin(), levels_per_bin.end(), 1), 221);
}

TEST(LevelsToBins, TakesTheLouderOfTwoLevels) {
  std::vector<double> levels(291, -100.0);
  levels[7] = -70.0;
  levels[8] = -40.0;
  EXPECT_EQ(levels_to_bins(levels)[7], 204);  // (60/75)*255
  levels[7] = -40.0;
  levels[8] = -70.0;
  EXPECT_EQ(levels_to_bins(levels)[7], 204);
}

TEST(LevelsToBins, MapsDecibelsOntoDisplayRange) {
  struct Case {
    double level;
    int value;
    const char* why;
  } cases[] = {
      {-240.0, 0, "floor of the level"},
      {-100.0, 0, "bottom of the display range"},
      {-99.9, 0, "0.34 rounds down"},
      {-62.5, 128, "127.5 rounds to the even 128"},
      {-25.0, 255, "top of the display range"},
      {0.0, 255, "clamped above -25 dB"},
      {-40.0, 204, "inside the range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto bins = levels_to_bins(std::vector<double>(291, c.level));
    EXPECT_EQ(bins[0], c.value);
    EXPECT_EQ(bins[255], c.value);
  }
}

TEST(BinLevel, FloorsSilenceAtMinus240) {
  EXPECT_EQ(bin_level_db(0.0, 0.0, N), -240.0);
  // A full-scale cosine through a rectangular window peaks at N/2*32768: 0 dB.
  EXPECT_NEAR(bin_level_db(32768.0 * N / 2, 0.0, N), 0.0, 1e-12);
  EXPECT_NEAR(bin_level_db(0.0, -32768.0 * N / 2 / 10, N), -20.0, 1e-12);
}

TEST(FrameAnalysis, AllZeroFrameIsSilent) {
  FrameAnalyzer analyzer(N, RATE);
  const auto result = analyzer.analyze(std::string(2 * N, '\0'));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->peak_dbfs, -120.0);
  EXPECT_EQ(result->rms_dbfs, -120.0);
  EXPECT_EQ(result->bins, std::vector<int>(256, 0));
}

TEST(FrameAnalysis, LoneMostNegativeSampleIsFullScale) {
  // -32768 must count as 32768 (a 16-bit abs would overflow) and be read little-endian.
  std::vector<int16_t> samples(N, 0);
  samples[1000] = -32768;
  FrameAnalyzer analyzer(N, RATE);
  const auto result = analyzer.analyze(frame_bytes(samples));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->peak_dbfs, 0.0);
  EXPECT_FALSE(std::signbit(result->peak_dbfs));
  EXPECT_EQ(result->rms_dbfs, -36.1);
}

TEST(FrameAnalysis, FramesOfTheWrongLengthAreRefused) {
  FrameAnalyzer analyzer(N, RATE);
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{2 * N - 2}, size_t{2 * N - 1}, size_t{2 * N + 1}, size_t{2 * N + 2}}) {
    EXPECT_FALSE(analyzer.analyze(std::string(bytes, '\x10'))) << bytes;
  }
}

TEST(FrameAnalysis, ToneLevelsAndPlacement) {
  // 1500 Hz is transform index 128, level 119, output bin 105; 1000 Hz lies nearest index
  // 85, level 76, output bin 67.
  struct Case {
    double frequency;
    double amplitude;
    double peak;
    double rms;
    int bin;
    const char* why;
  } cases[] = {
      {1500.0, 32768.0, 0.0, -3.0, 105, "full scale: the negative half reaches -32768"},
      {1000.0, 3277.0, -20.0, -23.0, 67, "-20 dBFS tone"},
      {1500.0, 328.0, -40.0, -43.0, 105, "-40 dBFS tone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FrameAnalyzer analyzer(N, RATE);
    const auto result = analyzer.analyze(frame_bytes(sine(c.frequency, c.amplitude)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->peak_dbfs, c.peak);
    EXPECT_EQ(result->rms_dbfs, c.rms);
    const auto& bins = result->bins;
    const int loudest = static_cast<int>(std::max_element(bins.begin(), bins.end()) - bins.begin());
    EXPECT_EQ(bins[c.bin], bins[loudest]);
    if (c.amplitude < 32768.0) {
      EXPECT_EQ(loudest, c.bin);
    }
    // Far from the tone the Hann window leaves nothing visible.
    EXPECT_EQ(bins[c.bin + 40], 0);
    EXPECT_EQ(bins[c.bin - 40], 0);
  }
}

TEST(ClearFrequency, Recommendations) {
  std::vector<int> step(256, 100);
  for (int i = 40; i < 60; ++i) step[i] = 10;
  std::vector<int> two_holes(256, 100);
  for (int i = 80; i < 89; ++i) two_holes[i] = 0;   // centre 84
  for (int i = 150; i < 159; ++i) two_holes[i] = 0; // centre 154, same score

  struct Case {
    std::vector<int> bins;
    int low, high, minimum, maximum, width;
    std::optional<int> audio_hz;
    double score;
    const char* why;
  } cases[] = {
      {std::vector<int>(256, 0), 100, 3500, 300, 3000, 120, 300, 0.0, "all quiet: the lowest centre wins the tie"},
      {step, 100, 3500, 300, 3000, 120, 690, 10.0, "centre 44 = 686.67 Hz, rounded to 690"},
      {two_holes, 100, 3500, 300, 3000, 120, 1220, 0.0, "two equal holes: the lower one (84 = 1220 Hz)"},
      {std::vector<int>(256, 255), 100, 3500, 300, 3000, 120, 300, 255.0, "all loud"},
      {{0, 0, 0}, 100, 3500, 300, 3000, 120, 1800, 0.0, "three bins: one-bin window at centre 1"},
      {{5, 5}, 100, 3500, 300, 3000, 120, std::nullopt, 0, "two bins"},
      {{}, 100, 3500, 300, 3000, 120, std::nullopt, 0, "no bins"},
      {std::vector<int>(256, 0), 3500, 3500, 300, 3000, 120, std::nullopt, 0, "empty passband"},
      {std::vector<int>(256, 0), 3500, 100, 300, 3000, 120, std::nullopt, 0, "reversed passband"},
      {std::vector<int>(256, 0), 100, 3500, 3000, 300, 120, std::nullopt, 0, "no centre between the limits"},
      {std::vector<int>(256, 0), 100, 3500, 300, 3000, 200, 300, 0.0, "wider window, width echoed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto result = find_clear_frequency(c.bins, c.low, c.high, c.minimum, c.maximum, c.width);
    ASSERT_EQ(result.has_value(), c.audio_hz.has_value());
    if (!result) continue;
    EXPECT_EQ(result->audio_hz, *c.audio_hz);
    EXPECT_EQ(result->score, c.score);
    EXPECT_EQ(result->occupied_width_hz, c.width);
  }
}

TEST(ClearFrequency, ScoreWeighsMeanAndPeakAndRoundsToOneDecimal) {
  // Eight 0s and one 100 (bins 100..108, centre 104 = 1486.67 Hz): 11.11 * 0.55 + 100 * 0.45
  // = 51.1. Every other window holds a 200.
  std::vector<int> bins(256, 200);
  for (int i = 100; i < 108; ++i) bins[i] = 0;
  bins[108] = 100;
  const auto result = find_clear_frequency(bins, 100, 3500);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->score, 51.1);
  EXPECT_EQ(result->audio_hz, 1490);
  EXPECT_EQ(to_json(*result).dump(), R"({"audio_hz":1490,"score":51.1,"occupied_width_hz":120})");
}

}  // namespace
}  // namespace quillmere
