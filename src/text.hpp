// ASCII text: letter case of protocol words, and decimal numbers as operators and programs
// write them. Unicode text (white space, trimming, upper case, lines) is in unicode_text.hpp;
// UTF-8 itself in utf8.hpp.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Upper or lower case of the ASCII letters only; every other byte unchanged. For protocol
// words, host names, media types and callsigns.
std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// Parses a whole decimal integer with optional sign and surrounding white space; false when
// the text is anything else or out of range.
bool parse_integer(std::string_view text, long long& out);

// Parses a whole decimal real (optional sign, fraction, exponent; surrounding white space
// allowed; "inf"/"nan" forms are refused); false when the text is anything else.
bool parse_real(std::string_view text, double& out);

}  // namespace quillmere
