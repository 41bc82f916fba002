// WorkLane: a fixed set of named threads that run blocking jobs for one resource (the
// radio, the station database, child programs), with a bounded line of waiting jobs. Lanes
// keep resources apart: a hung radio holds only the radio's lane.
//
// try_post may be called from any thread. The destructor finishes the jobs already queued,
// then joins the threads; run on one of them (a job held the last owner), it leaves that
// thread to finish the queue and end by itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
  // `around`, when given, runs each job (it calls the job once, for example while holding a
  // turn that the lane shares with work elsewhere).
  using Around = std::function<void(const std::function<void()>& job)>;
  WorkLane(std::string name, size_t threads, size_t max_waiting, std::string busy_detail, Around around = {});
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
  // What the threads use; shared with them so that the lane may be let go from one of its
  // own jobs (that thread is then left to end by itself instead of joining itself).
  struct State {
    State(size_t threads, size_t max_waiting, Around around)
        : thread_count(threads), max_waiting(max_waiting), around(std::move(around)) {}
    const size_t thread_count;
    const size_t max_waiting;
    const Around around;
    std::mutex mutex;  // guards queue, running and stopping
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    size_t running = 0;  // jobs taken by a thread and not yet finished
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);

  const std::string busy_detail_;
  const std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace quillmere::http
