// Typed readers for query parameters and JSON record bodies that collect every failure and
// report them together as one ValidationError (answered 422).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "record_reader.hpp"

namespace quillmere::http {

// Parses one query or path value; on failure appends to `failures` and returns nothing.
std::optional<Json> parse_param(const Param& param, const std::optional<std::string>& raw,
                                std::vector<ValidationFailure>& failures);

// Request failures below "body": loc ["body", member], or ["body"] for the whole body.
std::vector<ValidationFailure> body_failures(const std::vector<RecordFailure>& failures);

// Reads the JSON object body of a request member by member (see RecordReader). The body is
// unreadable, with one failure, when it is not sent as application/json (or a "+json" type)
// or is not JSON; a JSON value that is no object fails likewise.
class BodyReader : public RecordReader {
 public:
  explicit BodyReader(const Request& request);

  // Every failure so far, as request failures (body_failures).
  std::vector<ValidationFailure> failures() const;
  // Throws ValidationError when anything failed.
  void finish() const;
};

}  // namespace quillmere::http
