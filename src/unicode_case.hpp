// Unicode white space and upper-casing of whole UTF-8 texts, as the logbook compares
// callsigns, field names and record keys.
//
// Reach: the complete upper-case mapping of Unicode 14 — every simple mapping of every
// script plus the unconditional special full mappings (ß → "SS", ŉ → "ʼN", ﬁ → "FI",
// Greek letters with iota subscript → two letters, ...). Language-dependent rules (Turkish
// dotted i, Lithuanian) are not applied; upper-casing never depends on the context.
// White space is the Unicode set (ASCII blanks and line breaks, U+001C–U+001F, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
//
// Pure functions; safe on any thread. Input is expected to be valid UTF-8; stray bytes are
// passed through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

bool is_unicode_space(char32_t cp);

// Upper-cases a whole text; a character may become several (ß → SS).
std::string unicode_upper(std::string_view text);
// Appends the upper-cased text to `out`.
void append_upper(std::string& out, std::string_view text);

// Removes Unicode white space at both ends.
std::string_view unicode_trim_view(std::string_view text);
inline std::string unicode_trim(std::string_view text) { return std::string(unicode_trim_view(text)); }

// Trim, then upper-case.
inline std::string trim_upper(std::string_view text) { return unicode_upper(unicode_trim_view(text)); }

// True when the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF, no
// over-long forms). Runs of ASCII are checked eight bytes at a time.
bool is_valid_utf8(std::string_view bytes);

// Marks a byte that does not begin a well-formed UTF-8 character (outside Unicode's range).
constexpr char32_t STRAY_BYTE = 0x80000000;

// Decodes one UTF-8 character starting at text[i] and advances i past it. A byte that does
// not begin a well-formed character is returned as STRAY_BYTE | byte and skipped alone, so
// the scan always moves forward and never reads past the end.
char32_t next_code_point(std::string_view text, size_t& i);

}  // namespace quillmere
