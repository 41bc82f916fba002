#include "http/host_check.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere::http {
namespace {

std::string machine_host_name() {
#ifdef _WIN32
  char buffer[256] = {};
  DWORD size = sizeof buffer - 1;
  if (!GetComputerNameExA(ComputerNameDnsHostname, buffer, &size)) return "";
  return buffer;
#else
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
  return buffer;
#endif
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    boost::asio::ip::make_address_v6(name.substr(1, name.size() - 2), ec);
    return !ec;
  }
  boost::asio::ip::make_address_v4(name, ec);
  return !ec;
}

}  // namespace

HostCheck::HostCheck(const std::vector<std::string>& extra_names, std::string machine_name) {
  names_.push_back("localhost");
  if (machine_name.empty()) machine_name = machine_host_name();
  machine_name = to_lower_ascii(machine_name);
  if (!machine_name.empty()) {
    names_.push_back(machine_name);
    names_.push_back(machine_name + ".local");
  }
  for (const auto& name : extra_names) names_.push_back(to_lower_ascii(trim(name)));
}

bool HostCheck::allows(std::string_view host_header) const {
  std::string host = to_lower_ascii(trim(std::string(host_header)));
  // Split off the port: "[v6]:port", "name:port" or no port at all.
  std::string name = host;
  std::string_view port;
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    if (host.front() != '[' && host.find(':') != colon) return false;  // a bare IPv6 address
    name = host.substr(0, colon);
    port = std::string_view(host).substr(colon + 1);
    if (!all_digits(port)) return false;
  }
  if (name.size() > 1 && name.back() == '.') name.pop_back();  // "localhost." names the same host
  if (name.empty()) return false;
  if (is_ip_literal(name)) return true;
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

}  // namespace quillmere::http
