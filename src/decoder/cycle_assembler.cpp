#include "decoder/cycle_assembler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "decoder/messages.hpp"

namespace quillmere {
namespace {

// Floor division for sample numbers (negative only before 1970, but kept exact).
long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

SampleClock::SampleClock(int sample_rate)
    : rate_(sample_rate), cycle_samples_(static_cast<long long>(sample_rate) * FT8_PERIOD_SECONDS) {}

long long SampleClock::place(long long samples, double read_at, bool& restarted) {
  const long long end = std::llround(read_at * static_cast<double>(rate_));
  const long long estimate = end - samples - count_;
  const long long window = floor_div(end, cycle_samples_);
  const auto max_step = static_cast<long long>(MAX_STEP_SECONDS * static_cast<double>(rate_));
  restarted = !started_ || std::llabs(estimate - first_) > max_step;
  if (restarted) {
    started_ = true;
    count_ = 0;
    first_ = window_least_ = previous_least_ = end - samples;
    window_ = window;
  } else {
    if (window != window_) {
      previous_least_ = window_least_;
      window_least_ = estimate;
      window_ = window;
    } else {
      window_least_ = std::min(window_least_, estimate);
    }
    first_ = std::min(window_least_, previous_least_);
  }
  const long long placed = first_ + count_;
  count_ += samples;
  return placed;
}

CycleAssembler::CycleAssembler(int sample_rate, size_t minimum_bytes)
    : cycle_samples_(static_cast<long long>(sample_rate) * FT8_PERIOD_SECONDS),
      minimum_bytes_(minimum_bytes),
      clock_(sample_rate) {}

std::optional<long long> CycleAssembler::open_cycle() const {
  if (!open_) return std::nullopt;
  return open_->index;
}

CycleAssembler::Closed CycleAssembler::add(std::string_view frame, double read_at) {
  Closed closed;
  const auto samples = static_cast<long long>(frame.size() / 2);
  if (samples == 0) return closed;
  bool restarted = false;
  long long first = clock_.place(samples, read_at, restarted);
  // Inside a window the samples stay contiguous: a better reading of the clock takes effect at
  // the next window, so that no sample of a cycle is written twice and no gap opens in it (a
  // jump of a few samples mid-cycle breaks the phase of every signal across it).
  if (!restarted && open_ && floor_div(next_ + samples - 1, cycle_samples_) == open_->index) first = next_;
  next_ = first + samples;
  for (long long done = 0; done < samples;) {
    const long long at = first + done;
    const long long cycle = floor_div(at, cycle_samples_);
    const long long take = std::min(samples - done, (cycle + 1) * cycle_samples_ - at);
    // A later cycle, or after a restart any other one, closes the open cycle. Without a
    // restart, samples of an earlier cycle are the tail of one already closed (the clock moved
    // back a little) and are dropped.
    if (!open_ || cycle > open_->index || (cycle < open_->index && restarted)) {
      if (open_) close(closed);
      open(cycle);
    }
    if (cycle == open_->index) {
      write(at - cycle * cycle_samples_, frame.substr(static_cast<size_t>(done) * 2, static_cast<size_t>(take) * 2));
    }
    done += take;
  }
  return closed;
}

void CycleAssembler::close(Closed& closed) {
  if (static_cast<size_t>(open_->captured) * 2 >= minimum_bytes_) {
    closed.finished.push_back(AudioCycle{open_->index, std::move(open_->window)});
  } else {
    closed.skipped += 1;
  }
  open_.reset();
}

void CycleAssembler::open(long long index) {
  open_.emplace();
  open_->index = index;
  open_->window.assign(static_cast<size_t>(cycle_samples_) * 2, '\0');
}

void CycleAssembler::write(long long offset, std::string_view samples) {
  const auto count = static_cast<long long>(samples.size() / 2);
  std::copy(samples.begin(), samples.end(), open_->window.begin() + offset * 2);
  const long long end = offset + count;
  open_->captured += std::max(0LL, end - std::max(offset, open_->high));
  open_->high = std::max(open_->high, end);
}

}  // namespace quillmere
