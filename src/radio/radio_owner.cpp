#include "radio/radio_owner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace quillmere {
namespace {

namespace net = boost::asio;

// The operation with its turn: the turn ends when the coroutine ends or is destroyed.
net::awaitable<void> in_turn([[maybe_unused]] RadioTurn turn, RadioOwner::Coroutine operation, std::shared_ptr<const RadioOwner> owner) {
  co_await operation(owner->client());
}

}  // namespace

RadioOwner::RadioOwner(RigctldClient client, boost::asio::any_io_executor io)
    : client_(std::move(client)), io_(std::move(io)), gate_(std::make_shared<RadioGate>()) {
  lane_ = std::make_shared<http::WorkLane>("quillmere-radio", 1, MAX_WAITING, BUSY_DETAIL,
                                           [gate = gate_](const std::function<void()>& job) {
                                             gate->enter();
                                             RadioTurn turn(gate);
                                             job();
                                           });
}

bool RadioOwner::line_full() const { return lane_->waiting() + gate_->waiting() >= MAX_WAITING; }

void RadioOwner::post(std::function<void(const RigctldClient&)> operation) const {
  if (!lane_->try_post([this, operation = std::move(operation)] { operation(client_); })) {
    throw ResourceBusy(BUSY_DETAIL);
  }
}

void RadioOwner::spawn(Coroutine operation) const {
  if (line_full()) throw ResourceBusy(BUSY_DETAIL);
  gate_->enter_async([owner = shared_from_this(), operation = std::move(operation)] {
    net::co_spawn(net::make_strand(owner->io_), in_turn(RadioTurn(owner->gate_), operation, owner), net::detached);
  });
}

}  // namespace quillmere
