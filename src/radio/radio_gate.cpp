#include "radio/radio_gate.hpp"

namespace quillmere {

void RadioGate::enter() {
  std::condition_variable given;
  bool mine = false;
  std::unique_lock lock(mutex_);
  if (!taken_) {
    taken_ = true;
    return;
  }
  line_.push_back([&] {
    std::lock_guard held(mutex_);
    mine = true;
    given.notify_one();
  });
  given.wait(lock, [&] { return mine; });
}

void RadioGate::enter_async(std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (taken_) {
      line_.push_back(std::move(resume));
      return;
    }
    taken_ = true;
  }
  resume();
}

void RadioGate::leave() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (line_.empty()) {
      taken_ = false;
      return;
    }
    next = std::move(line_.front());
    line_.pop_front();
  }
  next();  // the turn passes on without the gate ever being free
}

size_t RadioGate::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

}  // namespace quillmere
