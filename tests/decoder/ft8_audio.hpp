// Test audio of real FT8 signals: WSJT-X's ft8sim writes each signal as a 12 kHz, 15-second
// WAV; sox mixes them and converts the mix to 48 kHz signed 16-bit mono raw, the form the
// capture service delivers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"

namespace quillmere::decoder_test {

struct Ft8Signal {
  std::string message;
  int audio_hz;
  int snr_db;
};

// Two CQs and an answer, at well separated audio offsets.
inline const std::vector<Ft8Signal>& three_stations() {
  static const std::vector<Ft8Signal> signals = {
      {"CQ K1ABC FN42", 1500, -10},
      {"CQ DX G4ABC IO91", 2200, -8},
      {"W9XYZ K1ABC -11", 800, -12},
  };
  return signals;
}

// True when ft8sim, sox and jt9 are all on PATH.
inline bool ft8_tools_installed() {
  return which("ft8sim") && which("sox") && which("jt9");
}

// Writes dir/mix48.raw (one cycle of the mixed signals, 48 kHz) and returns its path.
// Throws std::runtime_error when a program fails.
inline std::filesystem::path make_ft8_cycle(const std::filesystem::path& dir, const std::vector<Ft8Signal>& signals) {
  namespace fs = std::filesystem;
  auto run = [&](std::vector<std::string> argv) {
    ProcessResult result = run_captured({argv, dir, std::nullopt}, 60);
    if (result.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
  };
  std::vector<std::string> mix = {"sox", "-m"};
  for (size_t i = 0; i < signals.size(); ++i) {
    const auto& s = signals[i];
    run({"ft8sim", s.message, std::to_string(s.audio_hz), "0", "0", "0", "1", std::to_string(s.snr_db)});
    const fs::path named = dir / ("signal" + std::to_string(i) + ".wav");
    fs::rename(dir / "000000_000001.wav", named);
    mix.push_back(named.string());
  }
  if (signals.size() == 1) mix.erase(mix.begin() + 1);  // sox -m needs two inputs
  mix.push_back((dir / "mix.wav").string());
  run(mix);
  const fs::path raw = dir / "mix48.raw";
  run({"sox", (dir / "mix.wav").string(), "-r", "48000", "-b", "16", "-c", "1", "-e", "signed-integer", "-t", "raw",
       raw.string()});
  return raw;
}

}  // namespace quillmere::decoder_test
