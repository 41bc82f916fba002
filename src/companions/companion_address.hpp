// Where the datagrams for companion programs go: the configured server (one program's
// address, or a multicast group that several programs join) resolved to an endpoint, and for
// a group the interface the datagrams leave by.
//
// Pure functions apart from name resolution and the list of this machine's interfaces; safe
// on any thread.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// "host:port" split into its parts; an IPv6 address is written in brackets ("[::1]:2237").
struct HostPort {
  std::string host;
  int port = 0;
};

// The parts of `text`; nullopt when it is not host:port with a port of 1-65535.
std::optional<HostPort> split_host_port(std::string_view text);

struct CompanionAddress {
  boost::asio::ip::udp::endpoint destination;
  bool multicast = false;
  // For a group: the local interface's address (datagrams leave by it, answers arrive on it).
  boost::asio::ip::address_v4 interface;
};

// The loopback interface: a group's datagrams stay on this machine unless another is named.
inline constexpr const char* DEFAULT_MULTICAST_INTERFACE = "127.0.0.1";

// Resolves the server (an IPv4 address is preferred when a name has several) and, for an
// IPv4 multicast group, the interface: an IPv4 address of this machine, or (not on Windows)
// an interface name; empty means the loopback interface. Throws std::runtime_error whose text
// begins with the setting at fault ("FT8_UDP_SERVER: ...", "FT8_UDP_INTERFACE: ...") when the
// name does not resolve, the group is an IPv6 one, or the interface is unknown.
CompanionAddress resolve_companion_address(const HostPort& server, const std::string& interface);

// The IPv4 address of an interface given by address or (not on Windows) by name.
std::optional<boost::asio::ip::address_v4> interface_address(const std::string& name_or_address);

}  // namespace quillmere
