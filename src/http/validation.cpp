#include "http/validation.hpp"

#include <cmath>

#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere::http {
namespace {

Json query_loc(const Param& p) { return Json::array({p.in_path ? "path" : "query", p.name}); }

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
      if (auto failure = bound_failure(v, param.minimum, param.maximum)) {
        failures.push_back({query_loc(param), failure->message, failure->type});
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

namespace {

// The request body as a record reader: unreadable when it is not sent as JSON or is no JSON.
RecordReader read_body(const Request& request) {
  const std::string content_type = to_lower_ascii(trim(request.header("content-type").value_or("")));
  const std::string media = trim(content_type.substr(0, content_type.find(';')));
  if (media != "application/json" && !(media.size() > 5 && media.ends_with("+json"))) {
    return RecordReader::unreadable("Request body must be sent as application/json", "content_type");
  }
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return RecordReader::unreadable("JSON decode error", "json_invalid");
  return RecordReader(std::move(body));
}

}  // namespace

std::vector<ValidationFailure> body_failures(const std::vector<RecordFailure>& failures) {
  std::vector<ValidationFailure> out;
  out.reserve(failures.size());
  for (const auto& f : failures) {
    Json loc = Json::array({"body"});
    if (!f.field.empty()) loc.push_back(f.field);
    if (f.item) loc.push_back(*f.item);
    out.push_back({std::move(loc), f.message, f.type});
  }
  return out;
}

BodyReader::BodyReader(const Request& request) : RecordReader(read_body(request)) {}

std::vector<ValidationFailure> BodyReader::failures() const { return body_failures(RecordReader::failures()); }

void BodyReader::finish() const {
  if (!ok()) throw ValidationError(failures());
}

}  // namespace quillmere::http
