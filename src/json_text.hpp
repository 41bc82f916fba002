// Exact text forms of JSON and numbers that stored files and events rely on.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>

#include "models.hpp"

namespace quillmere {

// Compact form: no blanks between tokens, members in their order, non-ASCII unescaped
// UTF-8 (invalid bytes replaced). Used for stored profile payloads.
std::string compact_text(const Json& value);

// Event-detail form: keys sorted (at every depth), ", " between members and items, ": "
// between key and value, every non-ASCII character as a lower-case \uXXXX escape.
std::string sorted_text(const Json& value);

// Queue-file form: keys sorted, two-blank indentation, ASCII escapes, one trailing "\n".
std::string queue_text(const Json& value);

// Rounds to `digits` decimals, to nearest with ties to even, judged on the exact binary
// value of `value` (2.675 → 2.67 because the double lies below 2.675).
double round_to(double value, int digits);

// Rounds to the nearest integer, ties to even (0.5 → 0, 1.5 → 2, 127.5 → 128).
long long round_even(double value);

// ISO 8601 UTC text of wall-clock seconds since the Unix epoch:
// "2024-06-01T12:00:15+00:00", or with microseconds when the fraction is not zero
// ("2024-06-01T12:00:27.250000+00:00").
std::string utc_iso(double epoch_seconds);

}  // namespace quillmere
