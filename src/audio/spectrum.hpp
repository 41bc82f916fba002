// Spectrum analysis of receive audio and the clear-frequency finder.
//
// Owns: the analysis of one frame of signed 16-bit mono audio into peak/RMS levels and a
// 256-value waterfall row of the 100-3500 Hz passband; the radix-2 transform; the choice of
// a quiet audio offset from such a row.
//
// Threading: the free functions are pure and thread-safe. A FrameAnalyzer keeps scratch
// buffers, so one analyzer is used by one thread at a time (the capture thread).
//
// Numerics are fixed to the last bit: the symmetric Hann window, the transform with
// twiddles advanced by repeated multiplication, the level mapping and ties-to-even rounding
// give the same bins on every host.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.hpp"

namespace quillmere {

inline constexpr int SPECTRUM_LOW_HZ = 100;
inline constexpr int SPECTRUM_HIGH_HZ = 3500;
inline constexpr int SPECTRUM_BINS = 256;
inline constexpr int SPECTRUM_FFT_SIZE = 4096;  // samples per analysed frame
inline constexpr double SPECTRUM_LEVEL_FLOOR = 1e-12;
inline constexpr double SPECTRUM_MIN_DB = -100.0;  // shown as 0
inline constexpr double SPECTRUM_MAX_DB = -25.0;   // shown as 255
inline constexpr double SILENT_DBFS = -120.0;      // level of a frame without signal

// True for 1, 2, 4, 8, ...
bool is_power_of_two(long long n);

// Symmetric Hann window of `size` points: w[n] = 0.5 - 0.5*cos(2*pi*n / (size - 1)), so
// w[0] == w[size - 1] == 0. `size` must be at least 2.
std::vector<double> hann_window(int size);

// In-place forward discrete Fourier transform (negative exponent, no scaling): iterative
// radix-2 decimation in time; each stage's twiddle factor starts at 1 and is advanced by
// repeated multiplication with e^(-2*pi*i/len). Throws std::invalid_argument unless the
// length is a power of two (an empty sequence is left alone).
void fft(std::vector<std::complex<double>>& values);

// Decibel level of one transform value: 20*log10(max(|X| * (2/N)/32768, 1e-12)).
double bin_level_db(double re, double im, int fft_size);

// Reduces L levels (in frequency order) to 256 display values 0..255: output bin i takes
// the largest level of indices trunc(i*L/256) .. max(start + 1, trunc((i+1)*L/256)) - 1,
// mapped linearly from -100 dB (0) to -25 dB (255), clamped, rounded ties to even.
std::vector<int> levels_to_bins(const std::vector<double>& levels);

// First and last transform index of the passband: 100*N/rate and 3500*N/rate rounded to
// the nearest integer, ties to even (9 and 299 for N = 4096 at 48000 Hz).
std::pair<int, int> passband_indices(int fft_size, int sample_rate);

// The result of analysing one frame.
struct FrameLevels {
  double peak_dbfs = SILENT_DBFS;  // rounded to one decimal
  double rms_dbfs = SILENT_DBFS;   // rounded to one decimal
  std::vector<int> bins;           // 256 values 0..255
};

// Analyses frames of `fft_size` samples at `sample_rate`. The window, bit-reversal order
// and every stage's twiddle factors are computed once at construction; analysis then
// gives results bit-identical to windowing and transforming with fft() above.
class FrameAnalyzer {
 public:
  // Throws InvalidValue when fft_size is not a power of two of at least 2 or the sample
  // rate is not positive.
  FrameAnalyzer(int fft_size, int sample_rate);

  int fft_size() const { return size_; }
  int sample_rate() const { return rate_; }
  const std::vector<double>& window() const { return window_; }

  // `raw` holds signed 16-bit little-endian samples. Nothing when it does not hold exactly
  // fft_size samples (2*fft_size bytes).
  std::optional<FrameLevels> analyze(std::string_view raw);

  // The windowed transform of one frame of samples, left in re()/im() (for comparison
  // with other transforms). `samples` must hold fft_size values.
  void transform(const int16_t* samples);
  const std::vector<double>& re() const { return re_; }
  const std::vector<double>& im() const { return im_; }

 private:
  int size_;
  int rate_;
  int low_index_;
  int high_index_;
  std::vector<double> window_;
  std::vector<uint32_t> reversed_;     // reversed_[i]: the input index that lands at i
  std::vector<double> twiddle_re_;     // stage with half-length h occupies [h - 1, 2h - 1)
  std::vector<double> twiddle_im_;
  std::vector<int16_t> samples_;       // scratch
  std::vector<double> re_;             // scratch: the transform
  std::vector<double> im_;
  std::vector<double> levels_;         // scratch: passband levels
};

// A recommended quiet audio offset.
struct ClearFrequency {
  int audio_hz = 0;             // multiple of 10
  double score = 0.0;           // one decimal
  int occupied_width_hz = 120;  // the width asked for
};

// {"audio_hz", "score", "occupied_width_hz"}
Json to_json(const ClearFrequency& recommendation);

// Chooses the centre of the quietest window of `occupied_width_hz` inside minimum_hz ..
// maximum_hz, `bins` spanning low_hz (first bin) to high_hz (last bin). The score of a
// window is 0.55*mean + 0.45*max; the lowest centre wins a tie. Nothing when there are
// fewer than 3 bins, high_hz <= low_hz, or no centre fits.
std::optional<ClearFrequency> find_clear_frequency(const std::vector<int>& bins, int low_hz, int high_hz,
                                                   int minimum_hz = 300, int maximum_hz = 3000,
                                                   int occupied_width_hz = 120);

}  // namespace quillmere
