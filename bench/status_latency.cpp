// GET /api/v1/status against Hamlib's dummy rig, compared in the same run with the bare rigctld
// traffic that the status costs: its six commands on one connection in the extended form, each
// answer read to its "RPRT" line, then the half-close and the answer read until the daemon
// closes. Also shown: six one-command exchanges (command, half-close, read until the daemon
// closes), as a status read was made before, and six that receive once and close at once,
// reported apart because closing before the daemon does changes how often rigctld drops the
// next connection. Like the service, every peer repeats a command the daemon dropped, after the
// same pauses: a dropped command has not read the radio. The repeats are counted.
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
#include "radio/rigctld_session.hpp"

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

// One bare rigctld exchange: command, half-close, then one receive (`to_close` false) or every
// receive until the daemon closes; close. False when the daemon dropped it (reset, or closed
// without a byte).
bool bare_exchange(int port, const std::string& command, bool to_close) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  std::string line = command + "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  size_t total = 0;
  bool reset = false;
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) reset = true;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (!to_close) break;
  }
  ::close(fd);
  return !reset && total > 0;
}

// The commands on one connection as the service sends them: "+command", its answer read to
// its "RPRT" line; then the half-close and every receive until the daemon closes. False when
// the daemon dropped the connection before a command was answered (that command and the ones
// after it are then sent again on a fresh connection by the caller).
size_t bare_session(int port, const std::vector<std::string>& commands, size_t from) {
  int fd = connect_to(port);
  if (fd < 0) return from;
  std::string pending;
  char buffer[4096];
  size_t done = from;
  for (; done < commands.size(); ++done) {
    const std::string line = "+" + commands[done] + "\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    bool answered = false;
    while (!answered) {
      for (size_t start = 0, end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        if (pending.compare(start, 4, "RPRT") == 0) {
          pending.erase(0, end + 1);
          answered = true;
          break;
        }
      }
      if (answered) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
    }
    if (!answered) break;
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
  return done;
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

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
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
  std::vector<double> status_ms, session_ms, bare_ms, one_receive_ms, http_ms;
  int session_dropped = 0, bare_dropped = 0, one_receive_dropped = 0;
  const auto& pauses = quillmere::RigctldSession::DROP_PAUSES;
  // The six commands on one connection; a dropped connection is opened again for the command
  // it dropped, after the service's pauses.
  const auto one_session = [&](int& dropped) {
    size_t done = 0, repeats = 0;
    while (done < commands.size()) {
      const size_t reached = bare_session(rig_port, commands, done);
      if (reached > done) repeats = 0;
      done = reached;
      if (done == commands.size()) break;
      ++dropped;
      if (repeats == pauses.size()) {  // given up on this command, as the service does
        ++done;
        repeats = 0;
        continue;
      }
      std::this_thread::sleep_for(pauses[repeats++]);
    }
  };
  // Each command until the daemon answers it, repeated after the service's pauses: an
  // exchange the daemon dropped has not read the radio.
  const auto six_bare = [&](bool to_close, int& dropped) {
    for (const auto& c : commands) {
      for (size_t repeat = 0; !bare_exchange(rig_port, c, to_close) && repeat < pauses.size(); ++repeat) {
        ++dropped;
        std::this_thread::sleep_for(pauses[repeat]);
      }
    }
  };
  for (int warm = 0; warm < 20; ++warm) {
    http_get(fd, http_port, "/api/v1/status");
    int ignored = 0;
    one_session(ignored);
    six_bare(true, ignored);
  }
  // The status and its peer interleaved, so that both see the same machine load.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!http_get(fd, http_port, "/api/v1/status")) {
      std::fprintf(stderr, "status request failed\n");
      return 1;
    }
    auto t1 = Clock::now();
    one_session(session_dropped);
    auto t2 = Clock::now();
    status_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    session_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // Apart: rigctld drops many more of the connections that follow a burst of one-command
  // connections, which would burden whatever came next.
  for (int i = 0; i < rounds; ++i) {
    auto t2 = Clock::now();
    six_bare(true, bare_dropped);
    auto t3 = Clock::now();
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  // What HTTP alone costs: a route answered on the I/O thread, on the same connection.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    http_get(fd, http_port, "/api/v1/decoder/status");
    http_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // Apart, so that the connections it resets are its own.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    six_bare(false, one_receive_dropped);
    one_receive_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(fd);
  server.terminate();
  server.wait_for(10);
  rigctld.terminate();
  rigctld.wait_for(5);
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);

  const double s = percentile(status_ms, 0.5), one = percentile(session_ms, 0.5), b = percentile(bare_ms, 0.5);
  const double s_mean = std::accumulate(status_ms.begin(), status_ms.end(), 0.0) / rounds;
  const double one_mean = std::accumulate(session_ms.begin(), session_ms.end(), 0.0) / rounds;
  const double b_mean = std::accumulate(bare_ms.begin(), bare_ms.end(), 0.0) / rounds;
  const double o = percentile(one_receive_ms, 0.5);
  std::printf("status latency vs the bare rigctld traffic it costs (%d rounds, Hamlib dummy rig)\n", rounds);
  std::printf("  GET /api/v1/status            median %.3f ms  p90 %.3f ms  mean %.3f ms\n", s, percentile(status_ms, 0.9), s_mean);
  std::printf("  six commands, one connection  median %.3f ms  p90 %.3f ms  mean %.3f ms  (%d repeated: dropped by the daemon)\n",
              one, percentile(session_ms, 0.9), one_mean, session_dropped);
  std::printf("  six bare exchanges            median %.3f ms  p90 %.3f ms  mean %.3f ms  (%d repeated)\n", b,
              percentile(bare_ms, 0.9), b_mean, bare_dropped);
  std::printf("  six one-receive exchanges     median %.3f ms  p90 %.3f ms  (%d repeated)\n", o,
              percentile(one_receive_ms, 0.9), one_receive_dropped);
  std::printf("  GET /api/v1/decoder/status    median %.3f ms  (HTTP alone, no radio)\n", percentile(http_ms, 0.5));
  std::printf("  ratio (median)                %.2fx  (goal <= 1.20x); %.2fx against six bare exchanges, %.2fx against six one-receive ones\n",
              s / one, s / b, s / o);
  return 0;
}
