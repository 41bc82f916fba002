#include "service/shared_status.hpp"

#include "http/router.hpp"
#include "radio/radio_owner.hpp"
#include "service/station_status.hpp"

namespace quillmere {

SharedStatus::SharedStatus(std::shared_ptr<RadioOwner> radio, std::string rig_name,
                           std::shared_ptr<const CountryData> country)
    : radio_(std::move(radio)), rig_name_(std::move(rig_name)), country_(std::move(country)) {}

void SharedStatus::get(std::chrono::milliseconds max_age, Done done) {
  std::optional<std::string> kept;
  {
    std::lock_guard lock(mutex_);
    if (max_age.count() > 0 && last_read_at_ && Clock::now() - *last_read_at_ < max_age) {
      kept = last_text_;
    } else {
      waiting_.push_back(std::move(done));
      if (in_flight_) return;
      in_flight_ = true;
      ++reads_;
    }
  }
  if (kept) return done(kept);
  try {
    radio_->spawn([self = shared_from_this()](const RigctldClient& rig) -> boost::asio::awaitable<void> {
      std::string text;
      try {
        StationStatus status = co_await read_station_status(rig, self->rig_name_);
        if (self->country_) status.country_file = self->country_->status();
        text = http::Response::json(to_json(status)).body;
      } catch (...) {
        text.clear();
      }
      self->finish(std::move(text));
    });
  } catch (const ResourceBusy&) {
    std::vector<Done> refused;
    {
      std::lock_guard lock(mutex_);
      in_flight_ = false;
      refused.swap(waiting_);
    }
    for (auto& d : refused) d(std::nullopt);
  }
}

void SharedStatus::finish(std::string text) {
  std::vector<Done> done;
  {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    if (!text.empty()) {
      last_text_ = text;
      last_read_at_ = Clock::now();
    }
    done.swap(waiting_);
  }
  for (auto& d : done) d(text.empty() ? std::nullopt : std::optional<std::string>(text));
}

std::string SharedStatus::last_text() const {
  std::lock_guard lock(mutex_);
  return last_text_;
}

std::uint64_t SharedStatus::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace quillmere
