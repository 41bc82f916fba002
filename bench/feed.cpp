// Cost of Ft8DecoderService::feed per 4096-sample frame, the once-per-cycle hand-over of the
// finished cycle included, compared in the same run with the bare work it cannot avoid: appending
// the frame to a buffer and moving a full cycle out once per cycle (no lock, no queue).
// Goal: far below 1% of the 85.3 ms frame period.
//
// The service is not started, so every finished cycle goes through the queue's drop-oldest
// path and the dropped cycle's memory is freed inside feed: the dearer case.
//
//   bench_feed [cycles]     (default 300)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "decoder/decoder_service.hpp"

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t FRAME_BYTES = 8192;
constexpr double FRAME_SECONDS = 4096.0 / 48000.0;
constexpr long long FIRST_CYCLE = 1717243215;

struct Figures {
  double mean_us, median_us, p99_us, max_us, closing_mean_us;
};

Figures summarize(std::vector<double> all, const std::vector<double>& closing) {
  Figures f{};
  f.mean_us = std::accumulate(all.begin(), all.end(), 0.0) / all.size() * 1e6;
  f.closing_mean_us = closing.empty() ? 0 : std::accumulate(closing.begin(), closing.end(), 0.0) / closing.size() * 1e6;
  std::sort(all.begin(), all.end());
  f.median_us = all[all.size() / 2] * 1e6;
  f.p99_us = all[all.size() * 99 / 100] * 1e6;
  f.max_us = all.back() * 1e6;
  return f;
}

void print(const char* name, const Figures& f) {
  const double period_us = FRAME_SECONDS * 1e6;
  std::printf("  %-30s mean %7.2f us (%.4f%% of the frame period)  median %6.2f  p99 %7.2f  max %8.2f  "
              "cycle-closing frames mean %7.2f us\n",
              name, f.mean_us, f.mean_us / period_us * 100, f.median_us, f.p99_us, f.max_us, f.closing_mean_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(2, std::atoi(argv[1])) : 300;
  std::string frame(FRAME_BYTES, '\0');
  for (size_t i = 0; i < FRAME_BYTES; ++i) frame[i] = static_cast<char>(i * 7);

  // Frame times: 176 frames per cycle, so every 176th frame closes a cycle.
  std::vector<double> times;
  for (int c = 0; c < cycles; ++c) {
    for (int i = 0; i < 176; ++i) times.push_back(static_cast<double>(FIRST_CYCLE + 15 * c) + (i + 1) * FRAME_SECONDS);
  }

  Ft8DecoderService service(std::filesystem::temp_directory_path() / "quillmere-bench-feed-unused");
  std::vector<double> service_all, service_closing;
  service_all.reserve(times.size());
  for (size_t k = 0; k < times.size(); ++k) {
    const auto t0 = Clock::now();
    service.feed(frame, times[k]);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    service_all.push_back(dt);
    if (k % 176 == 0 && k > 0) service_closing.push_back(dt);
  }

  // Peer: the same appends into a reserved buffer, and a full cycle moved out (and the one
  // before freed) at each boundary.
  std::vector<double> bare_all, bare_closing;
  bare_all.reserve(times.size());
  std::string buffer;
  buffer.reserve(48000 * 2 * 15 + FRAME_BYTES);
  std::vector<std::string> waiting;
  for (size_t k = 0; k < times.size(); ++k) {
    const auto t0 = Clock::now();
    if (k % 176 == 0 && k > 0) {
      waiting.push_back(std::move(buffer));
      if (waiting.size() > 2) waiting.erase(waiting.begin());
      buffer = std::string();
      buffer.reserve(48000 * 2 * 15 + FRAME_BYTES);
    }
    buffer.append(frame);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    bare_all.push_back(dt);
    if (k % 176 == 0 && k > 0) bare_closing.push_back(dt);
  }

  std::printf("feed cost per 8192-byte frame over %d cycles (%zu frames); frame period %.1f ms\n", cycles, times.size(),
              FRAME_SECONDS * 1e3);
  print("Ft8DecoderService::feed", summarize(service_all, service_closing));
  print("bare append + move (peer)", summarize(bare_all, bare_closing));
  const Json status = service.snapshot(1)["status"];
  std::printf("  cycles dropped by the unstarted service: %lld (of %d finished)\n",
              status["cycles_dropped"].get<long long>(), cycles - 1);
  return 0;
}
