#include "radio/radio_tables.hpp"

#include <string>

#include "text.hpp"

namespace quillmere {
bool is_white_space_code_point(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  if (c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view text) {
  std::u32string chars = utf8_to_u32(sanitize_utf8(text));
  size_t begin = 0;
  size_t end = chars.size();
  while (begin < end && is_white_space_code_point(chars[begin])) ++begin;
  while (end > begin && is_white_space_code_point(chars[end - 1])) --end;
  return u32_to_utf8(std::u32string_view(chars).substr(begin, end - begin));
}

const BandFrequency* find_band(std::string_view text) {
  const std::string wanted = to_lower_ascii(trim_unicode(text));
  for (const auto& row : FT8_DIAL_FREQUENCIES) {
    if (to_lower_ascii(row.band) == wanted) return &row;
  }
  return nullptr;
}

const ModeChoice* find_mode_choice(std::string_view text) {
  const std::string wanted = to_upper_ascii(trim_unicode(text));
  for (const auto& row : RADIO_MODE_CHOICES) {
    if (to_upper_ascii(row.label) == wanted) return &row;
  }
  return nullptr;
}

const ModeChoice* mode_choice_by_label(std::string_view label) {
  for (const auto& row : RADIO_MODE_CHOICES) {
    if (row.label == label) return &row;
  }
  return nullptr;
}

}  // namespace quillmere
