// RadioOwner: the one way to the radio. Every rigctld exchange of the service goes through
// it, so the CAT link sees one operation at a time and the traffic stays bounded:
//
// - Radio work runs on the radio lane (one thread), or as a coroutine on the I/O side
//   (spawn), which reads without holding a thread while the daemon answers. Either way it
//   waits for its turn at one gate: the radio sees one operation at a time, in the order
//   they came. At most `MAX_WAITING` operations wait behind the one running; one more is
//   refused with ResourceBusy("The radio is busy").
// - The emergency de-key (stop_tx) never waits: it is sent at once from the calling thread,
//   beside whatever the lane is doing.
//
// Holds the client, the gate and the lane; any thread may call. Made with std::make_shared (a
// running coroutine holds its owner). The lane's destructor finishes the queued operations,
// then joins its thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "http/work_lane.hpp"
#include "radio/radio_gate.hpp"
#include "radio/rigctld_client.hpp"
#include "resource_busy.hpp"

namespace quillmere {

class RadioOwner : public std::enable_shared_from_this<RadioOwner> {
 public:
  // Operations that may wait behind the running one.
  static constexpr size_t MAX_WAITING = 4;
  static constexpr const char* BUSY_DETAIL = "The radio is busy";

  // `io` runs the coroutines of spawn (the server's I/O context in the service).
  RadioOwner(RigctldClient client, boost::asio::any_io_executor io);

  // The lane that radio work runs on; routes whose handler talks to the radio run there.
  const std::shared_ptr<http::WorkLane>& lane() const { return lane_; }
  const RigctldClient& client() const { return client_; }
  // The I/O executor the coroutines of spawn run on.
  const boost::asio::any_io_executor& executor() const { return io_; }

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

  // Runs `operation(client)`, a coroutine, on a strand of the I/O executor when the radio's
  // turn comes (at once when it is free); the turn ends with the coroutine. Throws
  // ResourceBusy when the line is full.
  using Coroutine = std::function<boost::asio::awaitable<void>(const RigctldClient&)>;
  void spawn(Coroutine operation) const;

  // Sends the de-key ("T 0") now, from the calling thread, whatever waits on the lane, and
  // reads the PTT state back. True when the radio reads released (or, when it cannot report
  // PTT, the daemon accepted the release); see RigctldClient::stop_tx.
  bool stop_tx() const { return client_.stop_tx(); }

 private:
  bool line_full() const;

  const RigctldClient client_;
  const boost::asio::any_io_executor io_;
  const std::shared_ptr<RadioGate> gate_;
  std::shared_ptr<http::WorkLane> lane_;
};

}  // namespace quillmere
