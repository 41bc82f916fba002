// WSJT-X's reference server for the UDP message protocol, `udp_daemon` (Debian's wsjtx), run
// for a test: `-p PORT` for one address, or `-g GROUP -i lo` for a multicast group on the
// loopback interface. It prints each client it discovers, each change of a client's status
// and each decoded message on standard output, and every decode's fields on standard error;
// both go to files of its own. Stopped with SIGTERM when destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace quillmere::test_support {

class UdpDaemon {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit UdpDaemon(int port, const std::optional<std::string>& group = std::nullopt);
  ~UdpDaemon();
  UdpDaemon(const UdpDaemon&) = delete;
  UdpDaemon& operator=(const UdpDaemon&) = delete;

  static bool installed();

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // Waits until standard output holds `text`; false after `timeout`.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// A UDP port on 127.0.0.1 that was free a moment ago (bound once, then closed).
int free_udp_port();

}  // namespace quillmere::test_support
