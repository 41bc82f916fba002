// Text helpers of the setup wizard that treat white space, line breaks and letter case the
// way operators type them: Unicode white space (no-break space, ideographic space, ...) and
// Unicode line separators count, and upper-casing is the full Unicode mapping ("ß" → "SS",
// "ﬂ" → "FL", dotless "ı" → "I"), shared with the logbook (unicode_case.hpp).
//
// Input is UTF-8; invalid bytes are replaced first. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::radio_setup_text {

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

// Unicode upper case of the whole text.
std::string upper(std::string_view text);

}  // namespace quillmere::radio_setup_text
