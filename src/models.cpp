#include "models.hpp"

#include <chrono>

#include "json_text.hpp"

namespace quillmere {
void mark_transmit_locked(Json& answer) { answer["transmit_locked"] = true; }

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Telemetry Telemetry::empty_now() {
  Telemetry t;
  t.timestamp = now_seconds();
  return t;
}

Json to_json(const Telemetry& t) {
  Json j = Json::object();
  j["timestamp"] = utc_iso(t.timestamp);
  j["swr"] = or_null(t.swr);
  j["alc_percent"] = or_null(t.alc_percent);
  j["forward_power_w"] = or_null(t.forward_power_w);
  j["reflected_power_w"] = or_null(t.reflected_power_w);
  j["temperature_c"] = or_null(t.temperature_c);
  j["voltage_v"] = or_null(t.voltage_v);
  j["current_a"] = or_null(t.current_a);
  j["audio_drive_percent"] = or_null(t.audio_drive_percent);
  return j;
}

}  // namespace quillmere
