// The records of the API description: the JSON Schema (2020-12) of every answer and request
// body, published under `components.schemas` by name, with an example of each. Answers are
// described exactly: every member required, in the order the answer lists them, and no
// other member (`additionalProperties` false); request records ignore members they do not
// define, so theirs allow others. Value rules that the request validation applies (bounds,
// fixed tables, the forms of ports and devices) are written as schema rules, letter case and
// the white space that the validation trims included.
//
// Pure data built on each call; safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "http/router.hpp"

namespace quillmere {

// Adds every record schema below to the router's components (each module adds them; the
// same schemas under the same names).
void add_api_schemas(http::Router& router);

// The JSON Schema named `name` among the records ("Telemetry", "StationStatus", ...);
// std::out_of_range for a name that is none of them.
Json api_schema(const std::string& name);

// An example of the record named `name`; std::out_of_range for a name without one.
Json api_example(const std::string& name);

// A 200 answer whose body is the record `name`, with its example.
http::Answer ok_answer(const std::string& name, const std::string& description);

// The 503 of a route that reads or writes the station database while another process holds it.
http::Answer database_busy_answer();

// The pattern of a callsign parameter as the lookups take it: white space, then "<", ">" and
// ";" at its ends ignored; 1 to `max_length` characters left.
std::string call_pattern(int max_length);

// The band names of FT8_DIAL_FREQUENCIES and the labels of RADIO_MODE_CHOICES, in table
// order: the values the band and mode parameters take.
std::vector<std::string> ft8_band_names();
std::vector<std::string> radio_mode_labels();

}  // namespace quillmere
