// Shared records and error kinds used across modules.
//
// Records are plain values; callers receive copies. Nothing here keeps state.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quillmere {

// JSON value that keeps member order as inserted (responses list members in a fixed order).
using Json = nlohmann::ordered_json;

// Bad input. Carries the message shown to the user unchanged.
class InvalidValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One radio meter reading. `timestamp` is wall-clock seconds since the Unix epoch, set when
// the record is made; every other value is optional (JSON null when absent).
struct Telemetry {
  double timestamp = 0.0;
  std::optional<double> swr;
  std::optional<double> alc_percent;
  std::optional<double> forward_power_w;
  std::optional<double> reflected_power_w;
  std::optional<double> temperature_c;
  std::optional<double> voltage_v;
  std::optional<double> current_a;
  std::optional<double> audio_drive_percent;

  // A reading with every value absent, stamped with the current time.
  static Telemetry empty_now();
};

// {"timestamp": ISO 8601 UTC text, then the eight values in field order}.
Json to_json(const Telemetry& telemetry);

// Wall-clock seconds since the Unix epoch, with fraction.
double now_seconds();

}  // namespace quillmere
