#include "logbook/event_pruner.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

#include "failure_trace.hpp"
#include "logbook/database.hpp"

namespace quillmere {

EventPruner::EventPruner(const Database& database, int retention_days, Timing timing)
    : EventPruner([&database, retention_days](long long after_id,
                                              int batch) { return database.prune_events_step(retention_days, after_id, batch); },
                  "event log", timing) {}

EventPruner::EventPruner(Step step, std::string what, Timing timing)
    : step_(std::move(step)), what_(std::move(what)), timing_(timing) {}

EventPruner::~EventPruner() { stop(); }

void EventPruner::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void EventPruner::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

long long EventPruner::sweep() {
  long long removed = 0;
  Database::PruneStep step;
  step.last_id = 0;
  do {
    step = step_(step.last_id, timing_.batch);
    removed += step.removed;
  } while (!step.done && wait(timing_.pause));
  return removed;
}

void EventPruner::run() {
  pthread_setname_np(pthread_self(), "quillmere-prune");
  do {
    try {
      sweep();
    } catch (const std::exception& e) {
      trace_failure(what_ + " pruning failed: " + e.what());
    }
  } while (wait(timing_.interval));
}

bool EventPruner::wait(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, pause, [this] { return stopping_; });
  return !stopping_;
}

}  // namespace quillmere
