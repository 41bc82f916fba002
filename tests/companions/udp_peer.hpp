// A companion program for tests: a UDP socket on loopback (or a multicast group joined on the
// loopback interface) that receives what the link sends and sends datagrams of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "companions/message_codec.hpp"

namespace quillmere::test_support {

namespace ip = boost::asio::ip;

class UdpPeer {
 public:
  // A unicast peer on 127.0.0.1 at a free port.
  UdpPeer() : socket_(io_, ip::udp::endpoint(ip::address_v4::loopback(), 0)) {}
  // A member of `group` on the loopback interface, bound to `port` (the group's port; 0: a
  // free one), sharing the port with other members.
  explicit UdpPeer(const ip::address_v4& group, unsigned short port = 0) : socket_(io_) {
    socket_.open(ip::udp::v4());
    socket_.set_option(ip::udp::socket::reuse_address(true));
    socket_.bind(ip::udp::endpoint(ip::address_v4::any(), port));
    socket_.set_option(ip::multicast::join_group(group, ip::address_v4::loopback()));
  }

  unsigned short port() const { return socket_.local_endpoint().port(); }
  ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  const ip::udp::endpoint& last_sender() const { return sender_; }

  // The next datagram within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::optional<std::string> got;
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_, [&](boost::system::error_code ec, size_t n) {
      if (!ec) got = std::string(buffer_.data(), n);
    });
    io_.restart();
    io_.run_for(timeout);
    if (!got) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    return got;
  }

  // The next datagram of `type` within `timeout`, skipping others.
  std::optional<std::string> receive(MessageType type, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto datagram = receive(left);
      if (datagram && type_of(*datagram) == static_cast<std::uint32_t>(type)) return datagram;
    }
    return std::nullopt;
  }

  void send(const std::string& bytes, const ip::udp::endpoint& to) { socket_.send_to(boost::asio::buffer(bytes), to); }

  // The message type of a datagram (bytes 8-11 of the header).
  static std::uint32_t type_of(const std::string& datagram) {
    MessageReader in(datagram);
    std::uint32_t magic = 0, schema = 0, type = 0;
    return in.u32(magic) && in.u32(schema) && in.u32(type) ? type : 0xffffffff;
  }
  static std::uint32_t schema_of(const std::string& datagram) {
    MessageReader in(datagram);
    std::uint32_t magic = 0, schema = 0;
    return in.u32(magic) && in.u32(schema) ? schema : 0;
  }

 private:
  boost::asio::io_context io_;
  ip::udp::socket socket_;
  std::array<char, 65536> buffer_{};
  ip::udp::endpoint sender_;
};

// A multicast group of the site-local range, different in every test run.
inline ip::address_v4 test_group() {
  std::random_device seed;
  std::uniform_int_distribution<int> part(1, 254);
  return ip::make_address_v4("239.255." + std::to_string(part(seed)) + "." + std::to_string(part(seed)));
}

}  // namespace quillmere::test_support
