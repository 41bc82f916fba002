#include "radio_setup/unicode_text.hpp"

#include "text.hpp"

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

// Full upper-case mappings (Unicode SpecialCasing and the single mappings) whose result
// holds an ASCII letter; everything else non-ASCII upper-cases to non-ASCII.
std::u32string_view special_upper(char32_t cp) {
  switch (cp) {
    case 0x00DF: return U"SS";           // ß
    case 0x0131: return U"I";            // dotless i
    case 0x017F: return U"S";            // long s
    case 0x0149: return U"\u02BCN";      // ŉ
    case 0x01F0: return U"J\u030C";      // ǰ
    case 0x1E96: return U"H\u0331";      // ẖ
    case 0x1E97: return U"T\u0308";      // ẗ
    case 0x1E98: return U"W\u030A";      // ẘ
    case 0x1E99: return U"Y\u030A";      // ẙ
    case 0x1E9A: return U"A\u02BE";      // ẚ
    case 0xFB00: return U"FF";
    case 0xFB01: return U"FI";
    case 0xFB02: return U"FL";
    case 0xFB03: return U"FFI";
    case 0xFB04: return U"FFL";
    case 0xFB05: return U"ST";
    case 0xFB06: return U"ST";
    default: return {};
  }
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  if (cp == U' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
  if (cp < 0x80) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string strip(std::string_view text) {
  std::u32string cps = decode(text);
  size_t begin = 0;
  size_t end = cps.size();
  while (begin < end && is_unicode_space(cps[begin])) ++begin;
  while (end > begin && is_unicode_space(cps[end - 1])) --end;
  return u32_to_utf8(std::u32string_view(cps).substr(begin, end - begin));
}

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

std::string upper(std::string_view text) {
  std::u32string out;
  for (char32_t cp : decode(text)) {
    if (cp >= U'a' && cp <= U'z') {
      out += static_cast<char32_t>(cp - U'a' + U'A');
    } else if (auto special = special_upper(cp); !special.empty()) {
      out += special;
    } else {
      out += cp;
    }
  }
  return u32_to_utf8(out);
}

}  // namespace quillmere::radio_setup_text
