// GET /api/v1/status against Hamlib's dummy rig, compared in the same run with the six bare
// TCP exchanges (one command each, half-close, one receive) that the status costs.
//
// Usage: bench_status_latency [path/to/quillmere-server] [rounds]
#include "free_port.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One bare rigctld exchange: command, half-close, one receive, close.
void bare_exchange(int port, const std::string& command) {
  int fd = connect_to(port);
  std::string line = command + "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
}

// One GET on a kept-alive connection; reads until the whole body (Content-Length) is in.
bool http_get(int fd, int port, const std::string& target) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[8192];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    answer.append(buffer, static_cast<size_t>(n));
    auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto cl = answer.find("Content-Length: ");
    if (cl == std::string::npos) return false;
    size_t length = std::stoul(answer.substr(cl + 16));
    if (answer.size() >= end + 4 + length) return answer.rfind("HTTP/1.1 200", 0) == 0;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server_binary = argc > 1 ? argv[1] : "build/quillmere-server";
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 300;
  const int rig_port = free_port();
  quillmere::Child rigctld = quillmere::Child::spawn(
      {{"rigctld", "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", std::to_string(rig_port)}},
      quillmere::Child::Output::Null);
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(rig_port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const auto data_dir = std::filesystem::temp_directory_path() / ("quillmere-bench-" + std::to_string(::getpid()));
  auto env = quillmere::current_environment();
  env = quillmere::with_env(env, "FT8_DATA_DIR", data_dir.string());
  env = quillmere::with_env(env, "FT8_RIGCTLD_PORT", std::to_string(rig_port));
  env = quillmere::with_env(env, "FT8_DECODER_ENABLED", "0");
  env = quillmere::with_env(env, "FT8_AUDIO_DEVICE", "plughw:CARD=NONE,DEV=0");
  const int http_port = free_port();
  quillmere::Child server = quillmere::Child::spawn(
      {{server_binary, "--port", std::to_string(http_port)}, std::nullopt, env}, quillmere::Child::Output::Null);
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = connect_to(http_port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd < 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  const std::vector<std::string> commands = {"f", "l SWR", "l ALC", "l RFPOWER_METER_WATTS", "l VD_METER", "l ID_METER"};
  std::vector<double> status_ms, bare_ms;
  for (int warm = 0; warm < 20; ++warm) {
    http_get(fd, http_port, "/api/v1/status");
    for (const auto& c : commands) bare_exchange(rig_port, c);
  }
  // Interleave the two so both see the same machine load.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!http_get(fd, http_port, "/api/v1/status")) {
      std::fprintf(stderr, "status request failed\n");
      return 1;
    }
    auto t1 = Clock::now();
    for (const auto& c : commands) bare_exchange(rig_port, c);
    auto t2 = Clock::now();
    status_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  ::close(fd);
  server.terminate();
  server.wait_for(10);
  rigctld.terminate();
  rigctld.wait_for(5);
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);

  const double s = median(status_ms), b = median(bare_ms);
  const double s_mean = std::accumulate(status_ms.begin(), status_ms.end(), 0.0) / rounds;
  const double b_mean = std::accumulate(bare_ms.begin(), bare_ms.end(), 0.0) / rounds;
  std::printf("status latency vs six bare rigctld exchanges (%d rounds, Hamlib dummy rig)\n", rounds);
  std::printf("  GET /api/v1/status   median %.3f ms  mean %.3f ms\n", s, s_mean);
  std::printf("  six bare exchanges   median %.3f ms  mean %.3f ms\n", b, b_mean);
  std::printf("  ratio (median)       %.2fx  (goal <= 1.20x)\n", s / b);
  return 0;
}
