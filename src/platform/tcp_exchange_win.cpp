// Blocking TCP client exchanges with deadlines on Windows (Winsock): the same interface and
// behaviour as the POSIX form (tcp_exchange.hpp). Sockets are not inherited by children.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/win_text.hpp"
#include "tcp_exchange.hpp"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

TcpError error_from(int err) {
  switch (err) {
    case WSAECONNREFUSED: return TcpError(TcpError::Kind::Refused, win::error_text(static_cast<DWORD>(err)));
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN: return TcpError(TcpError::Kind::Reset, win::error_text(static_cast<DWORD>(err)));
    case WSAETIMEDOUT: return TcpError(TcpError::Kind::TimedOut, "timed out");
    default: return TcpError(TcpError::Kind::Other, win::error_text(static_cast<DWORD>(err)));
  }
}

// Waits until fd is readable (or writable) before the deadline; false on time-out. A failed
// connect shows as an exception condition, which also ends the wait.
bool wait_for(int fd, bool write, TcpDeadline deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    const long long wait_us = std::clamp<long long>(left + 1000, 0, 1000LL * 1000 * 1000);
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(sock(fd), &ready);
    FD_SET(sock(fd), &failed);
    timeval tv{static_cast<long>(left < 0 ? 0 : wait_us / 1000000), static_cast<long>(left < 0 ? 0 : wait_us % 1000000)};
    const int n = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
    if (n > 0) return true;
    if (n == 0) return false;
    return true;  // the call that follows reports the error
  }
}

int connect_one(const sockaddr* address, int length, int family, TcpDeadline deadline) {
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw error_from(WSAGetLastError());
  const int fd = static_cast<int>(s);
  auto fail = [s](TcpError e) -> TcpError {
    ::closesocket(s);
    return e;
  };
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, address, length) != 0) {
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) throw fail(error_from(err));
    if (!wait_for(fd, true, deadline)) throw fail(TcpError(TcpError::Kind::TimedOut, "timed out"));
    int so_error = 0;
    int len = sizeof so_error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    if (so_error != 0) throw fail(error_from(so_error));
  }
  return fd;
}

}  // namespace

TcpConnection TcpConnection::connect(const std::string& host, int port, TcpDeadline deadline) {
  start_winsock();
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<u_short>(port));
    return TcpConnection(connect_one(reinterpret_cast<sockaddr*>(&v4), sizeof v4, AF_INET, deadline));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    throw TcpError(TcpError::Kind::Resolve, "cannot resolve " + host + ": " + win::error_text(static_cast<DWORD>(rc)));
  }
  std::optional<TcpError> last;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    try {
      const int fd = connect_one(ai->ai_addr, static_cast<int>(ai->ai_addrlen), ai->ai_family, deadline);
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
    if (fd_ >= 0) ::closesocket(sock(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::closesocket(sock(fd_));
}

void TcpConnection::send_all(std::string_view data, TcpDeadline deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (!wait_for(fd_, true, deadline)) throw TcpError(TcpError::Kind::TimedOut, "timed out");
    const int chunk = static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20));
    const int n = ::send(sock(fd_), data.data() + sent, chunk, 0);
    if (n == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
      throw error_from(err);
    }
    sent += static_cast<size_t>(n);
  }
}

void TcpConnection::shutdown_send() { ::shutdown(sock(fd_), SD_SEND); }

bool TcpConnection::receive_some(std::string& out, TcpDeadline deadline, size_t max_bytes) {
  char buffer[16 * 1024];
  const int want = static_cast<int>(std::min(sizeof buffer, std::max<size_t>(1, max_bytes)));
  while (true) {
    if (!wait_for(fd_, false, deadline)) throw TcpError(TcpError::Kind::TimedOut, "timed out");
    const int n = ::recv(sock(fd_), buffer, want, 0);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
    throw error_from(err);
  }
}

int TcpConnection::release() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0) {
    u_long blocking = 0;
    ::ioctlsocket(sock(fd), FIONBIO, &blocking);
  }
  return fd;
}

}  // namespace quillmere
