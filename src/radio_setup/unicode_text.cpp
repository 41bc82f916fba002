#include "radio_setup/unicode_text.hpp"

#include "text.hpp"
#include "unicode_case.hpp"

namespace quillmere::radio_setup_text {
namespace {

std::u32string decode(std::string_view text) { return utf8_to_u32(sanitize_utf8(text)); }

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

}  // namespace

std::string strip(std::string_view text) { return unicode_trim(sanitize_utf8(text)); }

std::vector<std::string> split_whitespace(std::string_view text) {
  std::u32string cps = decode(text);
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && is_unicode_space(cps[i])) ++i;
    size_t start = i;
    while (i < cps.size() && !is_unicode_space(cps[i])) ++i;
    if (i > start) pieces.push_back(u32_to_utf8(std::u32string_view(cps).substr(start, i - start)));
  }
  return pieces;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::u32string cps = decode(text);
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < cps.size()) {
    if (!is_line_break(cps[i])) {
      ++i;
      continue;
    }
    lines.push_back(u32_to_utf8(std::u32string_view(cps).substr(start, i - start)));
    if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
    ++i;
    start = i;
  }
  if (start < cps.size()) lines.push_back(u32_to_utf8(std::u32string_view(cps).substr(start)));
  return lines;
}

std::vector<std::string> split_wide_gaps(std::string_view text) {
  std::u32string cps = decode(text);
  std::vector<std::string> pieces;
  std::u32string current;
  size_t i = 0;
  while (i < cps.size()) {
    if (!is_unicode_space(cps[i])) {
      current += cps[i++];
      continue;
    }
    size_t run = i;
    while (run < cps.size() && is_unicode_space(cps[run])) ++run;
    if (run - i >= 2) {
      pieces.push_back(u32_to_utf8(current));
      current.clear();
    } else {
      current += cps[i];
    }
    i = run;
  }
  pieces.push_back(u32_to_utf8(current));
  return pieces;
}

std::string upper(std::string_view text) { return unicode_upper(sanitize_utf8(text)); }

}  // namespace quillmere::radio_setup_text
