// The immutable configuration record and its loader.
//
// from_env reads the process environment once; nothing is reloaded while the service runs.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "models.hpp"
#include "platform_support.hpp"

namespace quillmere {

// The configuration cannot be loaded; what() is the operator-facing reason.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::filesystem::path data_dir;
  bool live_radio = false;
  std::string admin_token;
  std::string rigctld_host = "127.0.0.1";
  int rigctld_port = 4532;
  bool fail_closed = true;
  std::string audio_device;
  bool decoder_enabled = true;
  std::string station_call = DEFAULT_STATION_CALL;
  std::string station_grid = DEFAULT_STATION_GRID;
  long long rig_model_id = 3085;
  std::string rig_name = "Icom IC-705";
  std::string rig_connection = "serial";
  std::string rig_port;
  std::string rig_baud = "auto";
  std::string rig_ptt = "RIG";
  std::string rig_civ_address;
  // Host names the HTTP server accepts besides IP literals, localhost and this machine's
  // name (QUILLMERE_ALLOWED_HOSTS, comma-separated; lower case, blanks dropped).
  std::vector<std::string> allowed_hosts;
  // The country file of DXCC entities (FT8_COUNTRY_FILE), read once when the service starts.
  std::filesystem::path country_file;

  // Builds the record from FT8_* keys. Creates the data directory first (so it exists even
  // when a later key fails). Throws ConfigError for a short token in live radio mode, an
  // integer key that is not integer text, a port outside 0-65535, or a data directory that
  // cannot be created.
  static Settings from_env();
  static Settings from_env(const EnvLookup& env, Platform platform);
};

}  // namespace quillmere
