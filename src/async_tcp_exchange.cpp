#include "async_tcp_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quillmere {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

TcpError error_from(const boost::system::error_code& ec, bool timed_out) {
  if (timed_out) return TcpError(TcpError::Kind::TimedOut, "timed out");
  if (ec == net::error::connection_refused) return TcpError(TcpError::Kind::Refused, ec.message());
  if (ec == net::error::connection_reset || ec == net::error::broken_pipe) {
    return TcpError(TcpError::Kind::Reset, ec.message());
  }
  return TcpError(TcpError::Kind::Other, ec.message());
}

}  // namespace

// The socket and the deadline of the step under way. A deadline closes the socket: the step
// then ends with operation_aborted. A deadline's handler may run after its step ended, so it
// acts only while its own step is the one under way.
struct AsyncTcpConnection::State {
  explicit State(const net::any_io_executor& executor) : socket(executor), timer(executor) {}
  tcp::socket socket;
  net::steady_timer timer;
  unsigned step = 0;
  bool timed_out = false;

  // Arms the deadline for a new step.
  void arm(TcpDeadline deadline, const std::shared_ptr<State>& self) {
    const unsigned mine = ++step;
    timed_out = false;
    timer.expires_at(deadline);
    timer.async_wait([self, mine](const boost::system::error_code& ec) {
      if (ec || self->step != mine) return;
      self->timed_out = true;
      boost::system::error_code ignored;
      self->socket.close(ignored);
    });
  }
  void disarm() {
    ++step;
    timer.cancel();
  }
};

net::awaitable<AsyncTcpConnection> AsyncTcpConnection::connect(std::string host, int port, TcpDeadline deadline) {
  auto state = std::make_shared<State>(co_await net::this_coro::executor);
  AsyncTcpConnection connection(state);  // a failure below closes it and ends its deadline
  const auto step = net::as_tuple(net::use_awaitable);
  state->arm(deadline, state);
  boost::system::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (!ec) {
    auto [connect_ec] = co_await state->socket.async_connect(tcp::endpoint(address, static_cast<unsigned short>(port)), step);
    if (connect_ec || state->timed_out) throw error_from(connect_ec, state->timed_out);
  } else {
    tcp::resolver resolver(co_await net::this_coro::executor);
    auto [resolve_ec, found] = co_await resolver.async_resolve(host, std::to_string(port), step);
    if (resolve_ec) throw TcpError(TcpError::Kind::Resolve, "cannot resolve " + host + ": " + resolve_ec.message());
    const auto until_deadline = [state](const boost::system::error_code&, const tcp::endpoint&) { return !state->timed_out; };
    auto [connect_ec, connected] = co_await net::async_connect(state->socket, found, until_deadline, step);
    if (connect_ec || state->timed_out) throw error_from(connect_ec, state->timed_out);
  }
  state->disarm();
  // Requests are small and each waits for its answer: nothing is gained by holding one back.
  boost::system::error_code ignored;
  state->socket.set_option(tcp::no_delay(true), ignored);
  co_return connection;
}

AsyncTcpConnection::~AsyncTcpConnection() { close(); }

net::awaitable<void> AsyncTcpConnection::send_all(std::string data, TcpDeadline deadline) {
  state_->arm(deadline, state_);
  auto [ec, sent] = co_await net::async_write(state_->socket, net::buffer(data), net::as_tuple(net::use_awaitable));
  const bool timed_out = state_->timed_out;
  state_->disarm();
  if (ec || timed_out) throw error_from(ec, timed_out);
}

void AsyncTcpConnection::shutdown_send() {
  boost::system::error_code ignored;
  state_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<bool> AsyncTcpConnection::receive_some(std::string& out, TcpDeadline deadline, size_t max_bytes) {
  char buffer[16 * 1024];
  const size_t want = std::min(sizeof buffer, std::max<size_t>(1, max_bytes));
  state_->arm(deadline, state_);
  auto [ec, n] = co_await state_->socket.async_read_some(net::buffer(buffer, want), net::as_tuple(net::use_awaitable));
  const bool timed_out = state_->timed_out;
  state_->disarm();
  out.append(buffer, n);
  if (ec == net::error::eof && !timed_out) co_return false;
  if (ec || timed_out) throw error_from(ec, timed_out);
  co_return true;
}

void AsyncTcpConnection::close() {
  if (!state_) return;
  state_->disarm();
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

net::awaitable<std::string> async_tcp_exchange(std::string host, int port, std::string request,
                                               std::chrono::milliseconds timeout, size_t max_bytes) {
  const TcpDeadline deadline = deadline_after(timeout);
  AsyncTcpConnection connection = co_await AsyncTcpConnection::connect(std::move(host), port, deadline);
  co_await connection.send_all(std::move(request), deadline);
  connection.shutdown_send();
  // Until the peer closes, or until the byte cap (the rest is left unread).
  std::string answer;
  while (answer.size() < max_bytes) {
    if (!co_await connection.receive_some(answer, deadline, max_bytes - answer.size())) break;
  }
  co_return answer;
}

}  // namespace quillmere
