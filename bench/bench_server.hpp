// What the benchmarks of the running server share: the real quillmere-server started as a
// child process with a data directory of its own, one HTTP exchange on its own connection,
// the server's memory as the kernel counts it, and percentiles.
//
// Linux only (the memory figures come from /proc). Not thread-safe except exchange() and the
// memory reads, which any number of threads may call at once.
#pragma once

#include "free_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process.hpp"
#include "tcp_exchange.hpp"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Answer {
  int status = 0;  // 0: no answer (refused, cut off, timed out)
  std::string head;
  std::string body;  // as sent (a chunked body with its framing)
  double ms = 0;
};

// One request on its own connection ("Connection: close"), read to the server's close.
inline Answer exchange(int port, const std::string& method, const std::string& target, const std::string& body = "",
                       const std::map<std::string, std::string>& headers = {}, double timeout_seconds = 60,
                       size_t max_bytes = size_t{1} << 30) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";
  request += body;
  Answer answer;
  const auto start = Clock::now();
  try {
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
    const std::string raw = quillmere::tcp_exchange("127.0.0.1", port, request, timeout, max_bytes);
    const size_t end = raw.find("\r\n\r\n");
    if (raw.size() > 12 && end != std::string::npos) {
      answer.status = std::stoi(raw.substr(9, 3));
      answer.head = raw.substr(0, end);
      answer.body = raw.substr(end + 4);
    }
  } catch (const std::exception&) {
    answer.status = 0;
  }
  answer.ms = ms_since(start);
  return answer;
}

// A /proc/PID/status figure in MB ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline double proc_status_mb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}
inline double rss_mb(pid_t pid) { return proc_status_mb(pid, "VmRSS"); }
// The largest RSS since the process started or since reset_peak_rss().
inline double peak_rss_mb(pid_t pid) { return proc_status_mb(pid, "VmHWM"); }
inline void reset_peak_rss(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The server with a data directory of its own, the decoder off and no sound card; `env`
// adds or replaces settings; `prepare`, when given, fills the data directory first. Stopped
// (SIGTERM) and its directory removed at the end.
class Server {
 public:
  Server(const std::string& binary, const std::vector<std::pair<std::string, std::string>>& env = {},
         const std::function<void(const fs::path& data_dir)>& prepare = {})
      : data_dir_(fs::temp_directory_path() / ("quillmere-bench-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(instances_++))),
        port_(free_port()) {
    fs::create_directories(data_dir_);
    if (prepare) prepare(data_dir_);
    auto environment = quillmere::current_environment();
    environment = quillmere::with_env(environment, "FT8_DATA_DIR", data_dir_.string());
    environment = quillmere::with_env(environment, "FT8_DECODER_ENABLED", "0");
    environment = quillmere::with_env(environment, "FT8_AUDIO_DEVICE", "plughw:CARD=NONE,DEV=0");
    environment = quillmere::with_env(environment, "FT8_RIGCTLD_PORT", std::to_string(free_port()));
    for (const auto& [key, value] : env) environment = quillmere::with_env(environment, key, value);
    // Started here rather than through the process module, which keeps the administrator
    // token from the programs it starts.
    std::vector<std::string> args = {binary, "--port", std::to_string(port_)};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + binary);
    for (int i = 0; i < 500; ++i) {
      if (exchange(port_, "GET", "/api/v1/decoder/status", "", {}, 1).status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the server did not start: " + binary);
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const fs::path& data_dir() const { return data_dir_; }
  fs::path database() const { return data_dir_ / "quillmere.db"; }

 private:
  static inline int instances_ = 0;
  fs::path data_dir_;
  int port_;
  pid_t pid_ = -1;
};

// One ADI field: <NAME:length>value.
inline std::string adif_field(const std::string& name, const std::string& value) {
  return "<" + name + ":" + std::to_string(value.size()) + ">" + value;
}

// The path of an outside program the benchmark needs; exits with a line naming its Debian
// package when it is missing.
inline std::string required_program(const std::string& name, const std::string& package) {
  const auto path = quillmere::which(name);
  if (!path) {
    std::fprintf(stderr, "%s is missing (Debian package %s)\n", name.c_str(), package.c_str());
    std::exit(1);
  }
  return path->string();
}

// The server binary beside this benchmark (both are built into the build directory).
inline std::string server_beside(const char* argv0) {
  return (fs::absolute(argv0).parent_path() / "quillmere-server").string();
}

}  // namespace bench
