// WorkLane: a fixed set of named threads that run blocking jobs for one resource (the
// radio, the station database, child programs), with a bounded line of waiting jobs. Lanes
// keep resources apart: a hung radio holds only the radio's lane.
//
// try_post may be called from any thread. The destructor finishes the jobs already queued,
// then joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::http {

class WorkLane {
 public:
  // `name` names the threads (at most 15 characters are kept). A job that finds a thread
  // free never waits; beyond that, when `max_waiting` jobs already wait behind the busy
  // threads, the next one is refused. `busy_detail` is the text the server answers such a
  // refusal with (503, `Retry-After: 1`).
  WorkLane(std::string name, size_t threads, size_t max_waiting, std::string busy_detail);
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Queues a job; false (and nothing queued) when every thread has a job and `max_waiting`
  // more already wait. A job handed to a free thread that has not picked it up yet counts
  // as that thread's, however late the thread gets to run. A job that throws ends quietly.
  bool try_post(std::function<void()> job);
  // True on one of this lane's threads.
  bool on_lane() const;
  // Jobs queued and not yet started (including those a free thread is about to take).
  size_t waiting() const;
  const std::string& busy_detail() const { return busy_detail_; }

 private:
  void work();

  const size_t thread_count_;
  const size_t max_waiting_;
  const std::string busy_detail_;
  mutable std::mutex mutex_;  // guards queue_, running_ and stopping_
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;  // jobs taken by a thread and not yet finished
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillmere::http
