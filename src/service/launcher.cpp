#include "service/launcher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform_support.hpp"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

void set_default(const char* key, const std::string& value) {
  if (std::getenv(key) == nullptr) ::setenv(key, value.c_str(), 0);
}

// One GET of /api/v1/status on 127.0.0.1:port within `seconds`; throws with the reason.
void probe_status(int port, double seconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    throw std::runtime_error(std::strerror(errno));
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, left_ms()) <= 0) throw std::runtime_error("timed out");
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err) throw std::runtime_error(std::strerror(err));
  const std::string request = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error(std::strerror(errno));
  std::string answer;
  char buffer[512];
  while (answer.find("\r\n") == std::string::npos) {
    p = {fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms()) <= 0) throw std::runtime_error("timed out");
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("connection closed without an answer");
    answer.append(buffer, static_cast<size_t>(n));
  }
  const std::string status_line = answer.substr(0, answer.find("\r\n"));
  if (status_line.size() < 12 || status_line[9] != '2') throw std::runtime_error("HTTP error: " + status_line);
}

int port_of(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("address without a port: " + address);
  return std::stoi(address.substr(colon + 1));
}

}  // namespace

void prepare_environment(const std::function<bool()>& jt9_found) {
  set_default("FT8_LIVE_RADIO", "0");
  set_default("FT8_FAIL_CLOSED", "1");
  if (std::getenv("FT8_DATA_DIR") == nullptr) set_default("FT8_DATA_DIR", default_data_dir().string());
  set_default("FT8_AUDIO_DEVICE", "default");
  if (std::getenv("FT8_DECODER_ENABLED") == nullptr) set_default("FT8_DECODER_ENABLED", jt9_found() ? "1" : "0");
}

int available_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error(reason);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

void wait_until_ready(const std::string& address, double timeout_seconds) {
  const int port = port_of(address);
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  std::string last_error = "no attempt was made";
  while (Clock::now() < deadline) {
    try {
      probe_status(port, 1.0);
      return;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("Quillmere did not start: " + last_error);
}

}  // namespace quillmere
