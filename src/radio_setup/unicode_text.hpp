// Text helpers of the setup wizard that treat white space, line breaks and letter case the
// way operators type them: Unicode white space (no-break space, ideographic space, ...) and
// Unicode line separators count, and upper-casing applies the full Unicode mappings whose
// result holds ASCII letters ("ß" → "SS", "ﬂ" → "FL", dotless "ı" → "I").
//
// Input is UTF-8; invalid bytes are replaced first. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::radio_setup_text {

// True for the code points that count as white space (ASCII blanks and controls
// \t \n \v \f \r \x1c-\x1f, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);

// Removes leading and trailing white space (as above).
std::string strip(std::string_view text);

// Pieces between runs of white space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);

// Splits at line breaks: LF, CR, CR LF, \v, \f, \x1c, \x1d, \x1e, U+0085, U+2028, U+2029.
// A final line break does not start another line; empty text has no lines.
std::vector<std::string> split_lines(std::string_view text);

// Splits at every run of two or more white-space characters (single blanks stay inside
// a piece). Pieces may be empty only at the ends, which callers strip away beforehand.
std::vector<std::string> split_wide_gaps(std::string_view text);

// Upper case for comparisons: ASCII letters upper-cased, the special full mappings that
// produce ASCII letters applied, every other character kept as it is.
std::string upper(std::string_view text);

}  // namespace quillmere::radio_setup_text
