// Where reception-report datagrams go: the reporter's server over UDP.
//
// UdpDatagramSender opens one socket at its first send and keeps it, and so its source port,
// for its whole life (the reporter's server tells stations apart by it). Each send looks the
// server's name up again, so a name that did not resolve, a server that refused (an ICMP
// port-unreachable answer) or a network that was down is tried afresh next time. Not
// thread-safe: one caller at a time (the reporter's thread).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // Sends one datagram; nothing when it left, else the failure's text for the operator.
  virtual std::optional<std::string> send(const std::string& bytes) = 0;
};

class UdpDatagramSender final : public DatagramSender {
 public:
  // `host` is a name or an address (IPv6 without brackets). After each datagram the sender
  // waits up to `refusal_wait` for the server's refusal, so that a refused datagram is not
  // counted as sent.
  UdpDatagramSender(std::string host, uint16_t port,
                    std::chrono::milliseconds refusal_wait = std::chrono::milliseconds(250));

  std::optional<std::string> send(const std::string& bytes) override;

  // The port the datagrams leave from; 0 until the socket is open.
  uint16_t local_port() const;

 private:
  // The refusal of the datagram just sent, if one arrives within refusal_wait_.
  std::optional<boost::system::error_code> refusal();
  std::string where() const;

  const std::string host_;
  const uint16_t port_;
  const std::chrono::milliseconds refusal_wait_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

}  // namespace quillmere
