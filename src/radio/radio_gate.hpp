// RadioGate: one radio operation at a time, whether it blocks a radio lane thread or runs as
// a coroutine on the I/O side. Turns are given in the order they were asked for.
//
// Any thread may call. The gate is shared with whatever holds a turn, so it outlives them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quillmere {

class RadioGate {
 public:
  // Blocks until the turn is the caller's.
  void enter();
  // Calls `resume` when the turn is the caller's: at once on this thread when the radio is
  // free, else on the thread that leaves the turn before it.
  void enter_async(std::function<void()> resume);
  // Ends the turn; the next in line gets it.
  void leave();
  // Operations waiting for their turn.
  size_t waiting() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  bool taken_ = false;
  std::deque<std::function<void()>> line_;  // each hands the turn to one waiting operation
};

// Holds a turn until destroyed (also when a coroutine holding it is destroyed unfinished).
class RadioTurn {
 public:
  explicit RadioTurn(std::shared_ptr<RadioGate> gate) : gate_(std::move(gate)) {}
  ~RadioTurn() {
    if (gate_) gate_->leave();
  }
  RadioTurn(RadioTurn&& other) noexcept = default;
  RadioTurn(const RadioTurn&) = delete;
  RadioTurn& operator=(const RadioTurn&) = delete;
  RadioTurn& operator=(RadioTurn&&) = delete;

 private:
  std::shared_ptr<RadioGate> gate_;
};

}  // namespace quillmere
