// The station status record, served by GET /api/v1/status and the live feed, and its read
// from the radio. Records are values.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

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
  // The readings of this status that came from the radio ("dial_frequency_hz" and the
  // telemetry names of the meters read), in that order: `dial_frequency_hz` keeps a stand-in
  // when the dial was not read.
  std::vector<std::string> readings_read;
  // The radio has taken more than a second over the read that follows this one: these are the
  // last readings it gave, and a fresher status comes when it answers.
  bool radio_slow = false;
  // Free space of the data directory's disk, in MiB (rounded down); nothing when unknown.
  std::optional<long long> data_dir_free_mb;
};

Json to_json(const StationStatus& status);

// Reads the dial frequency and, when the radio answered, the meters, on one connection (a
// RigctldSession), as a coroutine. Nothing is cached. Never fails: an unreachable radio reads
// "disconnected".
boost::asio::awaitable<StationStatus> read_station_status(const RigctldClient& rig, std::string rig_name);

}  // namespace quillmere
