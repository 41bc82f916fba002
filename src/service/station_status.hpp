// The station status record, served by GET /api/v1/status and the live feed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "dxcc/country_data.hpp"
#include "models.hpp"

namespace quillmere {

class RigctldClient;

enum class RadioState { SIMULATED, DISCONNECTED, RECEIVE_ONLY, READY, TRANSMITTING, FAULT };

const char* to_text(RadioState state);

struct StationStatus {
  RadioState radio_state = RadioState::DISCONNECTED;
  std::string radio_model;
  std::string profile_id = "ic705-demo";
  long long dial_frequency_hz = 14074000;
  std::string mode = "FT8";
  bool monitoring = true;
  bool tx_enabled = false;
  bool automation_enabled = false;
  bool swr_watch = true;
  bool swr_bypass = false;
  Telemetry telemetry;
  CountryFileStatus country_file;  // what became of the country file at the start
};

Json to_json(const StationStatus& status);

// Reads the dial frequency (one exchange) and, when the radio answered, the meters (five
// more), as a coroutine (see RigctldClient::async_frequency). Nothing is cached. Never fails:
// an unreachable radio reads "disconnected".
boost::asio::awaitable<StationStatus> read_station_status(const RigctldClient& rig, std::string rig_name);

}  // namespace quillmere
