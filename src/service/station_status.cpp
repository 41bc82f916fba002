#include "service/station_status.hpp"

#include "radio/rigctld_client.hpp"
#include "radio/rigctld_session.hpp"

namespace quillmere {

const char* to_text(RadioState state) {
  switch (state) {
    case RadioState::SIMULATED: return "simulated";
    case RadioState::DISCONNECTED: return "disconnected";
    case RadioState::RECEIVE_ONLY: return "receive_only";
    case RadioState::READY: return "ready";
    case RadioState::TRANSMITTING: return "transmitting";
    case RadioState::FAULT: return "fault";
  }
  return "fault";
}

Json to_json(const StationStatus& s) {
  Json j = Json::object();
  j["radio_state"] = to_text(s.radio_state);
  j["radio_model"] = s.radio_model;
  j["profile_id"] = s.profile_id;
  j["dial_frequency_hz"] = s.dial_frequency_hz;
  j["mode"] = s.mode;
  j["monitoring"] = s.monitoring;
  j["tx_enabled"] = s.tx_enabled;
  j["automation_enabled"] = s.automation_enabled;
  j["swr_watch"] = s.swr_watch;
  j["swr_bypass"] = s.swr_bypass;
  j["telemetry"] = to_json(s.telemetry);
  const auto& file = s.country_file.file;
  j["country_file"] = file ? Json{{"path", file->path},
                                  {"entities", file->entities},
                                  {"updated", file->updated},
                                  {"updated_from", file->updated_from}}
                           : Json(nullptr);
  j["country_file_error"] = s.country_file.error ? Json(*s.country_file.error) : Json(nullptr);
  j["readings_read"] = s.readings_read;
  j["radio_slow"] = s.radio_slow;
  j["data_dir_free_mb"] = s.data_dir_free_mb ? Json(*s.data_dir_free_mb) : Json(nullptr);
  return j;
}

boost::asio::awaitable<StationStatus> read_station_status(const RigctldClient& rig, std::string rig_name) {
  StationStatus status;
  status.radio_model = std::move(rig_name);
  RigctldSession session(rig);
  const auto frequency = co_await session.frequency();
  const bool connected = frequency.has_value();
  status.radio_state = connected ? RadioState::RECEIVE_ONLY : RadioState::DISCONNECTED;
  status.dial_frequency_hz = (frequency && *frequency != 0) ? *frequency : 14074000;
  // An if, not a conditional expression: GCC 12 evaluates a co_await in either arm of one.
  if (connected) {
    status.telemetry = co_await session.telemetry();
  } else {
    status.telemetry = Telemetry::empty_now();
  }
  co_await session.finish();
  if (frequency && *frequency != 0) status.readings_read.push_back("dial_frequency_hz");
  for (auto& name : meters_present(status.telemetry)) status.readings_read.push_back(std::move(name));
  co_return status;
}

}  // namespace quillmere
