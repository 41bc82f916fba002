// Latency of requests that never touch the radio while 24 clients poll GET /api/v1/status
// against a rigctld that accepts and never answers, compared in the same run with the same
// requests on the same server without the pollers.
//
// Usage: bench_hung_radio [path/to/quillmere-server] [seconds per phase]
#include "free_port.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "tcp_exchange.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A rigctld that accepts every connection and never answers.
class HungDaemon {
 public:
  HungDaemon() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        held_.push_back(client);
      }
    });
  }
  ~HungDaemon() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// One GET on its own connection; the status code, or 0 on a network failure.
int get(int port, const std::string& target, milliseconds timeout) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  try {
    const std::string answer = quillmere::tcp_exchange("127.0.0.1", port, request, timeout, 1 << 20);
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Phase {
  std::vector<double> ms;
  int failures = 0;
  long status_answers = 0;
};

// Two clients request the non-radio routes in turn for `seconds`, while `pollers` clients
// poll the station status.
Phase run_phase(int port, int pollers, int seconds) {
  const std::vector<std::string> targets = {"/api/v1/decoder/status", "/api/v1/log/worked", "/api/v1/profiles",
                                            "/api/v1/decodes", "/api/v1/audio/spectrum"};
  std::atomic<bool> stop{false};
  std::atomic<long> status_answers{0};
  std::vector<std::thread> polling;
  for (int i = 0; i < pollers; ++i) {
    polling.emplace_back([&] {
      while (!stop) {
        if (get(port, "/api/v1/status", milliseconds(10000)) != 0) ++status_answers;
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(pollers ? 1500 : 0));  // the pollers are waiting
  Phase phase;
  std::mutex mutex;
  std::vector<std::thread> probes;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int p = 0; p < 2; ++p) {
    probes.emplace_back([&, p] {
      for (size_t i = static_cast<size_t>(p); Clock::now() < end; ++i) {
        const auto t0 = Clock::now();
        const int code = get(port, targets[i % targets.size()], milliseconds(10000));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::lock_guard lock(mutex);
        if (code != 200) ++phase.failures;
        phase.ms.push_back(ms);
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
  }
  for (auto& t : probes) t.join();
  stop = true;
  for (auto& t : polling) t.join();
  phase.status_answers = status_answers;
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server_binary = argc > 1 ? argv[1] : "build/quillmere-server";
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 15;
  HungDaemon daemon;

  const auto data_dir = std::filesystem::temp_directory_path() / ("quillmere-hung-" + std::to_string(::getpid()));
  auto env = quillmere::current_environment();
  env = quillmere::with_env(env, "FT8_DATA_DIR", data_dir.string());
  env = quillmere::with_env(env, "FT8_RIGCTLD_PORT", std::to_string(daemon.port()));
  env = quillmere::with_env(env, "FT8_DECODER_ENABLED", "0");
  env = quillmere::with_env(env, "FT8_AUDIO_DEVICE", "plughw:CARD=NONE,DEV=0");
  const int port = free_port();
  quillmere::Child server = quillmere::Child::spawn({{server_binary, "--port", std::to_string(port)}, std::nullopt, env},
                                                    quillmere::Child::Output::Null);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = get(port, "/api/v1/decoder/status", milliseconds(1000)) == 200;
    if (!up) std::this_thread::sleep_for(milliseconds(20));
  }
  if (!up) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  const Phase quiet = run_phase(port, 0, seconds);
  const Phase hung = run_phase(port, 24, seconds);
  server.terminate();
  server.wait_for(10);
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);

  std::printf("non-radio requests (decoder/status, log/worked, profiles, decodes, audio/spectrum), %d s each\n",
              seconds);
  std::printf("  without pollers (peer)           %zu requests  p50 %.2f ms  p99 %.2f ms  failed %d\n",
              quiet.ms.size(), percentile(quiet.ms, 0.5), percentile(quiet.ms, 0.99), quiet.failures);
  std::printf("  24 status pollers, hung rigctld  %zu requests  p50 %.2f ms  p99 %.2f ms  failed %d  (goal p99 < 50 ms)\n",
              hung.ms.size(), percentile(hung.ms, 0.5), percentile(hung.ms, 0.99), hung.failures);
  std::printf("  status answers to the pollers meanwhile: %ld\n", hung.status_answers);
  return 0;
}
