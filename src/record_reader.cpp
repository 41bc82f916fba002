#include "record_reader.hpp"

#include <cmath>

#include "utf8.hpp"

namespace quillmere {
namespace {

std::string number_text(double v) {
  Json j = v;
  return j.dump();
}

std::string number_text(long long v) { return std::to_string(v); }

template <typename T>
std::optional<BoundFailure> bound_failure_of(T v, std::optional<T> minimum, std::optional<T> maximum) {
  if (minimum && v < *minimum) {
    return BoundFailure{"Input should be greater than or equal to " + number_text(*minimum), "greater_than_equal"};
  }
  if (maximum && v > *maximum) {
    return BoundFailure{"Input should be less than or equal to " + number_text(*maximum), "less_than_equal"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<BoundFailure> bound_failure(long long v, std::optional<long long> minimum,
                                          std::optional<long long> maximum) {
  return bound_failure_of(v, minimum, maximum);
}

std::optional<BoundFailure> bound_failure(double v, std::optional<double> minimum, std::optional<double> maximum) {
  return bound_failure_of(v, minimum, maximum);
}

RecordReader::RecordReader(Json body) : body_(std::move(body)) {
  if (!body_.is_object()) {
    fail("", "Input should be a valid dictionary or object to extract fields from", "model_attributes_type");
    return;
  }
  readable_ = true;
}

RecordReader RecordReader::unreadable(const std::string& message, const std::string& type) {
  RecordReader reader{Json()};
  reader.failures_.clear();
  reader.fail("", message, type);
  return reader;
}

bool RecordReader::has(const std::string& name) const { return readable_ && body_.contains(name); }

const Json* RecordReader::lookup(const std::string& name, bool has_fallback, bool& absent) {
  absent = false;
  if (!readable_) return nullptr;
  auto it = body_.find(name);
  if (it != body_.end()) return &*it;
  absent = true;
  if (!has_fallback) fail(name, "Field required", "missing");
  return nullptr;
}

void RecordReader::fail(const std::string& name, const std::string& message, const std::string& type) {
  failures_.push_back({name, message, type, std::nullopt});
}

void RecordReader::fail_item(const std::string& name, size_t item, const std::string& message,
                             const std::string& type) {
  failures_.push_back({name, message, type, item});
}

std::optional<std::string> RecordReader::string(const std::string& name, std::optional<std::string> fallback,
                                              size_t min_length, size_t max_length) {
  bool absent;
  const Json* value = lookup(name, fallback.has_value(), absent);
  if (!value) return absent ? fallback : std::nullopt;
  if (!value->is_string()) {
    fail(name, "Input should be a valid string", "string_type");
    return std::nullopt;
  }
  std::string text = value->get<std::string>();
  size_t length = utf8_length(text);
  if (min_length > 0 && length < min_length) {
    fail(name, "String should have at least " + std::to_string(min_length) + " character" + (min_length == 1 ? "" : "s"),
         "string_too_short");
    return std::nullopt;
  }
  if (max_length > 0 && length > max_length) {
    fail(name, "String should have at most " + std::to_string(max_length) + " character" + (max_length == 1 ? "" : "s"),
         "string_too_long");
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> RecordReader::nullable_string(const std::string& name, size_t max_length) {
  if (!readable_) return std::nullopt;
  auto it = body_.find(name);
  if (it == body_.end() || it->is_null()) return std::nullopt;
  return string(name, std::nullopt, 0, max_length);
}

std::optional<long long> RecordReader::integer(const std::string& name, std::optional<long long> fallback,
                                             std::optional<long long> minimum, std::optional<long long> maximum) {
  bool absent;
  const Json* value = lookup(name, fallback.has_value(), absent);
  if (!value) return absent ? fallback : std::nullopt;
  long long v;
  if (value->is_number_integer()) {
    v = value->get<long long>();
  } else if (value->is_number_float() && std::isfinite(value->get<double>()) &&
             std::floor(value->get<double>()) == value->get<double>() && std::fabs(value->get<double>()) < 9e15) {
    v = static_cast<long long>(value->get<double>());
  } else {
    fail(name, "Input should be a valid integer", "int_type");
    return std::nullopt;
  }
  if (auto failure = bound_failure(v, minimum, maximum)) {
    fail(name, failure->message, failure->type);
    return std::nullopt;
  }
  return v;
}

std::optional<double> RecordReader::real(const std::string& name, std::optional<double> fallback,
                                       std::optional<double> minimum, std::optional<double> maximum) {
  bool absent;
  const Json* value = lookup(name, fallback.has_value(), absent);
  if (!value) return absent ? fallback : std::nullopt;
  if (!value->is_number()) {
    fail(name, "Input should be a valid number", "float_type");
    return std::nullopt;
  }
  double v = value->get<double>();
  if (auto failure = bound_failure(v, minimum, maximum)) {
    fail(name, failure->message, failure->type);
    return std::nullopt;
  }
  return v;
}

std::optional<std::vector<std::string>> RecordReader::string_list(const std::string& name,
                                                                std::optional<std::vector<std::string>> fallback) {
  bool absent;
  const Json* value = lookup(name, fallback.has_value(), absent);
  if (!value) return absent ? fallback : std::nullopt;
  if (!value->is_array()) {
    fail(name, "Input should be a valid list", "list_type");
    return std::nullopt;
  }
  std::vector<std::string> items;
  for (const auto& item : *value) {
    if (!item.is_string()) {
      fail(name, "Input should be a valid string", "string_type");
      return std::nullopt;
    }
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace quillmere
