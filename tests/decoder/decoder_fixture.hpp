// Shared helpers of the decoder tests: fake sox/jt9 scripts driven by switch files, and
// feeding frames aligned to chosen cycles.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "decoder/decoder_service.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::decoder_test {

namespace fs = std::filesystem;

// 2024-06-01 12:00:15 UTC, the start of a cycle.
constexpr long long CYCLE_START = 1717243215;
constexpr int RATE = 48000;
constexpr size_t FRAME_BYTES = 8192;
// Frames that cover one 15-second cycle at 48 kHz; the last one crosses into the next cycle
// (by 896 samples) and so closes it.
constexpr int FULL_CYCLE_FRAMES = 176;

inline bool wait_until(const std::function<bool()>& predicate, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// Feeds `frames` frames of `frame_bytes` into the cycle starting at `cycle_start`, frame i
// ending at cycle_start + (i + 1) * frame length, beginning `offset_frames` into the cycle.
// Frame i is filled with the byte (i + offset_frames) & 0xff so stored audio can be compared.
inline std::string feed_frames(Ft8DecoderService& service, double cycle_start, int frames, int rate = RATE,
                               size_t frame_bytes = FRAME_BYTES, int offset_frames = 0) {
  const double frame_seconds = static_cast<double>(frame_bytes / 2) / rate;
  std::string all;
  for (int i = 0; i < frames; ++i) {
    const int n = i + offset_frames;
    std::string frame(frame_bytes, static_cast<char>(n & 0xff));
    service.feed(frame, cycle_start + (n + 1) * frame_seconds);
    all += frame;
  }
  return all;
}

// A fake sox and jt9 in a temporary directory. Files in dir() switch their behaviour:
//   sox.gate  sox waits while it exists        sox.err / sox.rc  its stderr / exit status
//   jt9.out / jt9.err  jt9's outputs           jt9.rc            its exit status
// Each program records its arguments (sox.args, jt9.args), jt9 its working directory
// (jt9.cwd) and HOME (jt9.home); sox.calls gets one line per sox run.
class FakePrograms {
 public:
  FakePrograms() {
    const std::string d = dir().string();
    sox_ = test_support::write_script(dir() / "bin", "sox",
                                 "D='" + d + "'\n"
                                 "echo run >> \"$D/sox.calls\"\n"
                                 "printf '%s\\n' \"$@\" > \"$D/sox.args\"\n"
                                 "while [ -f \"$D/sox.gate\" ]; do sleep 0.02; done\n"
                                 "[ -f \"$D/sox.err\" ] && cat \"$D/sox.err\" >&2\n"
                                 "[ -f \"$D/sox.rc\" ] && exit \"$(cat \"$D/sox.rc\")\"\n"
                                 "cp \"${12}\" \"${19}\"\n");
    jt9_ = test_support::write_script(dir() / "bin", "jt9",
                                 "D='" + d + "'\n"
                                 "printf '%s\\n' \"$@\" > \"$D/jt9.args\"\n"
                                 "pwd > \"$D/jt9.cwd\"\n"
                                 "printf '%s\\n' \"$HOME\" > \"$D/jt9.home\"\n"
                                 "[ -f \"$D/jt9.out\" ] && cat \"$D/jt9.out\"\n"
                                 "[ -f \"$D/jt9.err\" ] && cat \"$D/jt9.err\" >&2\n"
                                 "[ -f \"$D/jt9.rc\" ] && exit \"$(cat \"$D/jt9.rc\")\"\n"
                                 "exit 0\n");
  }

  const fs::path& dir() const { return tmp_.path(); }
  fs::path data_dir() const { return dir() / "data"; }
  const fs::path& sox() const { return sox_; }
  const fs::path& jt9() const { return jt9_; }
  fs::path read_data() const { return dir() / "wsjtx-share"; }

  void set(const std::string& name, const std::string& content) const { test_support::write_file(dir() / name, content); }
  void clear(const std::string& name) const { fs::remove(dir() / name); }
  std::string get(const std::string& name) const { return test_support::read_file(dir() / name); }

  std::unique_ptr<Ft8DecoderService> service(std::function<std::optional<long long>()> frequency = {},
                                             const std::string& call = "N0CALL", const std::string& grid = "AA00AA",
                                             int rate = RATE) const {
    return std::make_unique<Ft8DecoderService>(data_dir(), rate, std::move(frequency), call, grid, jt9_.string(),
                                               sox_.string(), read_data());
  }

 private:
  test_support::TempDir tmp_;
  fs::path sox_;
  fs::path jt9_;
};

inline Json status_of(const Ft8DecoderService& service) { return service.snapshot(1)["status"]; }

}  // namespace quillmere::decoder_test
