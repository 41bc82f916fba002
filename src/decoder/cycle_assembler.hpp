// CycleAssembler: places captured audio at its true time within the 15-second UTC cycles.
//
// Capture hands over frames in order, each with the wall-clock time at which it was read. A
// read returns at the frame's last sample or somewhat later (the device delivers in periods,
// the reader may be busy), so one frame's time says little; the stream's sample clock says
// more. The assembler keeps that clock: the number of the stream's first sample (samples
// since the Unix epoch at the sample rate) and the count of samples since, so every sample
// has a time of its own. Each frame gives an estimate of the first sample's number (its read
// time less the samples up to its end); no estimate can be early, so the least estimate of the
// current and the previous cycle is used, which also follows a sound card whose clock runs a
// little slow or fast against the wall clock. An estimate more than a second away from the one
// in use means the stream is not the one the clock describes (samples lost, the wall clock
// stepped): the clock starts again from that frame.
//
// Every cycle is a window of 15 seconds of samples. Each frame's samples are written at their
// offset in their cycle's window, right after the previous frame's while both fall in the same
// window (a better reading of the clock moves the samples only from the next window on); a frame that crosses a boundary is split there, the samples
// before it staying with the earlier cycle. What was not captured stays silent, so a cycle
// whose start was missed has leading silence and its signals keep their time. A cycle is
// closed by the first sample of any other cycle; it is decoded when it holds at least 13.5
// seconds of captured audio, otherwise it is skipped.
//
// Not thread-safe: the decoder service calls it under its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// One finished cycle: its start in whole seconds since the Unix epoch divided by 15, and its
// window of 15 seconds of audio (signed 16-bit little-endian mono at the service's rate, with
// silence where nothing was captured).
struct AudioCycle {
  long long cycle_index = 0;
  std::string raw_audio;
};

// The stream's sample clock: answers the absolute number of each frame's first sample.
class SampleClock {
 public:
  explicit SampleClock(int sample_rate);

  // Places a frame of `samples` samples read at wall-clock time `read_at` (seconds since the
  // Unix epoch). Answers the number of its first sample; `restarted` tells whether the clock
  // started (again) with this frame.
  long long place(long long samples, double read_at, bool& restarted);
  // The stream ended: the next frame starts the clock again.
  void restart() { started_ = false; }

  // Largest difference between an estimate and the one in use that still continues the clock.
  static constexpr double MAX_STEP_SECONDS = 1.0;

 private:
  long long rate_;
  long long cycle_samples_;
  bool started_ = false;
  long long count_ = 0;             // samples since the stream's first
  long long first_ = 0;             // the first sample's number in use
  long long window_ = 0;            // cycle index of the current estimate window
  long long window_least_ = 0;      // least estimate of the current window
  long long previous_least_ = 0;    // least estimate of the previous window
};

class CycleAssembler {
 public:
  // `minimum_bytes`: the least captured audio, in bytes, of a cycle that is decoded.
  CycleAssembler(int sample_rate, size_t minimum_bytes);

  // What one frame closed.
  struct Closed {
    std::vector<AudioCycle> finished;  // cycles to decode
    int skipped = 0;                   // cycles closed with too little audio
  };

  // Adds one frame (signed 16-bit little-endian mono; an odd last byte is ignored) read at
  // wall-clock time `read_at`.
  Closed add(std::string_view frame, double read_at);
  // Capture failed: the next frame starts a new sample clock. The open cycle keeps its audio.
  void restart_clock() { clock_.restart(); }

  // The open cycle's index, none before the first frame.
  std::optional<long long> open_cycle() const;
  // Samples captured into the open cycle.
  long long captured_samples() const { return open_ ? open_->captured : 0; }

 private:
  struct OpenCycle {
    long long index = 0;
    std::string window;      // 15 seconds of samples, silent where nothing was captured
    long long captured = 0;  // distinct samples written
    long long high = 0;      // offset just past the latest sample written
  };

  void close(Closed& closed);
  void open(long long index);
  void write(long long offset, std::string_view samples);

  const long long cycle_samples_;
  const size_t minimum_bytes_;
  SampleClock clock_;
  std::optional<OpenCycle> open_;
  long long next_ = 0;  // the sample number just after the latest frame's
};

}  // namespace quillmere
