#include "companions/companion_address.hpp"

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "text.hpp"

#ifndef _WIN32
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#endif

namespace quillmere {
namespace ip = boost::asio::ip;

std::optional<HostPort> split_host_port(std::string_view text) {
  HostPort parts;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    parts.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (parts.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 without brackets
  }
  long long port = 0;
  const bool digits_only = !port_text.empty() && port_text.find_first_not_of("0123456789") == std::string_view::npos;
  if (parts.host.empty() || !digits_only || !parse_integer(port_text, port) || port < 1 || port > 65535) {
    return std::nullopt;
  }
  parts.port = static_cast<int>(port);
  return parts;
}

std::optional<ip::address_v4> interface_address(const std::string& name_or_address) {
  boost::system::error_code ec;
  const ip::address_v4 literal = ip::make_address_v4(name_or_address, ec);
  if (!ec) return literal;
#ifdef _WIN32
  return std::nullopt;  // Windows interfaces are named by their address
#else
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<ip::address_v4> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || name_or_address != i->ifa_name) continue;
    sockaddr_in in{};
    std::memcpy(&in, i->ifa_addr, sizeof in);
    found = ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return found;
#endif
}

namespace {

#ifdef _WIN32
constexpr const char* NAME_HINT = " (on Windows, name the interface by its address)";
#else
constexpr const char* NAME_HINT = "";
#endif

ip::address resolve_host(const std::string& host) {
  boost::system::error_code ec;
  const ip::address literal = ip::make_address(host, ec);
  if (!ec) return literal;
  boost::asio::io_context io;
  ip::udp::resolver resolver(io);
  const auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) {
    throw std::runtime_error("FT8_UDP_SERVER: cannot resolve '" + host + "': " +
                             (ec ? ec.message() : std::string("no address")));
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint().address();
  }
  return results.begin()->endpoint().address();
}

}  // namespace

CompanionAddress resolve_companion_address(const HostPort& server, const std::string& interface) {
  CompanionAddress a;
  const ip::address address = resolve_host(server.host);
  a.destination = ip::udp::endpoint(address, static_cast<unsigned short>(server.port));
  a.multicast = address.is_multicast();
  if (!a.multicast) return a;
  if (address.is_v6()) {
    throw std::runtime_error("FT8_UDP_SERVER: IPv6 multicast groups are not supported; use an IPv4 group such as "
                             "239.255.0.1:2237");
  }
  const std::string name = interface.empty() ? DEFAULT_MULTICAST_INTERFACE : interface;
  const auto local = interface_address(name);
  if (!local) {
    throw std::runtime_error("FT8_UDP_INTERFACE: no interface '" + name + "' with an IPv4 address on this machine" +
                             NAME_HINT);
  }
  a.interface = *local;
  return a;
}

}  // namespace quillmere
