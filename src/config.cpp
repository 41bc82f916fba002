#include "config.hpp"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "text.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace fs = std::filesystem;
namespace {

std::string value_or(const EnvLookup& env, const char* key, const std::string& fallback) {
  auto value = env(key);
  return value ? *value : fallback;
}

bool equals_one(const EnvLookup& env, const char* key, const char* fallback) {
  return value_or(env, key, fallback) == "1";
}

long long integer_key(const EnvLookup& env, const char* key, const char* fallback) {
  const std::string text = value_or(env, key, fallback);
  long long value = 0;
  if (!parse_integer(text, value)) {
    throw ConfigError(std::string(key) + " must be an integer, got '" + text + "'");
  }
  return value;
}

// A number of seconds above 0 and at most `most`, as decimal text.
double seconds_key(const EnvLookup& env, const char* key, const char* fallback, double most) {
  const std::string text = value_or(env, key, fallback);
  double value = 0.0;
  if (!parse_real(text, value) || !(value > 0.0) || value > most) {
    throw ConfigError(std::string(key) + " must be a number of seconds above 0 and at most " +
                      std::to_string(static_cast<int>(most)) + ", got '" + text + "'");
  }
  return value;
}

// An integer key within [low, high]; the message names the key either way.
long long bounded_integer_key(const EnvLookup& env, const char* key, const char* fallback, long long low,
                              long long high) {
  const long long value = integer_key(env, key, fallback);
  if (value < low || value > high) {
    throw ConfigError(std::string(key) + " must be between " + std::to_string(low) + " and " + std::to_string(high) +
                      ", got " + std::to_string(value));
  }
  return value;
}

// A path setting as the operator writes it: "~" or "~/..." from the home directory,
// relative paths against the working directory.
fs::path absolute_setting_path(std::string raw) {
  if (raw[0] == '~' && (raw.size() == 1 || raw[1] == '/')) {
#ifdef _WIN32
    raw = home_directory().string() + raw.substr(1);
#else
    const char* home = std::getenv("HOME");
    raw = std::string(home ? home : "") + raw.substr(1);
#endif
  }
  return fs::absolute(path_from_utf8(raw));
}

fs::path resolve_data_dir(const EnvLookup& env, Platform platform) {
  std::string raw = trim(value_or(env, "FT8_DATA_DIR", ""));
  if (raw.empty()) {
    return default_data_dir(platform, env, home_directory(), fs::current_path());
  }
  return fs::weakly_canonical(absolute_setting_path(raw));
}

fs::path resolve_country_file(const EnvLookup& env, Platform platform) {
  std::string raw = trim(value_or(env, "FT8_COUNTRY_FILE", ""));
  if (raw.empty()) return default_country_file(platform, program_directory());
  return absolute_setting_path(raw).lexically_normal();
}

// "a.example, B.example,," -> {"a.example", "b.example"}
std::vector<std::string> host_list(const std::string& text) {
  std::vector<std::string> hosts;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    part = to_lower_ascii(trim(part));
    if (!part.empty()) hosts.push_back(part);
  }
  return hosts;
}

// "host:port" or "[v6-address]:port" -> host (without brackets) and port 1-65535.
void parse_report_server(const std::string& text, std::string& host, int& port) {
  const std::string value = trim(text);
  const auto refuse = [&] {
    throw ConfigError("FT8_SPOT_REPORT_SERVER must be host:port with a port from 1 to 65535, got '" + text + "'");
  };
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) refuse();
  std::string name = value.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string::npos) {
    refuse();  // an IPv6 address needs its brackets
  }
  long long number = 0;
  if (name.empty() || !parse_integer(value.substr(colon + 1), number) || number < 1 || number > 65535) refuse();
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7F || c == '[' || c == ']' || c == '/') refuse();
  }
  host = name;
  port = static_cast<int>(number);
}

std::string antenna_text(const EnvLookup& env) {
  std::string antenna = trim(value_or(env, "FT8_ANTENNA", ""));
  if (!is_valid_utf8(antenna) || utf8_length(antenna) > MAX_ANTENNA_CHARACTERS) {
    throw ConfigError("FT8_ANTENNA must be UTF-8 text of at most " + std::to_string(MAX_ANTENNA_CHARACTERS) +
                      " characters");
  }
  for (unsigned char c : antenna) {
    if (c < ' ' || c == 0x7F) throw ConfigError("FT8_ANTENNA must not hold control characters");
  }
  return antenna;
}

// Reports name the station that hears: its own call and locator, not the placeholders.
void check_report_station(const Settings& s) {
  if (s.station_call.empty() || s.station_call == DEFAULT_STATION_CALL || s.station_grid.empty() ||
      s.station_grid == DEFAULT_STATION_GRID) {
    throw ConfigError("Reception reports (FT8_SPOT_REPORTS=1) need the station's own call and locator: set "
                      "FT8_STATION_CALL (not N0CALL) and FT8_STATION_GRID (not AA00AA)");
  }
}

constexpr size_t MAXIMUM_UDP_ID_CHARACTERS = 64;

void read_companion_keys(const EnvLookup& env, Settings& s) {
  s.udp_server = trim(value_or(env, "FT8_UDP_SERVER", ""));
  s.udp_id = trim(value_or(env, "FT8_UDP_ID", "Quillmere"));
  if (s.udp_id.empty() || !is_valid_utf8(s.udp_id) || utf8_length(s.udp_id) > MAXIMUM_UDP_ID_CHARACTERS) {
    throw ConfigError("FT8_UDP_ID must be 1 to 64 characters of UTF-8 text");
  }
  const long long ttl = integer_key(env, "FT8_UDP_MULTICAST_TTL", "1");
  if (ttl < 0 || ttl > 255) {
    throw ConfigError("FT8_UDP_MULTICAST_TTL must be between 0 and 255, got " + std::to_string(ttl));
  }
  s.udp_multicast_ttl = static_cast<int>(ttl);
  s.udp_interface = trim(value_or(env, "FT8_UDP_INTERFACE", ""));
}

}  // namespace

std::string Settings::spot_report_server() const {
  const bool v6 = spot_report_host.find(':') != std::string::npos;
  return (v6 ? "[" + spot_report_host + "]" : spot_report_host) + ":" + std::to_string(spot_report_port);
}

Settings Settings::from_env(const EnvLookup& env, Platform platform) {
  Settings s;
  s.data_dir = resolve_data_dir(env, platform);
  std::error_code ec;
  fs::create_directories(s.data_dir, ec);
  if (ec || !fs::is_directory(s.data_dir)) {
    throw ConfigError("Cannot create data directory " + s.data_dir.string() + ": " +
                      (ec ? ec.message() : std::string("a file is in the way")));
  }

  s.live_radio = equals_one(env, "FT8_LIVE_RADIO", "0");
  s.admin_token = value_or(env, "FT8_ADMIN_TOKEN", "");
  if (s.live_radio && utf8_length(s.admin_token) < 24) {
    throw ConfigError("Live radio mode requires a unique FT8_ADMIN_TOKEN of at least 24 characters");
  }

  s.rigctld_host = value_or(env, "FT8_RIGCTLD_HOST", "127.0.0.1");
  long long port = integer_key(env, "FT8_RIGCTLD_PORT", "4532");
  if (port < 0 || port > 65535) {
    throw ConfigError("FT8_RIGCTLD_PORT must be between 0 and 65535, got " + std::to_string(port));
  }
  s.rigctld_port = static_cast<int>(port);
  s.rigctld_timeout_seconds = seconds_key(env, "FT8_RIGCTLD_TIMEOUT_SECONDS", "8", 120.0);
  s.jt9_time_limit_seconds = seconds_key(env, "FT8_JT9_TIME_LIMIT_SECONDS", "20", 3600.0);
  s.fail_closed = equals_one(env, "FT8_FAIL_CLOSED", "1");
  s.audio_device = value_or(env, "FT8_AUDIO_DEVICE", default_audio_device(platform));
  s.decoder_enabled = equals_one(env, "FT8_DECODER_ENABLED", platform == Platform::Windows ? "0" : "1");
  s.station_call = to_upper_ascii(trim(value_or(env, "FT8_STATION_CALL", DEFAULT_STATION_CALL)));
  s.station_grid = to_upper_ascii(trim(value_or(env, "FT8_STATION_GRID", DEFAULT_STATION_GRID)));
  s.rig_model_id = integer_key(env, "FT8_RIG_MODEL_ID", "3085");
  s.rig_name = trim(value_or(env, "FT8_RIG_NAME", "Icom IC-705"));
  s.rig_connection = trim(value_or(env, "FT8_RIG_CONNECTION", "serial"));
  s.rig_port = trim(value_or(env, "FT8_RIG_PORT", ""));
  s.rig_baud = trim(value_or(env, "FT8_RIG_BAUD", "auto"));
  s.rig_ptt = to_upper_ascii(trim(value_or(env, "FT8_RIG_PTT", "RIG")));
  s.rig_civ_address = trim(value_or(env, "FT8_RIG_CIV_ADDRESS", ""));
  s.allowed_hosts = host_list(value_or(env, "QUILLMERE_ALLOWED_HOSTS", ""));
  s.country_file = resolve_country_file(env, platform);
  s.spot_reports = equals_one(env, "FT8_SPOT_REPORTS", "0");
  const std::string server = value_or(env, "FT8_SPOT_REPORT_SERVER", "");
  if (!trim(server).empty()) parse_report_server(server, s.spot_report_host, s.spot_report_port);
  s.antenna = antenna_text(env);
  if (s.spot_reports) check_report_station(s);
  read_companion_keys(env, s);
  s.event_retention_days = static_cast<int>(bounded_integer_key(env, "FT8_EVENT_RETENTION_DAYS", "90", 1, 36500));
  s.spot_retention_days = static_cast<int>(bounded_integer_key(env, "FT8_SPOT_RETENTION_DAYS", "30", 0, 3650));
  s.min_free_mb = bounded_integer_key(env, "FT8_MIN_FREE_MB", "200", 0, 1048576);
  return s;
}

Settings Settings::from_env() { return from_env(process_env(), current_platform()); }

}  // namespace quillmere
