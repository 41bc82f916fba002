// UTF-8: decoding one character, encoding, validation and replacement of ill-formed bytes.
//
// One error rule everywhere: a byte sequence that does not form a character is a "maximal
// ill-formed subsequence" in the Unicode Standard's sense (a lead byte with the continuation
// bytes that may still follow it, or one stray byte), and it counts as one bad character.
// sanitize_utf8 replaces each such sequence with one U+FFFD (the Standard's recommended
// substitution); the other functions say how they treat it.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One step of decoding: the character at a position and how many bytes it takes.
struct Utf8Char {
  char32_t code_point;  // REPLACEMENT_CHARACTER when !valid
  size_t size;          // bytes taken, at least 1 (the whole ill-formed sequence when !valid)
  bool valid;
};

// Decodes the character that starts at text[i] (requires i < text.size()). Over-long forms,
// surrogates and values above U+10FFFF are ill-formed. Never reads past the end.
Utf8Char decode_utf8(std::string_view text, size_t i);

// Appends the UTF-8 form of one code point (a scalar value: not a surrogate, <= U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// True when the bytes are well-formed UTF-8. Runs of ASCII are checked eight bytes at a time.
bool is_valid_utf8(std::string_view bytes);

// The bytes with each ill-formed sequence replaced by one U+FFFD. The result is valid UTF-8
// and equals the input when that is valid already.
std::string sanitize_utf8(std::string_view bytes);

// Code points of the text; each ill-formed sequence becomes one U+FFFD.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);

// Number of characters, an ill-formed sequence counting as one.
size_t utf8_length(std::string_view text);

// The length of the longest front part of `text` of at most `max_bytes` bytes that ends
// between two characters (it never cuts a character's continuation bytes off its lead byte;
// a run of more than three stray continuation bytes may be cut). `max_bytes` >= 4.
size_t utf8_prefix_length(std::string_view text, size_t max_bytes);

}  // namespace quillmere
