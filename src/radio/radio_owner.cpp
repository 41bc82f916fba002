#include "radio/radio_owner.hpp"

namespace quillmere {

RadioOwner::RadioOwner(RigctldClient client)
    : client_(std::move(client)), lane_(std::make_shared<http::WorkLane>("quillmere-radio", 1, MAX_WAITING, BUSY_DETAIL)) {}

void RadioOwner::post(std::function<void(const RigctldClient&)> operation) const {
  if (!lane_->try_post([this, operation = std::move(operation)] { operation(client_); })) {
    throw ResourceBusy(BUSY_DETAIL);
  }
}

}  // namespace quillmere
