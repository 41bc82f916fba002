#include "unicode_text.hpp"

#include <unicode/ucasemap.h>

#include <stdexcept>

#include "utf8.hpp"

namespace quillmere {
namespace {

bool is_line_break(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// The character at text[i]; an ill-formed sequence reads as a character that is neither
// white space nor a line break.
Utf8Char char_at(std::string_view text, size_t i) {
  const unsigned char b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1, true};
  Utf8Char c = decode_utf8(text, i);
  if (!c.valid) c.code_point = 0xFFFFFFFF;  // outside Unicode: no set holds it
  return c;
}

// The start of the character that ends at text[end - 1] (after `begin`): steps back over at
// most three continuation bytes and accepts the step only when they decode as one character.
size_t last_char_start(std::string_view text, size_t begin, size_t end) {
  size_t start = end - 1;
  while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return decode_utf8(text, start).size == end - start ? start : end - 1;
}

const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode error = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &error);
    if (U_FAILURE(error)) throw std::runtime_error(std::string("ICU case map: ") + u_errorName(error));
    return m;
  }();
  return map;
}

// Upper case of a slice of text that holds at least one non-ASCII byte.
void append_upper_slice(std::string& out, std::string_view text) {
  const size_t at = out.size();
  size_t capacity = text.size() * 3 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + capacity);
    UErrorCode error = U_ZERO_ERROR;
    const int32_t written = ucasemap_utf8ToUpper(root_case_map(), out.data() + at, static_cast<int32_t>(capacity),
                                                 text.data(), static_cast<int32_t>(text.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      capacity = static_cast<size_t>(written);
      continue;
    }
    if (U_FAILURE(error)) throw std::runtime_error(std::string("ICU upper case: ") + u_errorName(error));
    out.resize(at + static_cast<size_t>(written));
    return;
  }
  throw std::runtime_error("ICU upper case: the result did not fit");
}

// Upper case of text that holds at least one non-ASCII byte, slice by slice, each cut
// between characters: in the root locale a character's upper case does not depend on its
// neighbours, and the room a slice needs (up to three times its size) stays small however
// long the text.
void append_upper_unicode(std::string& out, std::string_view text) {
  constexpr size_t SLICE_BYTES = 64 * 1024;
  while (!text.empty()) {
    const size_t slice = utf8_prefix_length(text, SLICE_BYTES);
    append_upper_slice(out, text.substr(0, slice));
    text.remove_prefix(slice);
  }
}

}  // namespace

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  if (cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

size_t skip_white_space(std::string_view text, size_t i) {
  while (i < text.size()) {
    const Utf8Char c = char_at(text, i);
    if (!is_white_space(c.code_point)) break;
    i += c.size;
  }
  return i;
}

std::string_view trim_end_view(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t start = last_char_start(text, 0, end);
    if (!is_white_space(char_at(text, start).code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_view(std::string_view text) {
  const size_t begin = skip_white_space(text, 0);
  return trim_end_view(text.substr(begin));
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_upper(out, text);
  return out;
}

void append_upper(std::string& out, std::string_view text) {
  // ASCII in one pass; the first other byte hands the whole text to ICU.
  const size_t at = out.size();
  out.resize(at + text.size());
  char* const to = out.data() + at;
  for (size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x80) {
      out.resize(at);
      return append_upper_unicode(out, text);
    }
    to[k] = static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
  }
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < text.size()) {
    i = skip_white_space(text, i);
    const size_t start = i;
    while (i < text.size()) {
      const Utf8Char c = char_at(text, i);
      if (is_white_space(c.code_point)) break;
      i += c.size;
    }
    if (i > start) pieces.emplace_back(text.substr(start, i - start));
  }
  return pieces;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = char_at(text, i);
    if (!is_line_break(c.code_point)) {
      i += c.size;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += c.size;
    if (c.code_point == U'\r' && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> split_wide_gaps(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = char_at(text, i);
    if (!is_white_space(c.code_point)) {
      current.append(text.substr(i, c.size));
      i += c.size;
      continue;
    }
    const size_t run = skip_white_space(text, i);
    const bool wide = run - i > c.size;  // two or more characters
    if (wide) {
      pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, c.size));
    }
    i = run;
  }
  pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace quillmere
