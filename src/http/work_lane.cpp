#include "http/work_lane.hpp"

#include <pthread.h>

#include <algorithm>

namespace quillmere::http {

WorkLane::WorkLane(std::string name, size_t threads, size_t max_waiting, std::string busy_detail)
    : thread_count_(std::max<size_t>(1, threads)), max_waiting_(max_waiting), busy_detail_(std::move(busy_detail)) {
  name.resize(std::min<size_t>(name.size(), 15));
  for (size_t i = 0; i < thread_count_; ++i) {
    threads_.emplace_back([this, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      work();
    });
  }
}

WorkLane::~WorkLane() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkLane::try_post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Counted against every job in hand, not only the queue: a free thread may not have
    // taken its job yet when the next ones arrive.
    if (stopping_ || queue_.size() + running_ >= thread_count_ + max_waiting_) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

bool WorkLane::on_lane() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

size_t WorkLane::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkLane::work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // what the job holds goes before the thread counts as free
    std::lock_guard lock(mutex_);
    --running_;
  }
}

}  // namespace quillmere::http
