// The Hamlib catalog of the setup wizard: the rig models that the installed `rigctl` lists,
// Hamlib's version line, model suggestions for detected serial ports, and the CAT speeds
// and PTT methods a setup request may use.
//
// Nothing is cached: every call runs `rigctl` again. `rigctl` is found with find_binary
// (else the bare name is run through the system's program search), started without a
// shell with exactly one argument, and killed when it passes its time limit. Failures
// never reach callers: the model list becomes empty, the version absent.
// Pure functions apart from those runs; safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.hpp"
#include "radio/discovery.hpp"

namespace quillmere {

// One row of the Hamlib catalog.
struct HamlibRigModel {
  long long model_id = 0;       // Hamlib's rig model number
  std::string manufacturer;     // maker column
  std::string model;            // model column
  std::string backend_version;  // may be empty
  std::string status;           // may be empty

  // "{manufacturer} {model}" with surrounding white space removed.
  std::string display_name() const;

  bool operator==(const HamlibRigModel&) const = default;
};

// The five fields in order, then display_name.
Json to_json(const HamlibRigModel& row);

inline constexpr std::array<std::string_view, 10> ALLOWED_BAUD_RATES = {
    "auto", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200", "230400"};
inline constexpr std::array<std::string_view, 4> ALLOWED_PTT_TYPES = {"RIG", "DTR", "RTS", "NONE"};

// Time limits of the two rigctl runs, in seconds.
inline constexpr double RIGCTL_LIST_TIMEOUT_SECONDS = 10.0;
inline constexpr double RIGCTL_VERSION_TIMEOUT_SECONDS = 5.0;

// The rows of `rigctl -l` output in output order. A line counts when, stripped, it begins
// with a digit and splits (at runs of two or more white-space characters) into at least
// three columns whose first is all digits; other lines are skipped silently.
std::vector<HamlibRigModel> parse_rigctl_list(std::string_view output);

// Runs `{rigctl} -l` (10 s limit). Empty when it cannot start, times out or exits non-zero.
std::vector<HamlibRigModel> list_hamlib_rigs(const std::string& rigctl_binary = "rigctl");

// Runs `{rigctl} --version` (5 s limit): the first line of standard output (of standard
// error when standard output is empty), stripped. Absent when it cannot start, times out,
// or printed nothing. The exit status is not looked at.
std::optional<std::string> hamlib_version(const std::string& rigctl_binary = "rigctl");

// Comparison text: upper case, only A-Z and 0-9 kept ("IC-705" → "IC705").
std::string normalized(std::string_view value);

// Suggestions for the serial candidates, grouped by candidate in candidate order: up to
// three best-scoring rows each (35 maker, 80 model, 60 model in the path), each model at
// most once in the whole list. Each is the row's JSON plus "serial_path" and "confidence"
// ("high" from a score of 80, else "possible").
Json suggest_radio_models(const std::vector<SerialCandidate>& serial_candidates,
                          const std::vector<HamlibRigModel>& rigs);

inline constexpr std::string_view CATALOG_NOTE =
    "The model list comes from this Pi's installed Hamlib catalog. Hardware detection can suggest a radio, "
    "but the operator must confirm the exact model and radio-side CAT settings.";

// The catalog object: runs `rigctl -l`, then `rigctl --version`, and combines them with the
// discovery lists, the allowed speeds and PTT methods, transmit_locked and the note.
Json catalog_payload(const std::vector<SerialCandidate>& serial_candidates,
                     const std::vector<AudioCandidate>& audio_candidates,
                     const std::string& rigctl_binary = "rigctl");

}  // namespace quillmere
