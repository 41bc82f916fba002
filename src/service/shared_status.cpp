#include "service/shared_status.hpp"

#include <boost/asio/steady_timer.hpp>

#include "dxcc/country_data.hpp"
#include "http/router.hpp"
#include "platform_support.hpp"
#include "radio/radio_owner.hpp"

namespace quillmere {

SharedStatus::SharedStatus(std::shared_ptr<RadioOwner> radio, std::string rig_name,
                           std::shared_ptr<const CountryData> country, Reader reader, std::filesystem::path data_dir)
    : radio_(std::move(radio)),
      rig_name_(std::move(rig_name)),
      country_(std::move(country)),
      reader_(std::move(reader)),
      data_dir_(std::move(data_dir)) {}

void SharedStatus::get(std::chrono::milliseconds max_age, Done done) {
  std::optional<std::string> now;
  std::optional<std::optional<StationStatus>> slow;  // the last status, for a slow radio's text
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    const auto at = Clock::now();
    const bool feed = max_age.count() > 0;
    if (feed && last_read_at_ && at - *last_read_at_ < max_age) {
      now = last_text_;
    } else if (feed && in_flight_ && at - read_started_at_ >= SLOW_AFTER) {
      slow = last_status_;
    } else {
      (feed ? waiting_feed_ : waiting_).push_back(std::move(done));
      if (!in_flight_) {
        in_flight_ = true;
        read_started_at_ = at;
        ++reads_;
        start = true;
      }
    }
  }
  if (slow) return done(slow_text(*slow));
  if (now) return done(now);
  if (start) start_read();
}

void SharedStatus::start_read() {
  std::uint64_t read;
  {
    std::lock_guard lock(mutex_);
    read = reads_;
  }
  try {
    radio_->spawn([self = shared_from_this(), read](const RigctldClient& rig) -> boost::asio::awaitable<void> {
      std::optional<StationStatus> status;
      try {
        status = co_await self->reader_(rig, self->rig_name_);
        if (self->country_) status->country_file = self->country_->status();
        if (!self->data_dir_.empty()) {
          const auto free = free_disk_bytes(self->data_dir_);
          if (free) status->data_dir_free_mb = static_cast<long long>(*free >> 20);
        }
      } catch (...) {
        status.reset();
      }
      self->finish(read, std::move(status));
    });
  } catch (const ResourceBusy&) {
    std::vector<Done> refused;
    {
      std::lock_guard lock(mutex_);
      in_flight_ = false;
      refused.swap(waiting_);
      for (auto& d : waiting_feed_) refused.push_back(std::move(d));
      waiting_feed_.clear();
    }
    for (auto& d : refused) d(std::nullopt);
    return;
  }
  // The feed's readers stop waiting once the radio has been slow for SLOW_AFTER.
  auto timer = std::make_shared<boost::asio::steady_timer>(radio_->executor(), SLOW_AFTER);
  timer->async_wait([self = shared_from_this(), timer, read](const boost::system::error_code& ec) {
    if (!ec) self->mark_slow(read);
  });
}

void SharedStatus::mark_slow(std::uint64_t read) {
  std::vector<Done> feed;
  std::optional<StationStatus> last;
  {
    std::lock_guard lock(mutex_);
    if (!in_flight_ || reads_ != read) return;
    feed.swap(waiting_feed_);
    last = last_status_;
  }
  const std::string text = slow_text(last);
  for (auto& d : feed) d(text);
}

std::string SharedStatus::slow_text(const std::optional<StationStatus>& last) const {
  StationStatus status;
  if (last) {
    status = *last;
  } else {
    status.radio_model = rig_name_;
    status.telemetry = Telemetry::empty_now();
    if (country_) status.country_file = country_->status();
  }
  status.radio_slow = true;
  return http::Response::json(to_json(status)).body;
}

void SharedStatus::finish(std::uint64_t read, std::optional<StationStatus> status) {
  std::vector<Done> done;
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    if (reads_ == read) in_flight_ = false;
    if (status) {
      last_text_ = http::Response::json(to_json(*status)).body;
      last_status_ = std::move(status);
      last_read_at_ = Clock::now();
    }
    // A failed read hands on the last status read, when there is one.
    if (!last_text_.empty()) text = last_text_;
    done.swap(waiting_);
    for (auto& d : waiting_feed_) done.push_back(std::move(d));
    waiting_feed_.clear();
  }
  for (auto& d : done) d(text);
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
