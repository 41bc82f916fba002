// FT8 message interpretation, Maidenhead locators, distances and age texts.
//
// Pure functions of the decoder module: no state, no locks, no exceptions. Invalid input
// gives an empty result (nullopt, false, no station). Timestamps are shown with utc_iso of
// json_text.hpp ("2024-06-01T12:00:15+00:00").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere {

// Length of one FT8 cycle in seconds.
inline constexpr int FT8_PERIOD_SECONDS = 15;
// Least audio a finished cycle must hold to be decoded.
inline constexpr double MINIMUM_CYCLE_SECONDS = 13.5;
// Decode records kept by the decoder, and the largest snapshot limit.
inline constexpr int MAX_DECODE_HISTORY = 200;
// Most stations in the call roster.
inline constexpr int MAX_ROSTER_SIZE = 50;

// Removes every "<", ">" and ";" from both ends of a token (not from its middle) and
// upper-cases it (ASCII).
std::string normalize_token(std::string_view token);

// True when the normalised token is 3 to 15 characters of A-Z, 0-9 and "/", with at least
// one letter and one digit. Locators ("FN31") and "RR73" pass too; "CQ", "73", "-12" do not.
bool valid_callsign(std::string_view token);

// True when the token, trimmed and upper-cased, is two letters A-R, two digits and
// optionally two letters A-X (4 or 6 characters). Angle brackets are not removed here.
bool valid_grid(std::string_view token);

// What a decoded message says about the station heard.
struct StationInfo {
  std::optional<std::string> station;  // callsign of the station heard
  std::optional<std::string> grid;     // locator it sent
  bool is_cq = false;                  // the message starts with "CQ"
};

// How the decoder prints a call it knows only by its hash.
inline constexpr std::string_view HASHED_CALL = "<...>";

// Interprets a message. The calls are the callsign-shaped tokens in message order, leaving
// out the token taken as the locator; a hashed call ("<...>") keeps its place among them as an
// unknown station. The station is the first call of a CQ, otherwise the second call when
// there are two or more (the sender of "TO FROM ..."), else the first. `own_call` (possibly
// empty) keeps the service's own call from being taken for the station when the message names
// two or more calls. An unknown station gives no station: "OT4B <...> -19" names only the
// station being called.
StationInfo station_from_message(std::string_view message, std::string_view own_call);

// Centre of a 4- or 6-character locator as (latitude, longitude) in degrees; nullopt when
// the locator is invalid. Surrounding white space and letter case are ignored.
std::optional<std::pair<double, double>> maidenhead_to_lat_lon(std::string_view locator);

// Great-circle distance between two locators in whole miles (Earth radius 3958.8 miles,
// rounded to nearest, ties to even); nullopt when either locator is invalid or empty.
std::optional<long long> distance_miles(std::string_view first, std::string_view second);

// Short age text for an age in seconds (not negative): "Now" below 8 s, then "15 sec",
// "30 sec", "45 sec", and from 60 s the whole minutes ("1 min", "60 min", ...).
std::string format_seen(double age_seconds);

}  // namespace quillmere
