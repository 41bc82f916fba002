// Frame analysis of one 4096-sample frame against the same 256 bins computed through FFTW.
//
// Ours: FrameAnalyzer::analyze (sample decoding, peak/RMS, Hann window, radix-2 transform,
// passband levels, 291-to-256 mapping), and the service's whole process_frame_ (the same
// plus the record update under its lock). Peer: the same steps with the transform done by
// FFTW's complex transform of the same length, planned once with FFTW_MEASURE. FFTW is
// loaded at run time (libfftw3.so.3 of libfftw3-double3) so that no build flag is needed.
// Prints microseconds per frame (median of batches) and the ratio; the goal is within 4x.
#include <dlfcn.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_service.hpp"
#include "audio/spectrum.hpp"
#include "json_text.hpp"

using namespace quillmere;

namespace {

constexpr int N = 4096;
constexpr int RATE = 48000;

struct Fftw {
  void* library = nullptr;
  fftw_plan (*plan_dft_1d)(int, fftw_complex*, fftw_complex*, int, unsigned) = nullptr;
  void (*execute)(const fftw_plan) = nullptr;
  void* (*malloc_)(size_t) = nullptr;
  void (*free_)(void*) = nullptr;
  void (*destroy_plan)(fftw_plan) = nullptr;

  bool load() {
    library = dlopen("libfftw3.so.3", RTLD_NOW);
    if (!library) return false;
    plan_dft_1d = reinterpret_cast<decltype(plan_dft_1d)>(dlsym(library, "fftw_plan_dft_1d"));
    execute = reinterpret_cast<decltype(execute)>(dlsym(library, "fftw_execute"));
    malloc_ = reinterpret_cast<decltype(malloc_)>(dlsym(library, "fftw_malloc"));
    free_ = reinterpret_cast<decltype(free_)>(dlsym(library, "fftw_free"));
    destroy_plan = reinterpret_cast<decltype(destroy_plan)>(dlsym(library, "fftw_destroy_plan"));
    return plan_dft_1d && execute && malloc_ && free_ && destroy_plan;
  }
};

// The same analysis with FFTW doing the transform.
class FftwAnalysis {
 public:
  explicit FftwAnalysis(Fftw& fftw) : fftw_(fftw), window_(hann_window(N)) {
    in_ = static_cast<fftw_complex*>(fftw_.malloc_(sizeof(fftw_complex) * N));
    out_ = static_cast<fftw_complex*>(fftw_.malloc_(sizeof(fftw_complex) * N));
    plan_ = fftw_.plan_dft_1d(N, in_, out_, FFTW_FORWARD, FFTW_MEASURE);
    std::tie(low_, high_) = passband_indices(N, RATE);
    levels_.resize(static_cast<size_t>(high_ - low_ + 1));
  }
  ~FftwAnalysis() {
    fftw_.destroy_plan(plan_);
    fftw_.free_(in_);
    fftw_.free_(out_);
  }

  FrameLevels analyze(const std::string& raw) {
    int peak = 0;
    double sum_squares = 0.0;
    for (int i = 0; i < N; ++i) {
      const auto s = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                                               (static_cast<uint8_t>(raw[2 * i + 1]) << 8)));
      peak = std::max(peak, std::abs(static_cast<int>(s)));
      sum_squares += static_cast<double>(s) * s;
      in_[i][0] = s * window_[i];
      in_[i][1] = 0.0;
    }
    FrameLevels result;
    result.peak_dbfs = peak ? round_to(20.0 * std::log10(peak / 32768.0), 1) : -120.0;
    const double rms = std::sqrt(sum_squares / N);
    result.rms_dbfs = rms ? round_to(20.0 * std::log10(rms / 32768.0), 1) : -120.0;
    fftw_.execute(plan_);
    for (int k = low_; k <= high_; ++k) levels_[k - low_] = bin_level_db(out_[k][0], out_[k][1], N);
    result.bins = levels_to_bins(levels_);
    return result;
  }

  void transform_only() { fftw_.execute(plan_); }

 private:
  Fftw& fftw_;
  std::vector<double> window_;
  fftw_complex* in_;
  fftw_complex* out_;
  fftw_plan plan_;
  int low_ = 0, high_ = 0;
  std::vector<double> levels_;
};

// Median over batches of the time per call, in microseconds.
double measure(const std::function<void()>& work, int batches = 15, double batch_seconds = 0.1) {
  using Clock = std::chrono::steady_clock;
  int per_batch = 1;
  for (;;) {  // size the batch to about batch_seconds
    const auto start = Clock::now();
    for (int i = 0; i < per_batch; ++i) work();
    if (std::chrono::duration<double>(Clock::now() - start).count() > batch_seconds / 4) break;
    per_batch *= 2;
  }
  per_batch *= 4;
  std::vector<double> results;
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < per_batch; ++i) work();
    results.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / per_batch);
  }
  std::sort(results.begin(), results.end());
  return results[results.size() / 2];
}

volatile int sink = 0;

}  // namespace

int main() {
  // A realistic frame: two FT8-like tones in noise at about -30 dBFS.
  std::mt19937 random(42);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::string raw;
  for (int n = 0; n < N; ++n) {
    const double value = 1000.0 * std::sin(2 * M_PI * 1234.0 * n / RATE) + 700.0 * std::sin(2 * M_PI * 2210.0 * n / RATE) +
                         noise(random);
    const auto bits = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(std::round(value), -32768.0, 32767.0)));
    raw.push_back(static_cast<char>(bits & 0xff));
    raw.push_back(static_cast<char>(bits >> 8));
  }
  std::vector<int16_t> samples(N);
  for (int n = 0; n < N; ++n) samples[n] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * n]) | (static_cast<uint8_t>(raw[2 * n + 1]) << 8));

  Fftw fftw;
  if (!fftw.load()) {
    std::printf("FFTW (libfftw3.so.3) could not be loaded: %s\n", dlerror());
    return 1;
  }
  FftwAnalysis peer(fftw);
  FrameAnalyzer ours(N, RATE);
  AudioSpectrumService service("plughw:CARD=BENCH,DEV=0", RATE, N);

  const FrameLevels a = *ours.analyze(raw);
  const FrameLevels b = peer.analyze(raw);
  int differing = 0;
  for (int i = 0; i < SPECTRUM_BINS; ++i) differing += a.bins[i] != b.bins[i];
  std::printf("frame analysis, N=%d at %d Hz (256 bins of 100-3500 Hz)\n", N, RATE);
  std::printf("  result check: peak %.1f/%.1f dBFS, rms %.1f/%.1f dBFS, bins differing from FFTW's: %d of 256\n",
              a.peak_dbfs, b.peak_dbfs, a.rms_dbfs, b.rms_dbfs, differing);

  const double ours_full = measure([&] { sink += ours.analyze(raw)->bins[0]; });
  const double peer_full = measure([&] { sink += peer.analyze(raw).bins[0]; });
  const double service_full = measure([&] { service.process_frame_(raw); });
  const double ours_transform = measure([&] { ours.transform(samples.data()); sink += static_cast<int>(ours.re()[1]); });
  const double peer_transform = measure([&] { peer.transform_only(); });

  std::printf("  whole analysis   ours (FrameAnalyzer)          %8.2f us/frame\n", ours_full);
  std::printf("  whole analysis   peer (FFTW, FFTW_MEASURE)     %8.2f us/frame\n", peer_full);
  std::printf("  whole analysis   ours, service process_frame_  %8.2f us/frame\n", service_full);
  std::printf("  transform only   ours                          %8.2f us\n", ours_transform);
  std::printf("  transform only   FFTW                          %8.2f us\n", peer_transform);
  std::printf("  ratio ours/FFTW: whole analysis %.2fx, transform only %.2fx (goal: whole analysis within 4x) -> %s\n",
              ours_full / peer_full, ours_transform / peer_transform, ours_full / peer_full <= 4.0 ? "met" : "NOT met");
  std::printf("  at 5.9 analysed frames a second: %.3f%% of one core\n", ours_full * 5.86 / 1e4);
  return 0;
}
