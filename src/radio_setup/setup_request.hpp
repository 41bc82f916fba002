// The last stage of the setup wizard: the operator's proposed radio setup
// (`RadioSetupRequest`) with its field and record rules, the probe that tests it without
// touching the radio, the apply queue files for the privileged applier outside the
// service, and the setup status.
//
// Threading: validation and the probe keep no state. queue_radio_setup holds one lock of
// this module for its whole run, so two queue writes in one process never overlap (their
// temporary files are named after the process, not the write).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.hpp"
#include "radio/discovery.hpp"
#include "radio_setup/catalog.hpp"
#include "record_reader.hpp"

namespace quillmere {

// Messages of the field and record rules, shown to the operator as they are.
inline constexpr std::string_view NAME_REQUIRED_MESSAGE = "A radio manufacturer and model are required";
inline constexpr std::string_view BAUD_MESSAGE = "Unsupported CAT baud rate";
inline constexpr std::string_view PTT_MESSAGE = "Unsupported PTT method";
inline constexpr std::string_view CIV_FORM_MESSAGE = "CI-V address must be decimal or hexadecimal, such as 0xA4";
inline constexpr std::string_view CIV_RANGE_MESSAGE = "CI-V address must be between 0 and 255";
inline constexpr std::string_view AUDIO_DEVICE_MESSAGE = "Select a detected radio audio device";
inline constexpr std::string_view SERIAL_PORT_MESSAGE = "Select a detected serial device";
inline constexpr std::string_view NETWORK_FORM_MESSAGE = "Network address must use host:port";
inline constexpr std::string_view NETWORK_PORT_MESSAGE = "Network port must be between 1 and 65535";
inline constexpr std::string_view NETWORK_HOST_MESSAGE = "Network host contains unsupported characters";

// The proposed setup. After from_json every text field holds its normalised value.
struct RadioSetupRequest {
  long long model_id = 0;                 // 1 to 999999
  std::string manufacturer;               // 1 to 80 characters as received; name rule
  std::string model_name;                 // 1 to 120 characters as received; name rule
  std::string connection_type = "serial";  // "serial" or "network"
  std::string rig_port;                   // 1 to 300 characters as received; record rule
  std::string baud = "auto";              // one of ALLOWED_BAUD_RATES
  std::string ptt_type = "RIG";           // one of ALLOWED_PTT_TYPES
  std::optional<std::string> civ_address;  // at most 12 characters as received
  std::string audio_device;               // 1 to 200 characters as received; audio rule

  // Reads the record from a JSON object. Types and bounds are tested on the values as
  // received (lengths in code points), then each field's rule, in field order; every
  // failing field is reported (the field's name, the rule's text). The record rule
  // validate_connection runs only when all fields passed (reported for the whole record,
  // empty field name). Returns nothing when anything failed, with `failures` filled.
  // Members not listed are ignored; text fields take JSON strings only; audio_device
  // defaults to default_audio_device().
  static std::optional<RadioSetupRequest> from_json(const Json& body, std::vector<RecordFailure>& failures);
};

// The nine fields in order (civ_address null when absent).
Json to_json(const RadioSetupRequest& request);

// Field rules: each returns the normalised value or throws InvalidValue with its message.
// Surrounding white space counts in the Unicode sense (no-break space included).
std::string normalize_name(std::string_view value);   // inner runs of white space → one blank
std::string validate_baud(std::string_view value);    // stripped, lower case
std::string validate_ptt_type(std::string_view value);  // stripped, upper case
std::optional<std::string> validate_civ_address(const std::optional<std::string>& value);  // stripped, unconverted
std::string validate_audio_device(std::string_view value);  // stripped
// Record rule on rig_port for the connection type; returns the stripped port ("com7" →
// "COM7"). Serial device paths never leave /dev (a ".." component is refused).
std::string validate_connection(std::string_view connection_type, std::string_view rig_port);

// Whether a serial port is there. Elsewhere than Windows: the device path, taken relative
// to `dev_root` ("/" in the service; tests point it at a directory of their own), exists
// with symbolic links followed. On Windows: the port name is among the enumerated ports.
bool serial_port_present(std::string_view rig_port, const std::filesystem::path& dev_root = "/");

// Whether "host:port" accepts a TCP connection: every address the host resolves to is
// tried, all within `timeout_seconds`; an opened connection is closed at once with
// nothing sent. Any failure (refused, unreachable, timed out, name not found) is false.
bool network_endpoint_present(std::string_view host_port, double timeout_seconds = 0.6);

// The probe's connection check: whether the serial device or the network endpoint is there,
// with the detail text that says so.
struct ConnectionCheck {
  bool present = false;
  std::string detail;
};

// Serial ports through serial_port_present; network endpoints through `endpoint_present`
// (network_endpoint_present when empty), which may wait on a name lookup.
ConnectionCheck check_connection(const RadioSetupRequest& request, const std::filesystem::path& dev_root = "/",
                                 const std::function<bool(const std::string& host_port)>& endpoint_present = {});

// The probe object {checks, connection_detail, current_frequency_hz, current_mode,
// ready_to_apply, transmit_locked, ptt_test_performed, guidance} for a validated request.
// Never fails on account of the hardware.
Json probe_setup_request(const RadioSetupRequest& request, const std::vector<HamlibRigModel>& available_models,
                         const std::vector<AudioCandidate>& audio_candidates,
                         std::optional<long long> current_frequency, const std::optional<std::string>& current_mode,
                         const std::filesystem::path& dev_root = "/");
// The same with the connection check already made.
Json probe_setup_request(const RadioSetupRequest& request, const std::vector<HamlibRigModel>& available_models,
                         const std::vector<AudioCandidate>& audio_candidates,
                         std::optional<long long> current_frequency, const std::optional<std::string>& current_mode,
                         const ConnectionCheck& connection);

// Writes "pending.json" and then "status.json" in `setup_dir` (created with its parents),
// each through "{name}.{pid}.tmp" created with mode 0640 and renamed over the final name,
// so a reader sees either the old file or the whole new one. Returns the queue answer.
// Failures (directory, disk, permission, a setup directory that is a link) are thrown; the
// files already renamed stay.
Json queue_radio_setup(const RadioSetupRequest& request, const std::filesystem::path& setup_dir);

// {state "idle", transmit_locked, current null} merged with the members of
// "status.json" (skipped when missing, a link, unreadable, not JSON or not an object),
// `current` from the configuration file (`radio_config` elsewhere than Windows;
// "current.json" of the setup directory on Windows) when it is no link and reads as JSON,
// and transmit_locked forced true. A setup directory that is itself a link is not read.
Json setup_status(const std::filesystem::path& setup_dir,
                  const std::filesystem::path& radio_config = "/etc/quillmere/radio.json");

}  // namespace quillmere
