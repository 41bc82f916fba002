// Blocking TCP client connections with deadlines, POSIX sockets (tcp_exchange.hpp).
#include "tcp_exchange.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

TcpError error_from(int err) {
  switch (err) {
    case ECONNREFUSED: return TcpError(TcpError::Kind::Refused, std::strerror(err));
    case ECONNRESET:
    case EPIPE: return TcpError(TcpError::Kind::Reset, std::strerror(err));
    case ETIMEDOUT: return TcpError(TcpError::Kind::TimedOut, "timed out");
    default: return TcpError(TcpError::Kind::Other, std::strerror(err));
  }
}

// Waits for `events` on fd until the deadline; false on time-out.
bool wait_for(int fd, short events, TcpDeadline deadline) {
  pollfd p{fd, events, 0};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Round a part of a millisecond up so that a short deadline still polls once.
    const int wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 1000 * 1000));
    const int n = ::poll(&p, 1, left < 0 ? 0 : wait_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the call that follows reports the error
  }
}

int connect_one(const sockaddr* address, socklen_t length, int family, TcpDeadline deadline) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw error_from(errno);
  auto fail = [fd](TcpError e) -> TcpError {
    ::close(fd);
    return e;
  };
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) throw fail(error_from(errno));
    if (!wait_for(fd, POLLOUT, deadline)) throw fail(TcpError(TcpError::Kind::TimedOut, "timed out"));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw fail(error_from(err));
  }
  return fd;
}

}  // namespace

TcpConnection TcpConnection::connect(const std::string& host, int port, TcpDeadline deadline) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    return TcpConnection(connect_one(reinterpret_cast<sockaddr*>(&v4), sizeof v4, AF_INET, deadline));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    throw TcpError(TcpError::Kind::Resolve, "cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::optional<TcpError> last;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    try {
      const int fd = connect_one(ai->ai_addr, ai->ai_addrlen, ai->ai_family, deadline);
      ::freeaddrinfo(found);
      return TcpConnection(fd);
    } catch (const TcpError& e) {
      last = e;
    }
  }
  ::freeaddrinfo(found);
  throw *last;
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void TcpConnection::send_all(std::string_view data, TcpDeadline deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (!wait_for(fd_, POLLOUT, deadline)) throw TcpError(TcpError::Kind::TimedOut, "timed out");
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw error_from(errno);
    }
    sent += static_cast<size_t>(n);
  }
}

void TcpConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool TcpConnection::receive_some(std::string& out, TcpDeadline deadline, size_t max_bytes) {
  char buffer[16 * 1024];
  const size_t want = std::min(sizeof buffer, std::max<size_t>(1, max_bytes));
  while (true) {
    if (!wait_for(fd_, POLLIN, deadline)) throw TcpError(TcpError::Kind::TimedOut, "timed out");
    const ssize_t n = ::recv(fd_, buffer, want, 0);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR || errno == EAGAIN) continue;
    throw error_from(errno);
  }
}

int TcpConnection::release() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace quillmere
