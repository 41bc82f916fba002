#include "http/validation.hpp"

#include <cmath>

#include "text.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"

namespace quillmere::http {
namespace {

Json query_loc(const Param& p) { return Json::array({p.in_path ? "path" : "query", p.name}); }

std::string number_text(double v) {
  Json j = v;
  return j.dump();
}

std::string number_text(long long v) { return std::to_string(v); }

// The failure (message, type) of a number outside its inclusive bounds, or nothing.
template <typename T>
std::optional<std::pair<std::string, std::string>> bound_failure(T v, std::optional<T> minimum,
                                                                 std::optional<T> maximum) {
  if (minimum && v < *minimum) {
    return std::make_pair("Input should be greater than or equal to " + number_text(*minimum),
                          std::string("greater_than_equal"));
  }
  if (maximum && v > *maximum) {
    return std::make_pair("Input should be less than or equal to " + number_text(*maximum),
                          std::string("less_than_equal"));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> parse_param(const Param& param, const std::optional<std::string>& raw,
                                std::vector<ValidationFailure>& failures) {
  if (!raw) {
    if (param.default_value) return *param.default_value;
    failures.push_back({query_loc(param), "Field required", "missing"});
    return std::nullopt;
  }
  switch (param.type) {
    case ParamType::String:
      return Json(*raw);
    case ParamType::Integer: {
      long long v;
      if (!parse_integer(*raw, v)) {
        failures.push_back({query_loc(param), "Input should be a valid integer, unable to parse string as an integer",
                            "int_parsing"});
        return std::nullopt;
      }
      if (auto failure = bound_failure<long long>(v, param.minimum, param.maximum)) {
        failures.push_back({query_loc(param), failure->first, failure->second});
        return std::nullopt;
      }
      return Json(v);
    }
    case ParamType::Real: {
      double v;
      if (!parse_real(*raw, v) || !std::isfinite(v)) {
        failures.push_back({query_loc(param), "Input should be a valid number, unable to parse string as a number",
                            "float_parsing"});
        return std::nullopt;
      }
      return Json(v);
    }
    case ParamType::Boolean: {
      const std::string t = to_lower_ascii(trim(*raw));
      if (t == "true" || t == "1" || t == "yes" || t == "on") return Json(true);
      if (t == "false" || t == "0" || t == "no" || t == "off") return Json(false);
      failures.push_back({query_loc(param), "Input should be a valid boolean, unable to interpret input",
                          "bool_parsing"});
      return std::nullopt;
    }
  }
  return std::nullopt;
}

BodyReader::BodyReader(const Request& request) {
  const std::string content_type = to_lower_ascii(trim(request.header("content-type").value_or("")));
  const std::string media = trim(content_type.substr(0, content_type.find(';')));
  if (media != "application/json" && !(media.size() > 5 && media.ends_with("+json"))) {
    fail("", "Request body must be sent as application/json", "content_type");
    return;
  }
  body_ = Json::parse(request.body, nullptr, false);
  if (body_.is_discarded()) {
    body_ = Json();
    fail("", "JSON decode error", "json_invalid");
    return;
  }
  if (!body_.is_object()) {
    fail("", "Input should be a valid dictionary or object to extract fields from", "model_attributes_type");
    return;
  }
  readable_ = true;
}

bool BodyReader::has(const std::string& name) const { return readable_ && body_.contains(name); }

const Json* BodyReader::lookup(const std::string& name, bool has_fallback, bool& absent) {
  absent = false;
  if (!readable_) return nullptr;
  auto it = body_.find(name);
  if (it != body_.end()) return &*it;
  absent = true;
  if (!has_fallback) fail(name, "Field required", "missing");
  return nullptr;
}

void BodyReader::fail(const std::string& name, const std::string& message, const std::string& type) {
  Json loc = Json::array({"body"});
  if (!name.empty()) loc.push_back(name);
  failures_.push_back({loc, message, type});
}

std::optional<std::string> BodyReader::string(const std::string& name, std::optional<std::string> fallback,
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

std::optional<std::string> BodyReader::nullable_string(const std::string& name, size_t max_length) {
  if (!readable_) return std::nullopt;
  auto it = body_.find(name);
  if (it == body_.end() || it->is_null()) return std::nullopt;
  return string(name, std::nullopt, 0, max_length);
}

std::optional<long long> BodyReader::integer(const std::string& name, std::optional<long long> fallback,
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
    fail(name, failure->first, failure->second);
    return std::nullopt;
  }
  return v;
}

std::optional<double> BodyReader::real(const std::string& name, std::optional<double> fallback,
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
    fail(name, failure->first, failure->second);
    return std::nullopt;
  }
  return v;
}

std::optional<std::vector<std::string>> BodyReader::string_list(const std::string& name,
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

void BodyReader::finish() const {
  if (!failures_.empty()) throw ValidationError(failures_);
}

}  // namespace quillmere::http
