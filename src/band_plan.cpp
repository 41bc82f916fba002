#include "band_plan.hpp"

namespace quillmere {

std::optional<std::string> band_of_frequency(std::optional<long long> frequency_hz) {
  if (!frequency_hz) return std::nullopt;
  for (const auto& band : AMATEUR_BAND_PLAN) {
    if (*frequency_hz >= band.low_hz && *frequency_hz <= band.high_hz) return std::string(band.name);
  }
  return std::nullopt;
}

}  // namespace quillmere
