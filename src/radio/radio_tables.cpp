#include "radio/radio_tables.hpp"

#include <string>

#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere {

const BandFrequency* find_band(std::string_view text) {
  const std::string wanted = to_lower_ascii(trim(text));
  for (const auto& row : FT8_DIAL_FREQUENCIES) {
    if (to_lower_ascii(row.band) == wanted) return &row;
  }
  return nullptr;
}

const ModeChoice* find_mode_choice(std::string_view text) {
  const std::string wanted = to_upper_ascii(trim(text));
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
