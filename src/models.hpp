// Shared records and error kinds used across modules.
//
// Records are plain values; callers receive copies. Nothing here keeps state.
#pragma once

#include <optional>
#include <string>

#include "json.hpp"

namespace quillmere {

// The station identity used until the operator sets one: a call and a square that name no
// real station. The decoder treats them as "not set".
inline constexpr const char* DEFAULT_STATION_CALL = "N0CALL";
inline constexpr const char* DEFAULT_STATION_GRID = "AA00AA";

// The rate of the receive audio: capture delivers it and the decoder expects it.
inline constexpr int CAPTURE_SAMPLE_RATE = 48000;

// The service never keys the transmitter, and every answer that speaks of the radio says so:
// sets `transmit_locked` to true (in place when the member exists, else appended last).
void mark_transmit_locked(Json& answer);

// `value` as JSON, or null when it is absent.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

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
