#include "station/station_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace quillmere::test_support {

std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env = current_environment();
  for (const auto& [key, value] : changes) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(key + "=", 0) == 0; });
    if (!value.empty()) env.push_back(key + "=" + value);
  }
  return env;
}

ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::optional<std::filesystem::path>& cwd, double seconds) {
  Command command;
  command.argv = argv;
  command.cwd = cwd;
  command.env = environment_with(env);
  return run_captured(command, seconds);
}

std::optional<std::string> wait_for_line(Child& child, const std::string& needle, double seconds, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t line_start = seen.size();
  while (std::chrono::steady_clock::now() < deadline) {
    for (size_t end; (end = seen.find('\n', line_start)) != std::string::npos; line_start = end + 1) {
      const std::string line = seen.substr(line_start, end - line_start);
      if (line.find(needle) != std::string::npos) return line;
    }
    pollfd p{child.output_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buffer[4096];
    const size_t n = child.read_some(buffer, sizeof buffer);
    if (n == 0) break;
    seen.append(buffer, n);
  }
  return std::nullopt;
}

BusyPort::BusyPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 8);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

BusyPort::~BusyPort() { ::close(fd_); }

}  // namespace quillmere::test_support
