// First-transmit preparation: the read-only readiness report that says what is ready for the
// station's first supervised transmission and what is not.
//
// Nothing here keys the radio or writes anything: the report reads the station identity,
// the radio through the providers it is given, the clock synchronisation (timedatectl), the
// ALSA card lists and an offline test waveform, and runs the safety policy as a self-test
// under the first-transmit limits. Every function builds its results anew; there is no
// shared state, so any thread may call them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models.hpp"
#include "safety/safety.hpp"

namespace quillmere {

// The conservative limits of the first transmission.
struct FirstTransmitLimits {
  double maximum_power_w = 1.0;
  double maximum_keyed_seconds = 14.0;
  double swr_warn = 1.8;
  double swr_reduce = 2.0;
  double swr_stop = 2.5;
  double swr_hard_stop = 3.0;
  double maximum_alc_percent = 5.0;
  int audio_offset_hz = 1500;

  // The policy thresholds for these limits: SWR values copied, ALC limit copied, minimum and
  // tune power = maximum_power_w, tune timeout = whole seconds of maximum_keyed_seconds,
  // temperature limit at its default. Throws InvalidValue for an SWR value below 1.0.
  SafetyThresholds safety_thresholds() const;
  // The eight fields in declaration order.
  Json as_dict() const;
};

struct StationIdentity {
  std::string callsign;
  std::string grid;
};

// Trims and upper-cases both. The callsign must be 3-12 characters A-Z/0-9, optionally
// followed by "/" and 1-4 characters A-Z/0-9; the grid a four- or six-character Maidenhead
// locator (AA00 or AA00AA with letters A-R, then A-X). The callsign is checked first.
// Throws InvalidValue with "Station callsign is not valid for the dry-run sequence" or
// "Station grid must be a four- or six-character Maidenhead locator".
StationIdentity normalize_station_identity(const std::string& callsign, const std::string& grid);

// The six messages of a standard FT8 contact between the station and a remote station:
// CQ, the remote's answer, report, roger-report, RR73, 73. Both identities are normalised
// first (the station's, then the remote's); a failure propagates as InvalidValue.
std::vector<std::string> standard_ft8_sequence(const std::string& callsign, const std::string& grid,
                                               const std::string& remote_call = "W1AW",
                                               const std::string& remote_grid = "FN31");

// Whether the system clock is NTP-synchronised, per `timedatectl show
// --property=NTPSynchronized --value` found on PATH: true for "yes", false for "no", nothing
// when the program is missing, cannot start, exceeds `timeout_seconds` (it is then killed),
// exits non-zero or answers anything else.
std::optional<bool> ntp_synchronized(double timeout_seconds = 3.0);

// Whether the radio's USB sound device offers playback: both files are read as UTF-8 (bad
// bytes replaced) and lower-cased; true when the PCM list names "playback" and the PCM list
// or the card list names the hint (lower-cased), or the card list names "usb audio". False
// when either file cannot be read.
bool usb_playback_present(const std::filesystem::path& pcm_path = "/proc/asound/pcm",
                          const std::filesystem::path& cards_path = "/proc/asound/cards",
                          const std::string& card_hint = "CODEC");

// True when a path was given, it names a regular file (through symbolic links) and the file
// is larger than a bare 44-byte WAV header.
bool offline_waveform_present(const std::optional<std::filesystem::path>& path);

// The safety policy's self-test under `limits`: six made-up readings must give their
// expected actions (and the ALC case a drive of exactly 28), followed by three fixed
// entries. Returns the nine names with their outcome texts, in order. A result that breaks
// the policy throws std::runtime_error ("Safety simulation {name} returned {action}" or
// "ALC simulation did not lower audio drive").
Json simulate_interlocks(const FirstTransmitLimits& limits = {});

// What the report reads. Providers are called once each, in the order frequency, mode,
// PTT, telemetry; an empty provider counts as a read that gave nothing.
struct ReadinessInputs {
  bool live_radio = false;
  std::string callsign;
  std::string grid;
  std::function<std::optional<long long>()> frequency_provider;
  std::function<std::optional<std::string>()> mode_provider;
  std::function<std::optional<bool>()> ptt_provider;
  std::function<Telemetry()> telemetry_provider;
  std::optional<std::filesystem::path> offline_waveform_path;
  std::filesystem::path pcm_path = "/proc/asound/pcm";
  std::filesystem::path cards_path = "/proc/asound/cards";
  FirstTransmitLimits limits;  // the interlock simulation and the reported limits
};

// The readiness report: phase, completion flag, lock state, radio reads, the twelve checks,
// limits, message sequence, interlock simulation, telemetry, errors, warnings and the
// operator's remaining checks. Hardware and system failures become false checks and
// error/warning texts; an invalid identity becomes the first error. Only a broken safety
// policy throws (std::runtime_error from simulate_interlocks).
Json readiness_report(const ReadinessInputs& inputs);

}  // namespace quillmere
