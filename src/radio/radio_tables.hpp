// The fixed band and mode tables of the radio control endpoints. Nothing outside these two
// tables is ever sent to the radio by a band or mode change.
//
// Constant data and pure look-ups; safe on any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillmere {

// One FT8 band: its name and the standard FT8 dial frequency in hertz.
struct BandFrequency {
  std::string_view band;
  long long frequency_hz;
};

// One operator mode label with the Hamlib mode name and passband (hertz) it stands for (the
// name as Hamlib spells it: D-STAR is "D-STAR").
struct ModeChoice {
  std::string_view label;
  std::string_view hamlib_mode;
  long long passband_hz;
};

// In search order.
inline constexpr std::array<BandFrequency, 13> FT8_DIAL_FREQUENCIES{{
    {"160m", 1840000},
    {"80m", 3573000},
    {"60m", 5357000},
    {"40m", 7074000},
    {"30m", 10136000},
    {"20m", 14074000},
    {"17m", 18100000},
    {"15m", 21074000},
    {"12m", 24915000},
    {"10m", 28074000},
    {"6m", 50313000},
    {"2m", 144174000},
    {"70cm", 432174000},
}};

// In search order.
inline constexpr std::array<ModeChoice, 11> RADIO_MODE_CHOICES{{
    {"USB-D", "PKTUSB", 3000},
    {"LSB-D", "PKTLSB", 3000},
    {"USB", "USB", 2400},
    {"LSB", "LSB", 2400},
    {"AM", "AM", 6000},
    {"FM", "FM", 15000},
    {"CW", "CW", 500},
    {"CW-R", "CWR", 500},
    {"RTTY", "RTTY", 2400},
    {"RTTY-R", "RTTYR", 2400},
    {"DV", "D-STAR", 12000},
}};

// The band an operator typed: white space around it removed, letter case ignored ("20M",
// " 70cm "). nullptr when no band matches (a bare number such as "20" matches none).
const BandFrequency* find_band(std::string_view text);

// The mode label an operator typed: white space around it removed, letter case ignored
// ("usb-d"). nullptr when no label matches; a Hamlib name that is not a label ("PKTUSB")
// matches none.
const ModeChoice* find_mode_choice(std::string_view text);

// The row of RADIO_MODE_CHOICES with exactly this label; nullptr when there is none.
const ModeChoice* mode_choice_by_label(std::string_view label);

}  // namespace quillmere
