#include "models.hpp"

#include <chrono>

#include "json_text.hpp"

namespace quillmere {
namespace {

Json optional_value(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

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
  j["swr"] = optional_value(t.swr);
  j["alc_percent"] = optional_value(t.alc_percent);
  j["forward_power_w"] = optional_value(t.forward_power_w);
  j["reflected_power_w"] = optional_value(t.reflected_power_w);
  j["temperature_c"] = optional_value(t.temperature_c);
  j["voltage_v"] = optional_value(t.voltage_v);
  j["current_a"] = optional_value(t.current_a);
  j["audio_drive_percent"] = optional_value(t.audio_drive_percent);
  return j;
}

}  // namespace quillmere
