// The exchanges built on a connection, the same on every platform; the connection itself is in
// platform/tcp_exchange_posix.cpp and platform/tcp_exchange_win.cpp.
#include "tcp_exchange.hpp"

namespace quillmere {

TcpDeadline deadline_after(std::chrono::milliseconds timeout) { return std::chrono::steady_clock::now() + timeout; }

std::string TcpConnection::read_to_end(TcpDeadline deadline, size_t max_bytes) {
  std::string out;
  while (out.size() < max_bytes) {
    if (!receive_some(out, deadline, max_bytes - out.size())) break;
  }
  return out;
}

std::string tcp_exchange(const std::string& host, int port, std::string_view request,
                         std::chrono::milliseconds timeout, size_t max_bytes) {
  const TcpDeadline deadline = deadline_after(timeout);
  TcpConnection connection = TcpConnection::connect(host, port, deadline);
  connection.send_all(request, deadline);
  connection.shutdown_send();
  return connection.read_to_end(deadline, max_bytes);
}

bool tcp_accepts(const std::string& host, int port, std::chrono::milliseconds timeout) {
  try {
    TcpConnection::connect(host, port, deadline_after(timeout));
    return true;
  } catch (const TcpError&) {
    return false;
  }
}

}  // namespace quillmere
