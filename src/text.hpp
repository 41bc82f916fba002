// Small text helpers shared by every module: trimming, ASCII case, splitting and UTF-8.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// True for the ASCII white-space characters (blank, \t, \n, \v, \f, \r).
bool is_space(char c);

// Removes leading and trailing ASCII white space.
std::string trim(std::string_view text);

std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// Splits at runs of ASCII white space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with one U+FFFD
// (the Unicode Standard's recommended substitution). The result is valid UTF-8.
std::string sanitize_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

// Code points of valid UTF-8 text (run sanitize_utf8 first on untrusted bytes).
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);

// Number of code points in valid UTF-8 text.
size_t utf8_length(std::string_view text);

// Parses a whole decimal integer with optional sign and surrounding blanks; false when the
// text is anything else or out of range.
bool parse_integer(std::string_view text, long long& out);

// Parses a whole decimal real (optional sign, fraction, exponent; surrounding blanks
// allowed; also "inf"/"nan" forms are refused); false when the text is anything else.
bool parse_real(std::string_view text, double& out);

}  // namespace quillmere
