// The Host allow-list, applied to every request whatever address the server is bound to.
//
// A page on another site can make the operator's browser send requests to this service
// under a name of its own (DNS rebinding); the name it used is in the Host header. A Host is
// accepted when it is an IP literal (127.0.0.1, 192.168.1.20, [::1]), "localhost", this
// machine's host name (also with ".local"), or one of the configured extra names; any port
// is allowed. Immutable after construction; safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::http {

class HostCheck {
 public:
  // `extra_names`: further accepted names (QUILLMERE_ALLOWED_HOSTS), any letter case.
  // `machine_name`: this machine's host name; read from the system when empty.
  explicit HostCheck(const std::vector<std::string>& extra_names = {}, std::string machine_name = "");

  // True when the Host header value names this service.
  bool allows(std::string_view host_header) const;

 private:
  std::vector<std::string> names_;  // lower case
};

}  // namespace quillmere::http
