// RadioOwner: the one way to the radio. Every rigctld exchange of the service goes through
// it, so the CAT link sees one operation at a time and the traffic stays bounded:
//
// - Radio work runs on the radio lane: one thread, at most `MAX_WAITING` operations waiting
//   behind the one running. One more is refused with ResourceBusy("The radio is busy").
// - The emergency de-key (stop_tx) never waits: it is sent at once from the calling thread,
//   beside whatever the lane is doing.
//
// Holds the client and its lane; any thread may call. The destructor finishes the queued
// operations, then joins the lane's thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "http/work_lane.hpp"
#include "radio/rigctld_client.hpp"
#include "resource_busy.hpp"

namespace quillmere {

class RadioOwner {
 public:
  // Operations that may wait behind the running one.
  static constexpr size_t MAX_WAITING = 4;
  static constexpr const char* BUSY_DETAIL = "The radio is busy";

  explicit RadioOwner(RigctldClient client);

  // The lane that radio work runs on; routes whose handler talks to the radio run there.
  const std::shared_ptr<http::WorkLane>& lane() const { return lane_; }
  const RigctldClient& client() const { return client_; }

  // Runs `operation(client)` on the radio lane, waits for it and returns its result (or
  // rethrows what it threw). Already on the lane (a route running there), it runs at once.
  // Throws ResourceBusy when the line is full.
  template <class Operation>
  auto run(Operation operation) const -> std::invoke_result_t<Operation, const RigctldClient&> {
    using Result = std::invoke_result_t<Operation, const RigctldClient&>;
    if (lane_->on_lane()) return operation(client_);
    auto task = std::make_shared<std::packaged_task<Result()>>([this, operation] { return operation(client_); });
    std::future<Result> result = task->get_future();
    post([task](const RigctldClient&) { (*task)(); });
    return result.get();
  }

  // Queues `operation(client)` on the radio lane and returns at once; throws ResourceBusy
  // when the line is full.
  void post(std::function<void(const RigctldClient&)> operation) const;

  // Sends the de-key ("T 0") now, from the calling thread, whatever waits on the lane.
  // True when the daemon accepted it.
  bool stop_tx() const { return client_.stop_tx(); }

 private:
  const RigctldClient client_;
  std::shared_ptr<http::WorkLane> lane_;
};

}  // namespace quillmere
