// Typed readers for query parameters and JSON record bodies that collect every failure and
// report them together as one ValidationError (answered 422).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace quillmere::http {

// Parses one query or path value; on failure appends to `failures` and returns nothing.
std::optional<Json> parse_param(const Param& param, const std::optional<std::string>& raw,
                                std::vector<ValidationFailure>& failures);

// Reads a JSON object body member by member. Construction records a failure when the body
// is not JSON, not an object, or not sent as application/json. Every accessor records a
// failure (loc ["body", name]) instead of throwing; finish() throws ValidationError when any
// failure was recorded.
class BodyReader {
 public:
  explicit BodyReader(const Request& request);

  bool ok() const { return failures_.empty(); }
  const Json& body() const { return body_; }
  bool has(const std::string& name) const;

  // A JSON string member. `required` without a default; length bounds in code points
  // (0 = no bound). Null is refused unless `nullable`.
  std::optional<std::string> string(const std::string& name, std::optional<std::string> fallback,
                                    size_t min_length = 0, size_t max_length = 0);
  // Like string(), but JSON null (or absence) gives an empty optional.
  std::optional<std::string> nullable_string(const std::string& name, size_t max_length = 0);
  // A JSON integer (a real with no fraction is refused too); bounds inclusive when given.
  std::optional<long long> integer(const std::string& name, std::optional<long long> fallback,
                                   std::optional<long long> minimum = std::nullopt,
                                   std::optional<long long> maximum = std::nullopt);
  // A JSON number.
  std::optional<double> real(const std::string& name, std::optional<double> fallback,
                             std::optional<double> minimum = std::nullopt, std::optional<double> maximum = std::nullopt);
  // A JSON array of strings.
  std::optional<std::vector<std::string>> string_list(const std::string& name,
                                                      std::optional<std::vector<std::string>> fallback);

  // Records a failure for a member (loc ["body", name]) or for the whole body (empty name).
  void fail(const std::string& name, const std::string& message, const std::string& type = "value_error");

  // Throws ValidationError when anything failed.
  void finish() const;
  const std::vector<ValidationFailure>& failures() const { return failures_; }

 private:
  // The member an accessor reads. nullptr when the body is unreadable, or when the member is
  // absent: then `absent` is set and, without a fallback, "Field required" is recorded.
  const Json* lookup(const std::string& name, bool has_fallback, bool& absent);
  Json body_;
  bool readable_ = false;
  std::vector<ValidationFailure> failures_;
};

}  // namespace quillmere::http
