// The client connection of tcp_exchange.hpp without blocking a thread: coroutines on an Asio
// executor. AsyncTcpConnection keeps one connection open for several requests in turn;
// async_tcp_exchange is the one-request exchange (connect, send, half-close, read until the
// peer closes). Failures throw the same TcpError kinds as the blocking forms: a refused
// connection, a time-out and a reset are told apart.
//
// Run them on a strand (or a context with one thread): a deadline closes the socket from a
// timer's handler. A connection is used by one coroutine at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tcp_exchange.hpp"

namespace quillmere {

class AsyncTcpConnection {
 public:
  // Connects to host:port before `deadline`, on the calling coroutine's executor: a numeric
  // address at once, a name through the resolver, each of its addresses in turn. Throws
  // TcpError.
  static boost::asio::awaitable<AsyncTcpConnection> connect(std::string host, int port, TcpDeadline deadline);

  AsyncTcpConnection(AsyncTcpConnection&&) noexcept = default;
  AsyncTcpConnection& operator=(AsyncTcpConnection&&) noexcept = default;
  ~AsyncTcpConnection();

  // Sends every byte before `deadline`; throws TcpError.
  boost::asio::awaitable<void> send_all(std::string data, TcpDeadline deadline);
  // Half-close: tells the peer nothing more will be sent.
  void shutdown_send();
  // Appends what arrives next (at most `max_bytes`) to `out`; false when the peer closed.
  // Throws TcpError on time-out or reset.
  boost::asio::awaitable<bool> receive_some(std::string& out, TcpDeadline deadline, size_t max_bytes = 16 * 1024);
  // Closes the connection at once (what has not been read is dropped).
  void close();

 private:
  struct State;
  explicit AsyncTcpConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // shared with the handlers of its deadlines
};

// Connect, send `request`, half-close, then read until the peer closes (at most `max_bytes`),
// all before `timeout` from the call. Throws TcpError.
boost::asio::awaitable<std::string> async_tcp_exchange(std::string host, int port, std::string request,
                                                       std::chrono::milliseconds timeout,
                                                       size_t max_bytes = 64 * 1024);

}  // namespace quillmere
