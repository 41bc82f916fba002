// A stand-in for ALSA's `arecord` that plays one 15-second FT8 cycle of audio aligned to the
// UTC cycle, in real time, over and over: the sample written for wall-clock time t is sample
// (t mod 15) * rate of the cycle file. Each chunk is written when its last sample's time has
// come, as a capture device would deliver it. Runs until terminated or the reader goes away.
//
//   DECODER_ARECORD_CYCLE_FILE  raw signed 16-bit little-endian mono audio of one cycle at the
//                               -r rate (shorter files are padded with silence)
//   DECODER_ARECORD_LOG         optional: append one line per start with the arguments
//   DECODER_ARECORD_START_AT    optional: wall-clock time (seconds since the Unix epoch) of the
//                               first sample; the program waits until then, so a capture can
//                               begin at a chosen point of a cycle (a time already past means
//                               the same point of the next cycle to come)
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long long CHUNK_SAMPLES = 1024;
constexpr int PERIOD_SECONDS = 15;

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int rate_from(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-r") == 0) return std::atoi(argv[i + 1]);
  }
  return 48000;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("DECODER_ARECORD_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      for (int i = 0; i < argc; ++i) std::fprintf(f, i ? " %s" : "%s", argv[i]);
      std::fputc('\n', f);
      std::fclose(f);
    }
  }
  const char* path = std::getenv("DECODER_ARECORD_CYCLE_FILE");
  if (!path) {
    std::fprintf(stderr, "DECODER_ARECORD_CYCLE_FILE is not set\n");
    return 2;
  }
  const int rate = rate_from(argc, argv);
  if (rate <= 0) return 2;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const long long cycle_samples = static_cast<long long>(rate) * PERIOD_SECONDS;
  bytes.resize(static_cast<size_t>(cycle_samples) * 2, '\0');

  double start = wall_seconds();
  if (const char* at = std::getenv("DECODER_ARECORD_START_AT")) {
    double chosen = std::atof(at);
    if (chosen <= start) chosen += std::ceil((start - chosen) / PERIOD_SECONDS) * PERIOD_SECONDS;
    if (chosen > start) {
      std::this_thread::sleep_for(std::chrono::duration<double>(chosen - start));
      start = chosen;
    }
  }
  // The steady clock's reading at `start`, so that sample k is written when its time has come
  // even if the wait above overslept.
  const auto steady_start = std::chrono::steady_clock::now() -
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(wall_seconds() - start));
  const long long first = static_cast<long long>(std::llround(std::fmod(start, PERIOD_SECONDS) * rate));
  std::vector<char> chunk(CHUNK_SAMPLES * 2);
  for (long long written = 0;; written += CHUNK_SAMPLES) {
    for (long long k = 0; k < CHUNK_SAMPLES; ++k) {
      const long long sample = (first + written + k) % cycle_samples;
      chunk[k * 2] = bytes[sample * 2];
      chunk[k * 2 + 1] = bytes[sample * 2 + 1];
    }
    const double due = static_cast<double>(written + CHUNK_SAMPLES) / rate;
    std::this_thread::sleep_until(steady_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(due)));
    size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, chunk.data() + done, chunk.size() - done);
      if (n <= 0) return 0;  // the reader went away
      done += static_cast<size_t>(n);
    }
  }
}
