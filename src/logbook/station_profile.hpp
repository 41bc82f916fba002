// StationProfile: one persisted station set-up (who transmits, from where, with which radio
// and on which bands), its validation and its JSON forms, and the two default profiles that
// are seeded into an empty store.
//
// Records are plain values; the functions are pure and safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models.hpp"

namespace quillmere {

// The 13 bands a new profile may transmit on, in this order.
const std::vector<std::string>& default_enabled_bands();

struct StationProfile {
  std::string id;
  std::string name;
  std::string station_call;
  std::string operator_call;
  std::string grid;
  std::string radio_model = "Icom IC-705";
  std::string location = "Test bench";
  double default_power_w = 10.0;  // watts, 0.1 to 100.0 inclusive
  std::vector<std::string> enabled_bands = default_enabled_bands();
  std::vector<std::string> antenna_approved_bands;
  std::string tuner_mode = "none";
  std::optional<std::string> tqsl_location;
  std::optional<std::string> qrz_book_name;
  std::string n3fjp_host = "127.0.0.1";
  long long n3fjp_port = 1100;

  bool operator==(const StationProfile&) const = default;
};

inline constexpr double MIN_POWER_W = 0.1;
inline constexpr double MAX_POWER_W = 100.0;

// One rule a JSON object broke: the member (with a list index for list items; empty for
// the object itself), the message and a short kind.
struct ProfileFailure {
  std::vector<Json> loc;  // member name, then an index for a list item
  std::string msg;
  std::string type;
};

// Reads a profile from a JSON object. Members that are not fields are ignored; absent fields
// take their defaults. Returns nothing and fills `failures` (every broken rule) when the
// object is invalid: a missing required field, a value of the wrong type (null only for the
// two optional texts), or default_power_w outside 0.1–100.0.
std::optional<StationProfile> profile_from_json(const Json& value, std::vector<ProfileFailure>& failures);

// As above, but throws InvalidValue listing the failures.
StationProfile profile_from_json(const Json& value);

// Every field in declaration order; absent optional texts as null.
Json to_json(const StationProfile& profile);

// The stored form: compact JSON, members in field order, non-ASCII unescaped.
std::string profile_payload(const StationProfile& profile);

// The defaults seeded into an empty store ("ic705-demo" and "ic7300-demo").
StationProfile default_705();
StationProfile default_7300();

}  // namespace quillmere
