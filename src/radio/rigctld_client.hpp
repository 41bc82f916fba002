// RigctldClient: the service's only way to reach the radio's CAT link, through Hamlib's
// rigctld daemon. Every operation is one short exchange on a fresh TCP connection (one
// command line out, half-close, the answer read until the daemon closes, at most 64 KiB).
// Holds only its configuration, so any number of threads may call it at once.
//
// The reads the station status needs also come as coroutines (async_*), which make the same
// exchanges on an Asio executor without blocking a thread.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models.hpp"

namespace quillmere {

class TcpError;

// A network failure of one exchange (refused, unreachable, reset, time-out).
class RigctldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keying was asked for without transmit permission.
class PermissionDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RigctldClient {
 public:
  // `timeout` bounds each exchange (connect, send and the whole answer), in seconds.
  RigctldClient(std::string host, int port, bool allow_tx = false, double timeout = 1.0);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool allow_tx() const { return allow_tx_; }
  double timeout() const { return timeout_; }

  // Dial frequency in hertz (truncated toward zero), or nothing.
  std::optional<long long> frequency() const;
  // Sets the frequency and reads it back on a second connection; nothing on any failure.
  // A frequency of 0 or below gives nothing at once, without contacting the daemon.
  std::optional<long long> set_frequency(long long frequency_hz) const;
  // The mode as the daemon names it (an error report line is returned as is), or nothing.
  std::optional<std::string> mode() const;
  // Sets the mode and reads it back on a second connection; nothing on any failure.
  std::optional<std::string> set_mode(const std::string& hamlib_mode, long long passband_hz = 0) const;
  // A Hamlib level ("SWR", "ALC", ...) as a real, or nothing.
  std::optional<double> level(const std::string& name) const;
  // Whether the transmitter is keyed, or nothing.
  std::optional<bool> ptt() const;
  // Five level reads; never fails (failed reads leave their values absent).
  Telemetry telemetry() const;

  // frequency(), level() and telemetry() as coroutines: the same exchanges, repeats and
  // answers. Run them on a strand (see async_tcp_exchange.hpp).
  boost::asio::awaitable<std::optional<long long>> async_frequency() const;
  boost::asio::awaitable<std::optional<double>> async_level(std::string name) const;
  boost::asio::awaitable<Telemetry> async_telemetry() const;
  // Sends "T 0". True unless the exchange failed or answered an error report.
  bool stop_tx() const;
  // "T 1" / "T 0"; keying without permission throws PermissionDenied("Live transmit is
  // locked") and sends nothing. Network errors reach the caller as RigctldError.
  void set_ptt(bool enabled) const;

  // One exchange: the answer's trimmed non-blank lines. Throws RigctldError. An exchange
  // that the daemon drops (reset, or closed without a byte) is repeated on a fresh
  // connection after each pause of DROP_PAUSES in turn (three attempts in all); a time-out or
  // a refusal is not.
  std::vector<std::string> command_(const std::string& command) const;
  // command_ as a coroutine.
  boost::asio::awaitable<std::vector<std::string>> async_command(std::string command) const;

  static constexpr std::array<std::chrono::microseconds, 2> DROP_PAUSES{std::chrono::microseconds(50),
                                                                         std::chrono::microseconds(10000)};

 private:
  // One exchange's outcome: the answer's lines or the failure, and whether the daemon
  // dropped it (reset it, or closed without a byte), which calls for a repeat.
  struct Attempt {
    std::vector<std::string> lines;
    std::optional<std::string> error;
    bool dropped = false;
    static Attempt of(const std::string& answer);
    static Attempt failed(const TcpError& error);
    // The lines; throws RigctldError for a failure.
    std::vector<std::string> result() &&;
  };
  static std::string command_line(const std::string& command);
  std::chrono::milliseconds exchange_timeout() const;
  Attempt exchange_once(const std::string& command) const;
  boost::asio::awaitable<Attempt> async_exchange_once(std::string command) const;

  std::string host_;
  int port_;
  bool allow_tx_;
  double timeout_;
};

}  // namespace quillmere
