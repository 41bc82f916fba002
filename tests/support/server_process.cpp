#include "support/server_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/answer_contract.hpp"

extern char** environ;

namespace quillmere::test_support {
namespace fs = std::filesystem;

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(std::map<std::string, std::string> env, const std::string& path_prepend) {
  data_dir_ = dir_.path() / "data";
  if (!env.count("FT8_DATA_DIR")) env["FT8_DATA_DIR"] = data_dir_.string();
  else data_dir_ = env["FT8_DATA_DIR"];
  if (!env.count("FT8_RIGCTLD_PORT")) env["FT8_RIGCTLD_PORT"] = std::to_string(closed_port());
  if (!env.count("FT8_DECODER_ENABLED")) env["FT8_DECODER_ENABLED"] = "0";
  if (!path_prepend.empty()) {
    const char* path = std::getenv("PATH");
    env["PATH"] = path_prepend + ":" + (path ? path : "/usr/bin:/bin");
  }

  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : merged) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  const fs::path stdout_path = dir_.path() / "server.out";
  stderr_path_ = dir_.path() / "server.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string binary = QUILLMERE_SERVER_BINARY;
  std::vector<std::string> args = {binary, "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = read_file(stdout_path);
    auto pos = out.find("Quillmere listening on http://");
    if (pos != std::string::npos && out.find('\n', pos) != std::string::npos) {
      auto colon = out.rfind(':', out.find('\n', pos));
      port_ = std::stoi(out.substr(colon + 1));
      // From now on every answer of this server is checked against its own description.
      const HttpResult description = http_request(port_, "GET", "/api/v1/openapi.json");
      if (description.status == 200) describe_port(port_, description.json());
      return;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("quillmere-server exited: " + read_file(stderr_path_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("quillmere-server did not start in 30 s: " + read_file(stderr_path_));
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && stop() == -1) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

void ServerProcess::request_stop() {
  if (pid_ <= 0 || stop_requested_) return;
  forget_document(port_);
  ::kill(pid_, SIGTERM);
  stop_requested_ = true;
}

int ServerProcess::stop(double seconds) {
  if (pid_ <= 0) return -1;
  request_stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string ServerProcess::stderr_text() const { return read_file(stderr_path_); }

HttpResult ServerProcess::get(const std::string& target, const std::map<std::string, std::string>& headers) const {
  return http_request(port_, "GET", target, "", headers);
}

HttpResult ServerProcess::post(const std::string& target, const std::string& body,
                               const std::map<std::string, std::string>& headers) const {
  return http_request(port_, "POST", target, body, headers);
}

HttpResult ServerProcess::put(const std::string& target, const std::string& body,
                              const std::map<std::string, std::string>& headers) const {
  return http_request(port_, "PUT", target, body, headers);
}

}  // namespace quillmere::test_support
