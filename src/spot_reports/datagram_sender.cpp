#include "spot_reports/datagram_sender.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <utility>

namespace quillmere {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The refusal of a connected UDP socket: ICMP port unreachable shows as "connection
// refused" on Linux and as "connection reset" on Windows.
bool is_refusal(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset;
}

}  // namespace

UdpDatagramSender::UdpDatagramSender(std::string host, uint16_t port, std::chrono::milliseconds refusal_wait)
    : host_(std::move(host)), port_(port), refusal_wait_(refusal_wait), socket_(io_) {}

std::string UdpDatagramSender::where() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

uint16_t UdpDatagramSender::local_port() const {
  boost::system::error_code ec;
  if (!socket_.is_open()) return 0;
  const udp::endpoint local = socket_.local_endpoint(ec);
  return ec ? 0 : local.port();
}

std::optional<boost::system::error_code> UdpDatagramSender::refusal() {
  std::array<char, 64> scratch{};
  std::optional<boost::system::error_code> refused;
  socket_.async_receive(asio::buffer(scratch), [&](const boost::system::error_code& ec, size_t) {
    if (is_refusal(ec)) refused = ec;
  });
  io_.restart();
  io_.run_for(refusal_wait_);
  if (!io_.stopped()) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    io_.run();  // the cancelled receive
  }
  return refused;
}

std::optional<std::string> UdpDatagramSender::send(const std::string& bytes) {
  boost::system::error_code ec;
  udp::resolver resolver(io_);
  const auto endpoints = resolver.resolve(host_, std::to_string(port_), udp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) {
    return "cannot resolve " + host_ + ": " + (ec ? ec.message() : std::string("no address"));
  }
  // The first address of the socket's family; the first address of all for a new socket.
  std::optional<udp::endpoint> target;
  for (const auto& entry : endpoints) {
    if (!socket_.is_open() || entry.endpoint().protocol() == socket_.local_endpoint(ec).protocol()) {
      target = entry.endpoint();
      break;
    }
  }
  if (!target) return where() + " has no address of the family the reports are sent from";
  if (!socket_.is_open()) {
    socket_.open(target->protocol(), ec);
    if (!ec) socket_.bind(udp::endpoint(target->protocol(), 0), ec);
    if (ec) {
      socket_.close(ec);
      return "cannot open a UDP socket: " + ec.message();
    }
  }
  socket_.connect(*target, ec);
  if (ec) return "cannot reach " + where() + ": " + ec.message();
  socket_.send(asio::buffer(bytes), 0, ec);
  if (is_refusal(ec)) socket_.send(asio::buffer(bytes), 0, ec);  // a refusal left from an earlier datagram
  if (ec) return "cannot send to " + where() + ": " + ec.message();
  if (const auto refused = refusal()) return where() + " refused the datagram: " + refused->message();
  return std::nullopt;
}

}  // namespace quillmere
