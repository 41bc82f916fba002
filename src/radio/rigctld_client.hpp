// RigctldClient: the service's only way to reach the radio's CAT link, through Hamlib's
// rigctld daemon. Each operation runs its commands on one connection of its own, in turn
// (RigctldSession), and the connection ends with the operation. Changes are confirmed by
// reading the radio back with the daemon's cache turned off, so that a read-back reports what
// the radio did, not what was asked of it.
//
// Holds only its configuration, so any number of threads may call it at once. The blocking
// operations run their session on an I/O context of their own; coroutines use
// RigctldSession directly.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models.hpp"

namespace quillmere {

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

// What a band change left on the radio, as read back from it.
struct Tuning {
  std::optional<std::string> mode;        // the mode read last; absent when never read
  std::optional<long long> frequency_hz;  // the frequency read last; absent when not reached or not read
};

// The five meter readings that come from the radio itself, by their telemetry names (the
// reflected power is derived from two of them).
inline constexpr std::array<const char*, 5> METER_READINGS{"swr", "alc_percent", "forward_power_w", "voltage_v",
                                                           "current_a"};
// Which of METER_READINGS `telemetry` holds, in that order.
std::vector<std::string> meters_present(const Telemetry& telemetry);

// One meter reading and the PTT state, read on one connection.
struct MeterReading {
  Telemetry telemetry;
  std::optional<bool> ptt;
};

class RigctldClient {
 public:
  // `timeout` bounds each command of an exchange (connect, send and its whole answer), in
  // seconds. It should be as long as Hamlib may take for a command: a command given up while
  // the daemon still works on it leaves work queued there.
  RigctldClient(std::string host, int port, bool allow_tx = false, double timeout = 1.0);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool allow_tx() const { return allow_tx_; }
  double timeout() const { return timeout_; }
  std::chrono::milliseconds exchange_timeout() const;

  // Dial frequency in hertz (truncated toward zero), or nothing.
  std::optional<long long> frequency() const;
  // Sets the frequency and reads it back from the radio; nothing on any failure. A frequency
  // of 0 or below gives nothing at once, without contacting the daemon.
  std::optional<long long> set_frequency(long long frequency_hz) const;
  // The mode as the daemon names it (an error report line is returned as is), or nothing.
  std::optional<std::string> mode() const;
  // Sets the mode and reads it back from the radio; nothing on any failure. The read-back is
  // returned as it came, also when it differs from the mode asked for.
  std::optional<std::string> set_mode(const std::string& hamlib_mode, long long passband_hz = 0) const;
  // A band change, read back from the radio: the mode, then the frequency, each confirmed
  // before the next step (a step whose read-back is missing or differs ends it); then the
  // mode is read again, and when the frequency change moved it (a radio that keeps a mode per
  // band) it is set again and both are read back once more.
  Tuning tune(long long frequency_hz, const std::string& hamlib_mode, long long passband_hz) const;
  // A Hamlib level ("SWR", "ALC", ...) as a real, or nothing.
  std::optional<double> level(const std::string& name) const;
  // Whether the transmitter is keyed, or nothing.
  std::optional<bool> ptt() const;
  // Five level reads; never fails (failed reads leave their values absent). After a read the
  // daemon did not answer in time, the others are not sent.
  Telemetry telemetry() const;
  // telemetry() and ptt() on one connection.
  MeterReading meters() const;
  // The de-key: sends "T 0", then reads the PTT state back from the radio. True when the
  // radio reads released; when it does not answer the PTT read, true unless the exchange
  // failed or answered an error report.
  bool stop_tx() const;
  // "T 1" / "T 0"; keying without permission throws PermissionDenied("Live transmit is
  // locked") and sends nothing. Network errors reach the caller as RigctldError.
  void set_ptt(bool enabled) const;

  // One command on a connection of its own: the answer's trimmed non-blank lines. Throws
  // RigctldError (see RigctldSession for repeats and time-outs).
  std::vector<std::string> command_(const std::string& command) const;

 private:
  std::string host_;
  int port_;
  bool allow_tx_;
  double timeout_;
};

}  // namespace quillmere
