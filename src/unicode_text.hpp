// Text as operators type it and programs print it: Unicode white space, trimming, upper
// case, and splitting into words and lines. The one place that says what white space and
// a line break are.
//
// White space is the Unicode set: the ASCII blanks and line breaks, U+001C–U+001F, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Line breaks are LF, CR, CR LF (one break), VT, FF, U+001C–U+001E, U+0085, U+2028, U+2029.
// Upper case is the full Unicode mapping (ICU, root locale): every simple mapping plus the
// unconditional special ones (ß → "SS", ŉ → "ʼN", ﬁ → "FI", Greek with iota subscript → two
// letters). Language rules (Turkish dotted i, Lithuanian) are not applied.
//
// Input is UTF-8. An ill-formed byte sequence (see utf8.hpp) is neither white space nor a
// line break and passes through every function unchanged: callers that show or store text
// from outside run sanitize_utf8 first. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

bool is_white_space(char32_t cp);

// Position behind the run of white space that starts at text[i] (i itself when there is
// none; at most text.size()).
size_t skip_white_space(std::string_view text, size_t i);

// The text without white space at both ends (trim_end_view: at its end only).
std::string_view trim_view(std::string_view text);
std::string_view trim_end_view(std::string_view text);
inline std::string trim(std::string_view text) { return std::string(trim_view(text)); }

// Upper-cases a whole text; a character may become several (ß → SS).
std::string to_upper(std::string_view text);
// Appends the upper-cased text to `out`.
void append_upper(std::string& out, std::string_view text);
// Trim, then upper-case.
inline std::string trim_upper(std::string_view text) { return to_upper(trim_view(text)); }

// Pieces between runs of white space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);

// The lines between line breaks. A final line break does not start another line; empty
// text has no lines.
std::vector<std::string> split_lines(std::string_view text);

// Splits at every run of two or more white-space characters (a single one stays inside a
// piece, so a two-word column stays whole). Pieces may be empty only at the ends.
std::vector<std::string> split_wide_gaps(std::string_view text);

}  // namespace quillmere
