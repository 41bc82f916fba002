// The band and mode look-ups: only table entries match, in any letter case and with white
// space around them.
#include "radio/radio_tables.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere {
namespace {

struct BandCase {
  const char* why;
  const char* text;
  const char* band;  // nullptr: refused
  long long frequency_hz;
};

TEST(RadioTables, FindBandIgnoresCaseAndSurroundingSpace) {
  const BandCase cases[] = {
      {"exact name", "40m", "40m", 7074000},
      {"upper case", "20M", "20m", 14074000},
      {"upper case with blanks", "  70CM\t", "70cm", 432174000},
      {"Unicode no-break and ideographic spaces", "\xc2\xa0" "160m" "\xe3\x80\x80", "160m", 1840000},
      {"2m is not mistaken for 20m", "2m", "2m", 144174000},
      {"bare number is no band", "20", nullptr, 0},
      {"frequency is no band", "14074000", nullptr, 0},
      {"inner blank", "20 m", nullptr, 0},
      {"empty", "", nullptr, 0},
      {"blank only", "   ", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const BandFrequency* found = find_band(c.text);
    if (c.band == nullptr) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->band, c.band);
    EXPECT_EQ(found->frequency_hz, c.frequency_hz);
  }
}

struct ModeCase {
  const char* why;
  const char* text;
  const char* label;  // nullptr: refused
  const char* hamlib_mode;
  long long passband_hz;
};

TEST(RadioTables, FindModeChoiceMatchesLabelsOnly) {
  const ModeCase cases[] = {
      {"lower case with blanks", " usb-d ", "USB-D", "PKTUSB", 3000},
      {"reverse CW", "cw-r", "CW-R", "CWR", 500},
      {"plain label", "USB", "USB", "USB", 2400},
      {"digital voice goes out under Hamlib's name", "dv", "DV", "D-STAR", 12000},
      {"RTTY reverse", "Rtty-R", "RTTY-R", "RTTYR", 2400},
      {"Hamlib name that is not a label", "PKTUSB", nullptr, nullptr, 0},
      {"Hamlib name CWR is not a label", "CWR", nullptr, nullptr, 0},
      {"blank instead of hyphen", "usb d", nullptr, nullptr, 0},
      {"FT8 is no radio mode", "FT8", nullptr, nullptr, 0},
      {"empty", "", nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const ModeChoice* found = find_mode_choice(c.text);
    if (c.label == nullptr) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->label, c.label);
    EXPECT_EQ(found->hamlib_mode, c.hamlib_mode);
    EXPECT_EQ(found->passband_hz, c.passband_hz);
  }
}

}  // namespace
}  // namespace quillmere
