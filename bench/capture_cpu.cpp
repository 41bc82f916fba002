// CPU used by the capture thread while a stand-in arecord streams in real time.
//
// Runs AudioSpectrumService on the stand-in `arecord` (<build>/test-tools/fake_arecord,
// built with the tests) streaming a tone at 48000 Hz for 60 seconds (or argv[1] seconds).
// Peer, in the same run: a bare reader thread that reads an identical real-time stream from
// a second stand-in into a buffer and does nothing else. Both threads' CPU time comes from
// /proc/self/task/<tid>/stat. The goal is below 1% of one core for the capture thread.
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "audio/audio_service.hpp"
#include "process.hpp"

using namespace quillmere;
namespace fs = std::filesystem;

namespace {

// utime + stime of one thread of this process, in seconds.
double thread_cpu_seconds(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long find_thread(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  long found = -1;
  while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) found = std::atol(entry->d_name);
  }
  if (tasks) closedir(tasks);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const double duration = argc > 1 ? std::atof(argv[1]) : 60.0;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path fake = self.parent_path() / "test-tools" / "fake_arecord";
  if (!fs::exists(fake)) {
    std::printf("%s is missing: build the tests' stand-in programs first (target fake_arecord)\n", fake.c_str());
    return 1;
  }
  const fs::path bin = fs::temp_directory_path() / ("quillmere-bench-" + std::to_string(getpid()));
  fs::create_directories(bin);
  fs::create_symlink(fake, bin / "arecord");
  const char* path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  setenv("FAKE_ARECORD_FREQUENCY", "1234", 1);
  setenv("FAKE_ARECORD_AMPLITUDE", "3000", 1);
  setenv("FAKE_ARECORD_REALTIME", "1", 1);

  std::atomic<long> frames{0};
  AudioSpectrumService service("plughw:CARD=BENCH,DEV=0", 48000, 4096,
                               [&frames](const std::string&, double) { frames.fetch_add(1); });

  // The peer: a thread that only reads the same kind of stream.
  std::atomic<bool> stop_reader{false};
  std::atomic<long> reader_tid{-1};
  std::atomic<long long> reader_bytes{0};
  std::thread reader([&] {
    reader_tid = static_cast<long>(syscall(SYS_gettid));
    Child child = Child::spawn({{"arecord", "-q", "-D", "peer", "-t", "raw", "-f", "S16_LE", "-r", "48000", "-c", "1"}});
    std::string buffer(8192, '\0');
    while (!stop_reader) {
      pollfd waiting{child.output_fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const size_t n = child.read_some(buffer.data(), buffer.size());
      if (n == 0) break;
      reader_bytes += static_cast<long long>(n);
    }
    child.terminate();
    child.wait_for(2.0);
  });

  service.start();
  long capture_tid = -1;
  for (int i = 0; i < 100 && capture_tid < 0; ++i) {
    capture_tid = find_thread(AudioSpectrumService::THREAD_NAME);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (reader_tid < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (capture_tid < 0) {
    std::printf("capture thread not found\n");
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
  const double capture_before = thread_cpu_seconds(capture_tid);
  const double reader_before = thread_cpu_seconds(reader_tid);
  const long frames_before = frames;
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double capture_cpu = thread_cpu_seconds(capture_tid) - capture_before;
  const double reader_cpu = thread_cpu_seconds(reader_tid) - reader_before;
  const long frames_seen = frames - frames_before;
  const Json state = to_json(service.snapshot());

  service.stop();
  stop_reader = true;
  reader.join();
  fs::remove_all(bin);

  std::printf("capture CPU, stand-in arecord streaming 48000 Hz S16_LE mono in real time for %.1f s\n", wall);
  std::printf("  frames delivered: %ld (%.2f/s, real time is 11.72/s), spectra: sequence %s, connected %s\n",
              frames_seen, frames_seen / wall, state["sequence"].dump().c_str(), state["connected"].dump().c_str());
  std::printf("  capture thread \"%s\" (read, callback, analysis of every 2nd frame): %.3f s CPU = %.3f%% of one core\n",
              AudioSpectrumService::THREAD_NAME, capture_cpu, 100.0 * capture_cpu / wall);
  std::printf("  peer: bare reader thread on the same kind of stream:                 %.3f s CPU = %.3f%% of one core\n",
              reader_cpu, 100.0 * reader_cpu / wall);
  std::printf("  goal: capture thread below 1%% of one core -> %s\n", 100.0 * capture_cpu / wall < 1.0 ? "met" : "NOT met");
  return 0;
}
