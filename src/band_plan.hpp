// The amateur band plan: which band a dial frequency lies in.
//
// Pure functions; safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace quillmere {

// One band of the plan: its name as the band table writes it ("20m") and its edges in hertz,
// both included.
struct BandEdges {
  const char* name;
  long long low_hz;
  long long high_hz;
};

inline constexpr std::array<BandEdges, 13> AMATEUR_BAND_PLAN{{
    {"160m", 1800000, 2000000},
    {"80m", 3500000, 4000000},
    {"60m", 5060000, 5450000},
    {"40m", 7000000, 7300000},
    {"30m", 10100000, 10150000},
    {"20m", 14000000, 14350000},
    {"17m", 18068000, 18168000},
    {"15m", 21000000, 21450000},
    {"12m", 24890000, 24990000},
    {"10m", 28000000, 29700000},
    {"6m", 50000000, 54000000},
    {"2m", 144000000, 148000000},
    {"70cm", 420000000, 450000000},
}};

// The band whose edges hold `frequency_hz` (edges included); nothing outside every band or
// when the frequency is unknown.
std::optional<std::string> band_of_frequency(std::optional<long long> frequency_hz);

}  // namespace quillmere
