#include "json_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace quillmere {
namespace {

// A scalar (string, number, bool, null) in JSON text; ASCII-escaped when asked.
std::string scalar_text(const Json& value, bool ascii) {
  return value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

// Sorted keys of an object (byte order of UTF-8 equals code-point order).
std::vector<std::string> sorted_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

void write_sorted(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& key : sorted_keys(value)) {
      if (!first) out += ", ";
      first = false;
      out += scalar_text(Json(key), true);
      out += ": ";
      write_sorted(value.at(key), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_sorted(item, out);
    }
    out += ']';
  } else {
    out += scalar_text(value, true);
  }
}

void write_indented(const Json& value, int depth, std::string& out) {
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string close_pad(static_cast<size_t>(depth) * 2, ' ');
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& key : sorted_keys(value)) {
      if (!first) out += ",\n";
      first = false;
      out += pad + scalar_text(Json(key), true) + ": ";
      write_indented(value.at(key), depth + 1, out);
    }
    out += "\n" + close_pad + "}";
  } else if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      write_indented(item, depth + 1, out);
    }
    out += "\n" + close_pad + "]";
  } else if (value.is_object()) {
    out += "{}";
  } else if (value.is_array()) {
    out += "[]";
  } else {
    out += scalar_text(value, true);
  }
}

}  // namespace

std::string compact_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string sorted_text(const Json& value) {
  std::string out;
  write_sorted(value, out);
  return out;
}

std::string queue_text(const Json& value) {
  std::string out;
  write_indented(value, 0, out);
  out += '\n';
  return out;
}

double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return std::strtod(buffer, nullptr);
}

long long round_even(double value) {
  return static_cast<long long>(std::nearbyint(value));
}

std::string utc_iso(double epoch_seconds) {
  double whole = std::floor(epoch_seconds);
  long long micros = round_even((epoch_seconds - whole) * 1e6);
  auto seconds = static_cast<long long>(whole);
  if (micros >= 1000000) {
    seconds += 1;
    micros -= 1000000;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text = buffer;
  if (micros != 0) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%06lld", micros);
    text += fraction;
  }
  return text + "+00:00";
}

}  // namespace quillmere
