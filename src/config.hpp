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

// The public propagation reporter's address for reception reports.
inline constexpr const char* DEFAULT_SPOT_REPORT_HOST = "report.pskreporter.info";
inline constexpr int DEFAULT_SPOT_REPORT_PORT = 4739;
// The longest antenna text sent with the reports, in characters.
inline constexpr size_t MAX_ANTENNA_CHARACTERS = 64;

struct Settings {
  std::filesystem::path data_dir;
  bool live_radio = false;
  std::string admin_token;
  std::string rigctld_host = "127.0.0.1";
  int rigctld_port = 4532;
  // How long one rigctld exchange may take, in seconds: as long as Hamlib may take for a
  // command (its time-out and retries for the model), so that no command is given up while
  // the daemon still works on it.
  double rigctld_timeout_seconds = 8.0;
  // How long jt9 may take to decode one cycle, in seconds; a cycle it has not decoded by then
  // is given up and the decoder goes on to the next.
  double jt9_time_limit_seconds = 20.0;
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
  // Reception reports to the public propagation reporter (FT8_SPOT_REPORTS "1"), the
  // reporter's address (FT8_SPOT_REPORT_SERVER, host:port) and the antenna named in them
  // (FT8_ANTENNA, optional).
  bool spot_reports = false;
  std::string spot_report_host = DEFAULT_SPOT_REPORT_HOST;
  int spot_report_port = DEFAULT_SPOT_REPORT_PORT;
  std::string antenna;
  // Events older than this many days are removed from the event log (FT8_EVENT_RETENTION_DAYS).
  int event_retention_days = 90;
  // Spots of the band history older than this many days are removed; 0 keeps none
  // (FT8_SPOT_RETENTION_DAYS).
  int spot_retention_days = 30;
  // ADIF imports are refused while the data directory's disk has less free space
  // (FT8_MIN_FREE_MB; 0: never).
  long long min_free_mb = 200;

  // Companion programs (the FT8 UDP message protocol): where the datagrams go, "host:port"
  // of one program or of a multicast group, empty when off (FT8_UDP_SERVER, trimmed; its form
  // is checked when the service is loaded); the id we go by (FT8_UDP_ID, trimmed, 1-64
  // characters); a group's time to live (FT8_UDP_MULTICAST_TTL, 0-255) and the interface a
  // group's datagrams leave by (FT8_UDP_INTERFACE, a name or an IPv4 address, trimmed; empty
  // means the loopback interface).
  std::string udp_server;
  std::string udp_id = "Quillmere";
  int udp_multicast_ttl = 1;
  std::string udp_interface;

  // The reporter's address as host:port (an IPv6 address in brackets).
  std::string spot_report_server() const;

  // Builds the record from FT8_* keys. Creates the data directory first (so it exists even
  // when a later key fails). Throws ConfigError for a short token in live radio mode, an
  // integer key that is not integer text, a port outside 0-65535, an exchange time limit
  // that is not a number of seconds above 0 and at most 120, a data directory that cannot be
  // created, a reporter address that is not host:port, an antenna text longer than 64
  // characters or with control characters, reception reports turned on with the placeholder
  // call or locator, an empty or over-long FT8_UDP_ID, a time to live outside 0-255, an event
  // retention outside 1-36500 days and a free-space floor outside 0-1048576 MB.
  static Settings from_env();
  static Settings from_env(const EnvLookup& env, Platform platform);
};

}  // namespace quillmere
