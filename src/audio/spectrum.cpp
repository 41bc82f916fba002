#include "audio/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "json_text.hpp"

namespace quillmere {
namespace {

// (a.re*b.re - a.im*b.im) + (a.re*b.im + a.im*b.re)i, written out so that the fast and the
// plain transform perform the very same operations (std::complex may take other routes).
inline std::complex<double> multiply(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// e^(-2*pi*i/len) as cos/sin of the exact angle -2*pi/len.
inline std::complex<double> stage_rotation(size_t len) {
  const double angle = -2.0 * M_PI / static_cast<double>(len);
  return {std::cos(angle), std::sin(angle)};
}

inline int16_t sample_at(std::string_view raw, size_t index) {
  const auto lo = static_cast<uint8_t>(raw[2 * index]);
  const auto hi = static_cast<uint8_t>(raw[2 * index + 1]);
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

double level_dbfs(double value) {
  if (value == 0.0) return SILENT_DBFS;
  return round_to(20.0 * std::log10(value / 32768.0), 1);
}

}  // namespace

bool is_power_of_two(long long n) { return n > 0 && (n & (n - 1)) == 0; }

std::vector<double> hann_window(int size) {
  if (size < 2) throw std::invalid_argument("window size must be at least 2");
  std::vector<double> window(static_cast<size_t>(size));
  const double divisor = static_cast<double>(size - 1);
  for (int n = 0; n < size; ++n) {
    window[static_cast<size_t>(n)] = 0.5 - 0.5 * std::cos((2.0 * M_PI * n) / divisor);
  }
  return window;
}

void fft(std::vector<std::complex<double>>& values) {
  const size_t n = values.size();
  if (n == 0) return;
  if (!is_power_of_two(static_cast<long long>(n))) throw std::invalid_argument("transform length must be a power of two");

  size_t j = 0;
  for (size_t i = 1; i < n; ++i) {
    size_t bit = n >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j ^= bit;
    if (i < j) std::swap(values[i], values[j]);
  }

  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> rotation = stage_rotation(len);
    const size_t half = len / 2;
    for (size_t start = 0; start < n; start += len) {
      std::complex<double> twiddle(1.0, 0.0);
      for (size_t k = 0; k < half; ++k) {
        const std::complex<double> even = values[start + k];
        const std::complex<double> odd = multiply(values[start + k + half], twiddle);
        values[start + k] = {even.real() + odd.real(), even.imag() + odd.imag()};
        values[start + k + half] = {even.real() - odd.real(), even.imag() - odd.imag()};
        twiddle = multiply(twiddle, rotation);
      }
    }
  }
}

double bin_level_db(double re, double im, int fft_size) {
  const double scale = (2.0 / fft_size) / 32768.0;
  const double magnitude = std::hypot(re, im) * scale;
  return 20.0 * std::log10(std::max(magnitude, SPECTRUM_LEVEL_FLOOR));
}

std::vector<int> levels_to_bins(const std::vector<double>& levels) {
  std::vector<int> bins(SPECTRUM_BINS, 0);
  const long long count = static_cast<long long>(levels.size());
  if (count == 0) return bins;
  for (long long i = 0; i < SPECTRUM_BINS; ++i) {
    const long long start = i * count / SPECTRUM_BINS;
    const long long end = std::max(start + 1, (i + 1) * count / SPECTRUM_BINS);
    double level = levels[static_cast<size_t>(start)];
    for (long long k = start + 1; k < end; ++k) level = std::max(level, levels[static_cast<size_t>(k)]);
    const double normalised = std::clamp((level + 100.0) / 75.0, 0.0, 1.0);
    bins[static_cast<size_t>(i)] = static_cast<int>(round_even(normalised * 255.0));
  }
  return bins;
}

std::pair<int, int> passband_indices(int fft_size, int sample_rate) {
  const double low = static_cast<double>(SPECTRUM_LOW_HZ) * fft_size / sample_rate;
  const double high = static_cast<double>(SPECTRUM_HIGH_HZ) * fft_size / sample_rate;
  return {static_cast<int>(round_even(low)), static_cast<int>(round_even(high))};
}

FrameAnalyzer::FrameAnalyzer(int fft_size, int sample_rate) : size_(fft_size), rate_(sample_rate) {
  if (fft_size < 2 || !is_power_of_two(fft_size)) {
    throw InvalidValue("fft_size must be a power of two of at least 2");
  }
  if (sample_rate <= 0) throw InvalidValue("sample_rate must be positive");
  std::tie(low_index_, high_index_) = passband_indices(fft_size, sample_rate);
  if (high_index_ >= fft_size) throw InvalidValue("sample_rate is too low for the 100-3500 Hz passband");

  window_ = hann_window(fft_size);
  const size_t n = static_cast<size_t>(fft_size);

  reversed_.assign(n, 0);
  size_t j = 0;
  for (size_t i = 1; i < n; ++i) {
    size_t bit = n >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j ^= bit;
    reversed_[i] = static_cast<uint32_t>(j);
  }

  twiddle_re_.assign(n, 0.0);
  twiddle_im_.assign(n, 0.0);
  for (size_t half = 1; half < n; half <<= 1) {
    const std::complex<double> rotation = stage_rotation(2 * half);
    std::complex<double> twiddle(1.0, 0.0);
    for (size_t k = 0; k < half; ++k) {
      twiddle_re_[half - 1 + k] = twiddle.real();
      twiddle_im_[half - 1 + k] = twiddle.imag();
      twiddle = multiply(twiddle, rotation);
    }
  }

  samples_.assign(n, 0);
  re_.assign(n, 0.0);
  im_.assign(n, 0.0);
  levels_.assign(static_cast<size_t>(high_index_ - low_index_ + 1), 0.0);
}

void FrameAnalyzer::transform(const int16_t* samples) {
  const size_t n = static_cast<size_t>(size_);
  double* __restrict re = re_.data();
  double* __restrict im = im_.data();
  const double* window = window_.data();
  // Loading in bit-reversed order is the permutation step of the transform.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t from = reversed_[i];
    re[i] = static_cast<double>(samples[from]) * window[from];
    im[i] = 0.0;
  }
  for (size_t half = 1; half < n; half <<= 1) {
    const double* __restrict tr = twiddle_re_.data() + (half - 1);
    const double* __restrict ti = twiddle_im_.data() + (half - 1);
    const size_t len = 2 * half;
    for (size_t start = 0; start < n; start += len) {
      double* __restrict ar = re + start;
      double* __restrict ai = im + start;
      double* __restrict br = re + start + half;
      double* __restrict bi = im + start + half;
      for (size_t k = 0; k < half; ++k) {
        const double xr = br[k];
        const double xi = bi[k];
        const double odd_re = xr * tr[k] - xi * ti[k];
        const double odd_im = xr * ti[k] + xi * tr[k];
        const double even_re = ar[k];
        const double even_im = ai[k];
        ar[k] = even_re + odd_re;
        ai[k] = even_im + odd_im;
        br[k] = even_re - odd_re;
        bi[k] = even_im - odd_im;
      }
    }
  }
}

std::optional<FrameLevels> FrameAnalyzer::analyze(std::string_view raw) {
  const size_t n = static_cast<size_t>(size_);
  if (raw.size() != 2 * n) return std::nullopt;

  int peak = 0;
  double sum_squares = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const int16_t s = sample_at(raw, i);
    samples_[i] = s;
    peak = std::max(peak, std::abs(static_cast<int>(s)));
    const double value = static_cast<double>(s);
    sum_squares += value * value;
  }
  const double rms = std::sqrt(sum_squares / static_cast<double>(n));

  FrameLevels result;
  result.peak_dbfs = level_dbfs(static_cast<double>(peak));
  result.rms_dbfs = level_dbfs(rms);

  transform(samples_.data());
  for (int k = low_index_; k <= high_index_; ++k) {
    levels_[static_cast<size_t>(k - low_index_)] =
        bin_level_db(re_[static_cast<size_t>(k)], im_[static_cast<size_t>(k)], size_);
  }
  result.bins = levels_to_bins(levels_);
  return result;
}

Json to_json(const ClearFrequency& recommendation) {
  Json out = Json::object();
  out["audio_hz"] = recommendation.audio_hz;
  out["score"] = recommendation.score;
  out["occupied_width_hz"] = recommendation.occupied_width_hz;
  return out;
}

std::optional<ClearFrequency> find_clear_frequency(const std::vector<int>& bins, int low_hz, int high_hz,
                                                   int minimum_hz, int maximum_hz, int occupied_width_hz) {
  const long long count = static_cast<long long>(bins.size());
  if (count < 3 || high_hz <= low_hz) return std::nullopt;

  const double hz_per_bin = static_cast<double>(static_cast<long long>(high_hz) - low_hz) / static_cast<double>(count - 1);
  const long long window_bins =
      std::max<long long>(1, static_cast<long long>(std::ceil(occupied_width_hz / hz_per_bin)));
  const long long half_window = window_bins / 2;
  const long long first = std::max<long long>(
      half_window, static_cast<long long>(std::ceil((static_cast<long long>(minimum_hz) - low_hz) / hz_per_bin)));
  const long long last = std::min<long long>(
      count - half_window - 1,
      static_cast<long long>(std::floor((static_cast<long long>(maximum_hz) - low_hz) / hz_per_bin)));
  if (first > last) return std::nullopt;

  double best_score = std::numeric_limits<double>::infinity();
  long long best_centre = first;
  for (long long centre = first; centre <= last; ++centre) {
    const long long begin = centre - half_window;
    const long long end = std::min(count, begin + window_bins);
    long long sum = 0;
    int highest = bins[static_cast<size_t>(begin)];
    for (long long b = begin; b < end; ++b) {
      sum += bins[static_cast<size_t>(b)];
      highest = std::max(highest, bins[static_cast<size_t>(b)]);
    }
    const double mean = static_cast<double>(sum) / static_cast<double>(end - begin);
    const double score = mean * 0.55 + highest * 0.45;
    if (score < best_score) {
      best_score = score;
      best_centre = centre;
    }
  }

  const double audio = low_hz + static_cast<double>(best_centre) * hz_per_bin;
  ClearFrequency result;
  result.audio_hz = static_cast<int>(round_even(audio / 10.0) * 10);
  result.score = round_to(best_score, 1);
  result.occupied_width_hz = occupied_width_hz;
  return result;
}

}  // namespace quillmere
