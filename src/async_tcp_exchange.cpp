#include "async_tcp_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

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

// One exchange's socket and whether its deadline passed. The deadline closes the socket: the
// step under way then ends with operation_aborted. The timer's handler may run after the
// exchange ended, so it shares this record.
struct Exchange {
  explicit Exchange(const net::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
  bool timed_out = false;
};

// Connects before the deadline: a numeric address at once, a name through the resolver, trying
// each of its addresses in turn until one accepts or the deadline passes.
net::awaitable<void> connect(std::shared_ptr<Exchange> exchange, std::string host, int port) {
  const auto step = net::as_tuple(net::use_awaitable);
  boost::system::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (!ec) {
    auto [connect_ec] = co_await exchange->socket.async_connect(tcp::endpoint(address, static_cast<unsigned short>(port)), step);
    if (connect_ec || exchange->timed_out) throw error_from(connect_ec, exchange->timed_out);
    co_return;
  }
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [resolve_ec, found] = co_await resolver.async_resolve(host, std::to_string(port), step);
  if (resolve_ec) throw TcpError(TcpError::Kind::Resolve, "cannot resolve " + host + ": " + resolve_ec.message());
  const auto until_deadline = [exchange](const boost::system::error_code&, const tcp::endpoint&) { return !exchange->timed_out; };
  auto [connect_ec, connected] = co_await net::async_connect(exchange->socket, found, until_deadline, step);
  if (connect_ec || exchange->timed_out) throw error_from(connect_ec, exchange->timed_out);
}

}  // namespace

net::awaitable<std::string> async_tcp_exchange(std::string host, int port, std::string request,
                                               std::chrono::milliseconds timeout, size_t max_bytes) {
  const auto executor = co_await net::this_coro::executor;
  const auto exchange = std::make_shared<Exchange>(executor);
  tcp::socket& socket = exchange->socket;
  net::steady_timer deadline(executor, timeout);
  deadline.async_wait([exchange](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the exchange ended first
    exchange->timed_out = true;
    boost::system::error_code ignored;
    exchange->socket.close(ignored);
  });
  const auto step = net::as_tuple(net::use_awaitable);

  co_await connect(exchange, std::move(host), port);
  auto [send_ec, sent] = co_await net::async_write(socket, net::buffer(request), step);
  if (send_ec) throw error_from(send_ec, exchange->timed_out);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);

  // Until the peer closes, or until the byte cap (the rest is left unread).
  std::string answer;
  auto [read_ec, read] = co_await net::async_read(socket, net::dynamic_buffer(answer, max_bytes), step);
  if (read_ec && read_ec != net::error::eof) throw error_from(read_ec, exchange->timed_out);
  deadline.cancel();
  co_return answer;
}

}  // namespace quillmere
