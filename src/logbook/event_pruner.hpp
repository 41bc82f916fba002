// EventPruner: keeps the event log (or another store given its step, such as the band
// history) to its retention. A thread of its own ("quillmere-prune")
// sweeps the log when started and then every hour, in steps of at most a batch of rows with a
// pause after each, so that no step holds the database's write lock for long and other
// writers get their turns in between. A step that fails (the store busy past its time-out, a
// full disk) ends that sweep quietly; the next sweep tries again.
//
// start() and stop() are called from one thread (the service's start and stop sequences);
// stop() returns once the step under way has ended. sweep() may run on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "logbook/database.hpp"

namespace quillmere {

class EventPruner {
 public:
  struct Timing {
    int batch = 500;                                    // rows looked at by one step
    std::chrono::milliseconds pause{20};                // between two steps of a sweep
    std::chrono::milliseconds interval{3600 * 1000};    // between two sweeps
  };

  // `database` must outlive the pruner. Events older than `retention_days` days go.
  EventPruner(const Database& database, int retention_days, Timing timing);
  EventPruner(const Database& database, int retention_days) : EventPruner(database, retention_days, Timing{}) {}
  // One step of a sweep: of the rows after `after_id`, removes at most `batch` old ones in one
  // short write transaction (see Database::prune_events_step).
  using Step = std::function<Database::PruneStep(long long after_id, int batch)>;
  // Sweeps with `step`; `what` names the store in the failure line ("band history").
  EventPruner(Step step, std::string what, Timing timing);
  ~EventPruner();
  EventPruner(const EventPruner&) = delete;
  EventPruner& operator=(const EventPruner&) = delete;

  // Starts the thread (a second call does nothing).
  void start();
  // Ends the thread: at once between steps, else after the step under way.
  void stop();

  // One whole sweep on the calling thread, pausing between steps unless stopped; answers
  // the events removed. Throws what a step throws (DatabaseBusy, DatabaseError).
  long long sweep();

 private:
  void run();
  // Waits `pause` unless stop() comes first; false once stopped.
  bool wait(std::chrono::milliseconds pause);

  const Step step_;
  const std::string what_;
  const Timing timing_;
  std::mutex mutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quillmere
