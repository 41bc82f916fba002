// Reads a record from a JSON object member by member, collecting every broken rule instead
// of stopping at the first. Knows nothing of HTTP: the route layer turns the failures into
// its 422 answer (loc ["body", ...]).
//
// A reader is used by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace quillmere {

// One rule a JSON object broke: the member (empty for the object itself), the message shown
// to the user, a short machine-readable kind ("missing", "string_type", ...) and, when the
// rule concerns one item of a list member, that item's index.
struct RecordFailure {
  std::string field;
  std::string message;
  std::string type;
  std::optional<size_t> item;
};

// A number outside its inclusive bounds: the message shown to the user and its kind
// ("greater_than_equal", "less_than_equal").
struct BoundFailure {
  std::string message;
  std::string type;
};
std::optional<BoundFailure> bound_failure(long long v, std::optional<long long> minimum,
                                          std::optional<long long> maximum);
std::optional<BoundFailure> bound_failure(double v, std::optional<double> minimum, std::optional<double> maximum);

class RecordReader {
 public:
  // Records a failure ("model_attributes_type") when `body` is not an object.
  explicit RecordReader(Json body);

  bool ok() const { return failures_.empty(); }
  const Json& body() const { return body_; }
  bool has(const std::string& name) const;

  // A JSON string member; required when there is no fallback. Length bounds in code points
  // (0 = no bound). Null is refused (see nullable_string).
  std::optional<std::string> string(const std::string& name, std::optional<std::string> fallback,
                                    size_t min_length = 0, size_t max_length = 0);
  // Like string(), but JSON null (or absence) gives an empty optional.
  std::optional<std::string> nullable_string(const std::string& name, size_t max_length = 0);
  // A JSON integer (a real with no fraction is taken too); required when there is no
  // fallback; bounds inclusive when given.
  std::optional<long long> integer(const std::string& name, std::optional<long long> fallback,
                                   std::optional<long long> minimum = std::nullopt,
                                   std::optional<long long> maximum = std::nullopt);
  // A JSON number.
  std::optional<double> real(const std::string& name, std::optional<double> fallback,
                             std::optional<double> minimum = std::nullopt, std::optional<double> maximum = std::nullopt);
  // A JSON array of strings.
  std::optional<std::vector<std::string>> string_list(const std::string& name,
                                                      std::optional<std::vector<std::string>> fallback);

  // Records a failure for a member, or for the whole object (empty name).
  void fail(const std::string& name, const std::string& message, const std::string& type = "value_error");
  // Records a failure for one item of a list member.
  void fail_item(const std::string& name, size_t item, const std::string& message, const std::string& type);
  const std::vector<RecordFailure>& failures() const { return failures_; }

  // A reader of a body that could not be read at all: it holds this one failure (for the
  // whole object) and every accessor gives nothing.
  static RecordReader unreadable(const std::string& message, const std::string& type);

 private:
  // The member an accessor reads. nullptr when the body is unreadable, or when the member is
  // absent: then `absent` is set and, without a fallback, "Field required" is recorded.
  const Json* lookup(const std::string& name, bool has_fallback, bool& absent);
  Json body_;
  bool readable_ = false;
  std::vector<RecordFailure> failures_;
};

}  // namespace quillmere
