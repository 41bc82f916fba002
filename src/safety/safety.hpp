// The transmit safety policy: judges one meter reading, a requested power and a few mode
// flags against temperature, SWR and ALC limits, and returns an advisory decision.
//
// Pure: the controller reads only its arguments and its fixed thresholds, keeps no state
// between calls and touches no hardware, so one controller serves any number of threads at
// once without a lock.
#pragma once

#include <optional>
#include <string>

#include "models.hpp"

namespace quillmere {

// The verdict of the policy; serialised as its text value.
enum class SafetyAction {
  CLEAR,         // "clear": transmit as allowed
  WARN,          // "warn": transmit as allowed, with a warning (maybe a lower audio drive)
  REDUCE_POWER,  // "reduce_power": transmit only at the lower allowed power
  STOP,          // "stop": do not transmit; allowed power 0
};

// "clear", "warn", "reduce_power" or "stop".
std::string to_string(SafetyAction action);

// Limits of the policy. Powers in watts, temperature in degrees Celsius, ALC in percent.
// The four SWR thresholds must each be at least 1.0 (validate()); they are not compared with
// one another: the policy tests them in its fixed order.
struct SafetyThresholds {
  double swr_warn = 2.0;
  double swr_reduce = 2.5;
  double swr_stop = 3.0;
  double swr_hard_stop = 4.0;
  double max_temp_c = 65.0;
  double max_alc_percent = 5.0;
  double minimum_power_w = 1.0;
  double tune_power_w = 5.0;
  int tune_timeout_seconds = 15;  // carried, not consulted by the policy

  // Throws InvalidValue naming the first SWR threshold below 1.0 (or not a number).
  void validate() const;
};

// One decision. Members in this order are also its JSON member order.
struct SafetyDecision {
  SafetyAction action = SafetyAction::STOP;
  std::string reason;
  double requested_power_w = 0.0;  // as asked for, unchanged
  double allowed_power_w = 0.0;    // 0 for every stop
  std::optional<double> next_audio_drive_percent;  // only set by the ALC step
};

// {"action", "reason", "requested_power_w", "allowed_power_w", "next_audio_drive_percent"}.
Json to_json(const SafetyDecision& decision);

// The mode flags of one evaluation. The service always leaves `swr_watch` and `auto_alc`
// on; requests choose `swr_bypass` and `tuning`.
struct SafetyFlags {
  bool swr_watch = true;    // the normal SWR thresholds are watched
  bool swr_bypass = false;  // the operator bypasses the normal SWR thresholds
  bool auto_alc = true;     // the policy may propose a lower audio drive on ALC
  bool tuning = false;      // tuning carrier: power capped, normal SWR thresholds bypassed
};

class SafetyController {
 public:
  // Throws InvalidValue when the thresholds are invalid.
  explicit SafetyController(SafetyThresholds thresholds = {}, bool fail_closed = true);

  const SafetyThresholds& thresholds() const { return thresholds_; }
  bool fail_closed() const { return fail_closed_; }

  // Judges one reading. Never fails. A reading that is not a number counts as absent
  // (an SWR reading of NaN therefore stops when failing closed, like a missing one).
  SafetyDecision evaluate(const Telemetry& telemetry, double requested_power_w, const SafetyFlags& flags = {}) const;

 private:
  SafetyThresholds thresholds_;
  bool fail_closed_;
};

// Made-up, plausible meter readings for a station without a live radio, at wall-clock time
// `epoch_seconds` (the timestamp): SWR 1.20-1.30 and temperature 37-39 °C varying slowly,
// ALC 0, forward 9 W, reflected 0.2 W, audio drive 42 %, no voltage or current. They always
// pass the default thresholds.
Telemetry simulated_telemetry(double epoch_seconds);
// The same at the current time.
Telemetry simulated_telemetry();

}  // namespace quillmere
