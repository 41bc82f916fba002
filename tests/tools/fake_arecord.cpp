// A stand-in for ALSA's `arecord` in tests: writes raw S16_LE mono samples to standard
// output, chosen by environment variables. Tests link or copy it as `arecord` into a
// directory put first on PATH.
//
//   FAKE_ARECORD_LOG         append one line per start: "<pid>\t<argv[0]>\t<argv[1]>..."
//   FAKE_ARECORD_MODE        sine (default) | silence | exit | hang | file
//                              exit: writes nothing and exits at once (FAKE_ARECORD_EXIT_CODE, default 1)
//                              hang: writes nothing and waits to be killed
//                              file: plays the raw bytes of FAKE_ARECORD_FILE, then ends
//   FAKE_ARECORD_AMPLITUDE   sine peak in sample units (default 32768; samples clamp to int16)
//   FAKE_ARECORD_FREQUENCY   sine frequency in Hz (default 1500)
//   FAKE_ARECORD_FRAMES      end the stream after this many frames of 4096 samples
//   FAKE_ARECORD_TAIL_BYTES  bytes of zero written after the last frame (a short frame)
//   FAKE_ARECORD_REALTIME    1 (default): paced at the -r rate; 0: as fast as the pipe takes it
//   FAKE_ARECORD_IGNORE_TERM 1: SIGTERM is ignored
//   FAKE_ARECORD_LOOP        1: file mode starts over at the end of the file
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long long FRAME_SAMPLES = 4096;
constexpr long long CHUNK_SAMPLES = 1024;

std::string env_text(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

double env_real(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtod(value, nullptr) : fallback;
}

long long env_integer(const char* name, long long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoll(value, nullptr, 10) : fallback;
}

void write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(0);  // reader went away
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void log_start(int argc, char** argv) {
  const std::string path = env_text("FAKE_ARECORD_LOG", "");
  if (path.empty()) return;
  std::string line = std::to_string(::getpid());
  for (int i = 0; i < argc; ++i) line += std::string("\t") + argv[i];
  line += "\n";
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

int sample_rate_from(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-r") == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return 48000;
}

void append_sample(std::string& out, int16_t value) {
  const auto bits = static_cast<uint16_t>(value);
  out.push_back(static_cast<char>(bits & 0xff));
  out.push_back(static_cast<char>(bits >> 8));
}

}  // namespace

int main(int argc, char** argv) {
  log_start(argc, argv);
  if (env_text("FAKE_ARECORD_IGNORE_TERM", "0") == "1") ::signal(SIGTERM, SIG_IGN);

  const std::string mode = env_text("FAKE_ARECORD_MODE", "sine");
  if (mode == "exit") return static_cast<int>(env_integer("FAKE_ARECORD_EXIT_CODE", 1));
  if (mode == "hang") {
    while (true) ::pause();
  }

  const int rate = sample_rate_from(argc, argv);
  const bool realtime = env_text("FAKE_ARECORD_REALTIME", "1") != "0";
  const long long frames = env_integer("FAKE_ARECORD_FRAMES", -1);
  const long long total_samples = frames >= 0 ? frames * FRAME_SAMPLES : -1;
  const double amplitude = env_real("FAKE_ARECORD_AMPLITUDE", 32768.0);
  const double frequency = env_real("FAKE_ARECORD_FREQUENCY", 1500.0);
  const bool loop = env_text("FAKE_ARECORD_LOOP", "0") == "1";

  std::string file_bytes;
  if (mode == "file") {
    std::ifstream in(env_text("FAKE_ARECORD_FILE", ""), std::ios::binary);
    file_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (file_bytes.size() % 2) file_bytes.pop_back();
  }
  const long long file_samples = static_cast<long long>(file_bytes.size() / 2);

  const auto begin = std::chrono::steady_clock::now();
  long long written = 0;
  std::string chunk;
  while (total_samples < 0 || written < total_samples) {
    long long count = CHUNK_SAMPLES;
    if (total_samples >= 0) count = std::min(count, total_samples - written);
    chunk.clear();
    if (mode == "file") {
      if (file_samples == 0) break;
      long long position = loop ? written % file_samples : written;
      if (position >= file_samples) break;
      count = std::min(count, file_samples - position);
      chunk.assign(file_bytes, static_cast<size_t>(position) * 2, static_cast<size_t>(count) * 2);
    } else {
      for (long long i = 0; i < count; ++i) {
        double value = 0.0;
        if (mode == "sine") {
          const long long n = written + i;
          const double cycles = std::fmod(frequency * static_cast<double>(n), static_cast<double>(rate));
          value = std::round(amplitude * std::sin(2.0 * M_PI * cycles / rate));
        }
        append_sample(chunk, static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0)));
      }
    }
    if (realtime) {
      // Samples become available when they would have been recorded.
      const auto due = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(written + count) / rate));
      std::this_thread::sleep_until(due);
    }
    write_all(chunk.data(), chunk.size());
    written += count;
  }

  const long long tail = env_integer("FAKE_ARECORD_TAIL_BYTES", 0);
  if (tail > 0) {
    const std::string zeros(static_cast<size_t>(tail), '\0');
    write_all(zeros.data(), zeros.size());
  }
  return 0;
}
