#include "decoder/messages.hpp"

#include <cmath>
#include <vector>

#include "json_text.hpp"
#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_bracket(char c) { return c == '<' || c == '>' || c == ';'; }

constexpr double EARTH_RADIUS_MILES = 3958.8;

double radians(double degrees) { return degrees * (M_PI / 180.0); }

}  // namespace

std::string normalize_token(std::string_view token) {
  size_t begin = 0;
  size_t end = token.size();
  while (begin < end && is_bracket(token[begin])) ++begin;
  while (end > begin && is_bracket(token[end - 1])) --end;
  return to_upper_ascii(token.substr(begin, end - begin));
}

bool valid_callsign(std::string_view token) {
  const std::string call = normalize_token(token);
  if (call.size() < 3 || call.size() > 15) return false;
  bool letter = false;
  bool digit = false;
  for (char c : call) {
    if (is_upper(c)) {
      letter = true;
    } else if (is_digit(c)) {
      digit = true;
    } else if (c != '/') {
      return false;
    }
  }
  return letter && digit;
}

bool valid_grid(std::string_view token) {
  const std::string grid = to_upper_ascii(trim(token));
  if (grid.size() != 4 && grid.size() != 6) return false;
  auto field = [](char c) { return c >= 'A' && c <= 'R'; };
  auto subsquare = [](char c) { return c >= 'A' && c <= 'X'; };
  if (!field(grid[0]) || !field(grid[1]) || !is_digit(grid[2]) || !is_digit(grid[3])) return false;
  return grid.size() == 4 || (subsquare(grid[4]) && subsquare(grid[5]));
}

StationInfo station_from_message(std::string_view message, std::string_view own_call) {
  const std::vector<std::string> raw_tokens = split_whitespace(message);
  std::vector<std::string> tokens;
  for (const auto& raw : raw_tokens) tokens.push_back(normalize_token(raw));
  StationInfo info;
  if (tokens.empty()) return info;
  info.is_cq = tokens.front() == "CQ";

  // The locator: the last locator-shaped token ("RR73" only in a CQ).
  std::optional<size_t> grid_at;
  for (size_t i = tokens.size(); i-- > 0;) {
    if (valid_grid(tokens[i]) && (info.is_cq || tokens[i] != "RR73")) {
      grid_at = i;
      info.grid = tokens[i];
      break;
    }
  }

  // The calls in message order: callsign-shaped tokens other than the locator, and hashed
  // calls, which keep their place as unknown stations (nullopt).
  std::vector<std::optional<std::string>> calls;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (grid_at && i == *grid_at) continue;
    if (raw_tokens[i] == HASHED_CALL) {
      calls.emplace_back(std::nullopt);
    } else if (valid_callsign(tokens[i])) {
      calls.emplace_back(tokens[i]);
    }
  }
  if (calls.empty()) return info;

  std::optional<std::string> station = (!info.is_cq && calls.size() >= 2) ? calls[1] : calls[0];
  if (!own_call.empty() && station == own_call && calls.size() >= 2) station = calls[0];
  info.station = station;
  return info;
}

std::optional<std::pair<double, double>> maidenhead_to_lat_lon(std::string_view locator) {
  if (!valid_grid(locator)) return std::nullopt;
  const std::string grid = to_upper_ascii(trim(locator));
  double lon = (grid[0] - 'A') * 20.0 - 180.0;
  double lat = (grid[1] - 'A') * 10.0 - 90.0;
  lon += (grid[2] - '0') * 2.0;
  lat += static_cast<double>(grid[3] - '0');
  if (grid.size() == 6) {
    lon += (grid[4] - 'A') / 12.0;
    lat += (grid[5] - 'A') / 24.0;
    lon += 1.0 / 24.0;
    lat += 1.0 / 48.0;
  } else {
    lon += 1.0;
    lat += 0.5;
  }
  return std::make_pair(lat, lon);
}

std::optional<long long> distance_miles(std::string_view first, std::string_view second) {
  const auto a = maidenhead_to_lat_lon(first);
  const auto b = maidenhead_to_lat_lon(second);
  if (!a || !b) return std::nullopt;
  const double lat1 = radians(a->first);
  const double lon1 = radians(a->second);
  const double lat2 = radians(b->first);
  const double lon2 = radians(b->second);
  const double half_dlat = std::sin((lat2 - lat1) / 2);
  const double half_dlon = std::sin((lon2 - lon1) / 2);
  const double h = half_dlat * half_dlat + std::cos(lat1) * std::cos(lat2) * (half_dlon * half_dlon);
  const double central_angle = 2 * std::asin(std::min(1.0, std::sqrt(h)));
  return round_even(EARTH_RADIUS_MILES * central_angle);
}

std::string format_seen(double age_seconds) {
  if (age_seconds < 8) return "Now";
  if (age_seconds < 60) {
    long long bucket = static_cast<long long>(std::floor(age_seconds / 15)) * 15;
    if (bucket < 15) bucket = 15;
    return std::to_string(bucket) + " sec";
  }
  return std::to_string(static_cast<long long>(std::floor(age_seconds / 60))) + " min";
}

}  // namespace quillmere
