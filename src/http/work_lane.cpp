#include "http/work_lane.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>

namespace quillmere::http {

WorkLane::WorkLane(std::string name, size_t threads, size_t max_waiting, std::string busy_detail, Around around)
    : busy_detail_(std::move(busy_detail)),
      state_(std::make_shared<State>(std::max<size_t>(1, threads), max_waiting, std::move(around))) {
  name.resize(std::min<size_t>(name.size(), 15));
  for (size_t i = 0; i < state_->thread_count; ++i) {
    threads_.emplace_back([state = state_, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      work(state);
    });
  }
}

WorkLane::~WorkLane() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool WorkLane::try_post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    // Counted against every job in hand, not only the queue: a free thread may not have
    // taken its job yet when the next ones arrive.
    if (state_->stopping || state_->queue.size() + state_->running >= state_->thread_count + state_->max_waiting) {
      return false;
    }
    state_->queue.push_back(std::move(job));
  }
  state_->ready.notify_one();
  return true;
}

bool WorkLane::on_lane() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

size_t WorkLane::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

void WorkLane::work(const std::shared_ptr<State>& state) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(state->mutex);
      state->ready.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) return;
      job = std::move(state->queue.front());
      state->queue.pop_front();
      ++state->running;
    }
    try {
      if (state->around) {
        state->around(job);
      } else {
        job();
      }
    } catch (...) {
    }
    job = nullptr;  // what the job holds goes before the thread counts as free (it may own the lane)
    std::lock_guard lock(state->mutex);
    --state->running;
  }
}

}  // namespace quillmere::http
