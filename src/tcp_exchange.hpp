// Blocking TCP client exchanges with deadlines: the one place that opens a client socket to
// a local peer (rigctld, the setup probe's network check, the launcher's readiness wait, the
// tests' HTTP client).
//
// Every step takes a deadline and never waits past it. Sockets are close-on-exec. Holds no
// state: any number of threads may call at once, each with its own TcpConnection.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmere {

using TcpDeadline = std::chrono::steady_clock::time_point;

// A deadline `timeout` from now.
TcpDeadline deadline_after(std::chrono::milliseconds timeout);

// A failed step. `kind` tells a refused connection, a time-out and a reset apart (callers
// repeat an exchange the peer reset, but not one it refused or let time out).
class TcpError : public std::runtime_error {
 public:
  enum class Kind { Resolve, Refused, TimedOut, Reset, Other };
  TcpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One open client connection, closed on destruction. Move-only.
class TcpConnection {
 public:
  // Connects to host:port before `deadline`, trying each address the name resolves to. A
  // numeric address skips the name lookup. Throws TcpError.
  static TcpConnection connect(const std::string& host, int port, TcpDeadline deadline);

  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // Sends every byte before `deadline`; throws TcpError.
  void send_all(std::string_view data, TcpDeadline deadline);
  // Half-close: tells the peer nothing more will be sent.
  void shutdown_send();
  // Appends what arrives next (at most `max_bytes`) to `out`; false when the peer closed.
  // Throws TcpError on time-out or reset.
  bool receive_some(std::string& out, TcpDeadline deadline, size_t max_bytes = 16 * 1024);
  // Reads until the peer closes, or `max_bytes` have arrived (the rest is left unread).
  // Throws TcpError on time-out or reset: a cut answer is never returned as whole.
  std::string read_to_end(TcpDeadline deadline, size_t max_bytes);

  // Gives up ownership of the descriptor and switches it to blocking mode (for a library
  // that takes the connection over, such as a WebSocket client).
  int release();

 private:
  explicit TcpConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Connect, send `request`, half-close, then read until the peer closes (at most `max_bytes`),
// all before `timeout` from the call (rigctld answers this way). Throws TcpError.
std::string tcp_exchange(const std::string& host, int port, std::string_view request,
                         std::chrono::milliseconds timeout, size_t max_bytes = 64 * 1024);

// True when host:port accepts a connection within `timeout` (closed again at once).
bool tcp_accepts(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace quillmere
