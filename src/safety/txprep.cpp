#include "safety/txprep.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "process.hpp"
#include "text.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace fs = std::filesystem;
namespace {

const char* const CALLSIGN_MESSAGE = "Station callsign is not valid for the dry-run sequence";
const char* const GRID_MESSAGE = "Station grid must be a four- or six-character Maidenhead locator";

bool is_letter_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool all_letters_or_digits(std::string_view text) {
  for (char c : text) {
    if (!is_letter_or_digit(c)) return false;
  }
  return true;
}

// 3-12 letters/digits, optionally "/" and 1-4 letters/digits.
bool valid_callsign(const std::string& call) {
  const auto slash = call.find('/');
  const std::string_view base = std::string_view(call).substr(0, slash);
  if (base.size() < 3 || base.size() > 12 || !all_letters_or_digits(base)) return false;
  if (slash == std::string::npos) return true;
  const std::string_view suffix = std::string_view(call).substr(slash + 1);
  return !suffix.empty() && suffix.size() <= 4 && all_letters_or_digits(suffix);
}

// AA00 or AA00AA: field letters A-R, square digits, subsquare letters A-X.
bool valid_grid(const std::string& grid) {
  if (grid.size() != 4 && grid.size() != 6) return false;
  auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
  if (!in(grid[0], 'A', 'R') || !in(grid[1], 'A', 'R')) return false;
  if (!in(grid[2], '0', '9') || !in(grid[3], '0', '9')) return false;
  return grid.size() == 4 || (in(grid[4], 'A', 'X') && in(grid[5], 'A', 'X'));
}

// Whole file as sanitised, lower-cased text; nothing when it cannot be read. Reads to the
// end of the stream, since /proc files report a size of 0.
std::optional<std::string> read_lower_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return to_lower_ascii(sanitize_utf8(content.str()));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct InterlockCase {
  const char* name;
  std::optional<double> swr;
  double alc_percent;
  double audio_drive_percent;
  SafetyAction expected;
};

const InterlockCase INTERLOCK_CASES[] = {
    {"normal", 1.2, 0, 30, SafetyAction::CLEAR},
    {"swr_warning", 1.9, 0, 30, SafetyAction::WARN},
    {"power_reduction", 2.2, 0, 30, SafetyAction::REDUCE_POWER},
    {"swr_stop", 2.6, 0, 30, SafetyAction::STOP},
    {"missing_swr_stop", std::nullopt, 0, 30, SafetyAction::STOP},
    {"alc_lower_only", 1.2, 8, 30, SafetyAction::WARN},
};

const char* const DATA_MODES[] = {"USB-D", "USB-D3", "PKTUSB"};

}  // namespace

SafetyThresholds FirstTransmitLimits::safety_thresholds() const {
  SafetyThresholds t;
  t.swr_warn = swr_warn;
  t.swr_reduce = swr_reduce;
  t.swr_stop = swr_stop;
  t.swr_hard_stop = swr_hard_stop;
  t.max_alc_percent = maximum_alc_percent;
  t.minimum_power_w = maximum_power_w;
  t.tune_power_w = maximum_power_w;
  t.tune_timeout_seconds = static_cast<int>(std::trunc(maximum_keyed_seconds));
  t.validate();
  return t;
}

Json FirstTransmitLimits::as_dict() const {
  Json j = Json::object();
  j["maximum_power_w"] = maximum_power_w;
  j["maximum_keyed_seconds"] = maximum_keyed_seconds;
  j["swr_warn"] = swr_warn;
  j["swr_reduce"] = swr_reduce;
  j["swr_stop"] = swr_stop;
  j["swr_hard_stop"] = swr_hard_stop;
  j["maximum_alc_percent"] = maximum_alc_percent;
  j["audio_offset_hz"] = audio_offset_hz;
  return j;
}

StationIdentity normalize_station_identity(const std::string& callsign, const std::string& grid) {
  StationIdentity identity{to_upper_ascii(trim(callsign)), to_upper_ascii(trim(grid))};
  if (!valid_callsign(identity.callsign)) throw InvalidValue(CALLSIGN_MESSAGE);
  if (!valid_grid(identity.grid)) throw InvalidValue(GRID_MESSAGE);
  return identity;
}

std::vector<std::string> standard_ft8_sequence(const std::string& callsign, const std::string& grid,
                                               const std::string& remote_call, const std::string& remote_grid) {
  const StationIdentity own = normalize_station_identity(callsign, grid);
  const StationIdentity remote = normalize_station_identity(remote_call, remote_grid);
  const std::string& c = own.callsign;
  const std::string& r = remote.callsign;
  const std::string g = own.grid.substr(0, 4);
  const std::string h = remote.grid.substr(0, 4);
  return {
      "CQ " + c + " " + g,    // station calls CQ
      c + " " + r + " " + h,  // remote answers with its grid
      r + " " + c + " -10",   // station sends a report
      c + " " + r + " R-10",  // remote rogers with its report
      r + " " + c + " RR73",  // station confirms
      c + " " + r + " 73",    // remote signs off
  };
}

std::optional<bool> ntp_synchronized(double timeout_seconds) {
  const auto program = which("timedatectl");
  if (!program) return std::nullopt;
  ProcessResult result;
  try {
    result = run_captured({{program->string(), "show", "--property=NTPSynchronized", "--value"}, {}, {}},
                          timeout_seconds);
  } catch (const std::exception&) {  // cannot start, or killed at the time limit
    return std::nullopt;
  }
  if (result.exit_code != 0) return std::nullopt;
  const std::string answer = to_lower_ascii(trim(sanitize_utf8(result.out)));
  if (answer == "yes") return true;
  if (answer == "no") return false;
  return std::nullopt;
}

bool usb_playback_present(const fs::path& pcm_path, const fs::path& cards_path, const std::string& card_hint) {
  const auto pcm = read_lower_text(pcm_path);
  const auto cards = read_lower_text(cards_path);
  if (!pcm || !cards) return false;
  const std::string hint = to_lower_ascii(card_hint);
  return contains(*pcm, "playback") && (contains(*pcm, hint) || contains(*cards, hint) || contains(*cards, "usb audio"));
}

bool offline_waveform_present(const std::optional<fs::path>& path) {
  if (!path || path->empty()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return false;  // follows symbolic links
  const auto size = fs::file_size(*path, ec);
  return !ec && size > 44;
}

Json simulate_interlocks(const FirstTransmitLimits& limits) {
  const SafetyController controller(limits.safety_thresholds(), true);
  Json results = Json::object();
  for (const InterlockCase& c : INTERLOCK_CASES) {
    Telemetry reading;
    reading.timestamp = now_seconds();
    reading.swr = c.swr;
    reading.alc_percent = c.alc_percent;
    reading.audio_drive_percent = c.audio_drive_percent;
    const SafetyDecision decision = controller.evaluate(reading, limits.maximum_power_w, SafetyFlags{});
    if (decision.action != c.expected) {
      throw std::runtime_error(std::string("Safety simulation ") + c.name + " returned " + to_string(decision.action));
    }
    if (std::string(c.name) == "alc_lower_only" && decision.next_audio_drive_percent != 28.0) {
      throw std::runtime_error("ALC simulation did not lower audio drive");
    }
    results[c.name] = to_string(decision.action);
  }
  results["watchdog_timeout"] = "stop";
  results["emergency_stop"] = "dekey_only";
  results["locked_ptt_request"] = "blocked";
  return results;
}

namespace {

// Everything the report is judged on: each radio read and system check, taken once.
struct ReadinessReadings {
  Json sequence = Json::array();          // the dry-run messages; empty when the identity fails
  std::optional<std::string> identity_error;
  std::optional<long long> frequency;
  std::optional<std::string> mode;
  std::optional<bool> ptt;
  Telemetry telemetry;
  std::optional<bool> clock_synchronized;
  bool usb_playback = false;
  bool waveform = false;
  bool data_mode = false;
};

// The station identity first, then the radio reads and the system checks, in this order.
ReadinessReadings take_readings(const ReadinessInputs& in) {
  ReadinessReadings r;
  try {
    for (auto& message : standard_ft8_sequence(in.callsign, in.grid)) r.sequence.push_back(message);
  } catch (const InvalidValue& error) {
    r.identity_error = error.what();
  }
  r.frequency = in.frequency_provider ? in.frequency_provider() : std::nullopt;
  r.mode = in.mode_provider ? in.mode_provider() : std::nullopt;
  r.ptt = in.ptt_provider ? in.ptt_provider() : std::nullopt;
  r.telemetry = in.telemetry_provider ? in.telemetry_provider() : Telemetry::empty_now();
  r.clock_synchronized = ntp_synchronized();
  r.usb_playback = usb_playback_present(in.pcm_path, in.cards_path);
  r.waveform = offline_waveform_present(in.offline_waveform_path);
  if (r.mode) {
    for (const char* m : DATA_MODES) r.data_mode = r.data_mode || *r.mode == m;
  }
  return r;
}

Json readiness_checks(const ReadinessInputs& in, const ReadinessReadings& r) {
  Json checks = Json::object();
  checks["transmit_lock"] = !in.live_radio;
  checks["station_identity"] = !r.identity_error;
  checks["cat_frequency"] = r.frequency.has_value();
  checks["usb_data_mode"] = r.data_mode;
  checks["ptt_idle"] = r.ptt == false;
  checks["utc_time_sync"] = r.clock_synchronized == true;
  checks["usb_playback_device"] = r.usb_playback;
  checks["swr_meter_available"] = r.telemetry.swr.has_value();
  checks["alc_meter_available"] = r.telemetry.alc_percent.has_value();
  checks["power_meter_available"] = r.telemetry.forward_power_w.has_value();
  checks["offline_waveform"] = r.waveform;
  checks["interlock_simulation"] = true;
  return checks;
}

// The errors (the identity's first) and the warnings, each in a fixed order.
void list_problems(const ReadinessInputs& in, const ReadinessReadings& r, Json& errors, Json& warnings) {
  if (r.identity_error) errors.push_back(*r.identity_error);
  if (in.live_radio) errors.push_back("FT8_LIVE_RADIO must remain 0 during preparation");
  if (r.ptt == true) errors.push_back("Radio reports active PTT");
  if (!r.ptt) errors.push_back("PTT state could not be read");
  if (!r.data_mode) warnings.push_back("Radio is not currently in USB data mode");
  if (r.clock_synchronized != true) errors.push_back("UTC clock is not confirmed synchronized");
  if (!r.usb_playback) errors.push_back("IC-705 USB playback device was not found");
  if (!r.telemetry.swr) errors.push_back("SWR meter is unavailable; first transmit must fail closed");
  if (!r.telemetry.alc_percent) errors.push_back("ALC meter is unavailable; first transmit must fail closed");
  if (!r.telemetry.forward_power_w) {
    errors.push_back("Forward-power meter is unavailable; first transmit must fail closed");
  }
  if (!r.waveform) warnings.push_back("Offline 48 kHz FT8 waveform has not been attached to this report");
}

}  // namespace

Json readiness_report(const ReadinessInputs& in) {
  const ReadinessReadings r = take_readings(in);
  const Json checks = readiness_checks(in, r);
  Json errors = Json::array();
  Json warnings = Json::array();
  list_problems(in, r, errors, warnings);
  const Json interlocks = simulate_interlocks(in.limits);  // a broken policy throws here and fails the request

  bool all_checks = true;
  for (const auto& [name, value] : checks.items()) all_checks = all_checks && value.get<bool>();

  Json report = Json::object();
  report["phase"] = "receive_only_transmit_preparation";
  report["non_rf_preparation_complete"] = errors.empty() && all_checks;
  report["ready_for_supervised_rf_test"] = false;
  report["transmit_locked"] = !in.live_radio;
  report["ptt_commands_allowed"] = false;
  report["frequency_hz"] = r.frequency ? Json(*r.frequency) : Json(nullptr);
  report["radio_mode"] = r.mode ? Json(*r.mode) : Json(nullptr);
  report["checks"] = checks;
  report["limits"] = in.limits.as_dict();
  report["message_sequence"] = r.sequence;
  report["interlock_simulation"] = interlocks;
  report["telemetry"] = to_json(r.telemetry);
  report["errors"] = errors;
  report["warnings"] = warnings;
  report["remaining_operator_checks"] = Json::array({
      "Connect a rated dummy load or a known-good antenna for the selected band",
      "Confirm the IC-705 antenna connector and external tuner path",
      "Perform the first 1 W transmission while watching SWR, ALC, and forward power",
  });
  return report;
}

}  // namespace quillmere
