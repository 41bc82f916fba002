// The JSON value type and the error kind for bad input, shared by every layer.
//
// Kept apart from the records in models.hpp so that the HTTP layer can speak JSON without
// knowing any of the station's records.
#pragma once

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quillmere {

// JSON value that keeps member order as inserted (responses list members in a fixed order).
using Json = nlohmann::ordered_json;

// Bad input. Carries the message shown to the user unchanged.
class InvalidValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quillmere
