// SharedStatus: the station status text served by GET /api/v1/status and the live feed.
// Readers share reads: while one read is in flight, every reader that arrives gets its
// result instead of starting its own, and the live feed also takes a result up to a second
// old. However many clients poll or watch, the radio sees at most one status read at a time.
//
// A slow radio is shown as slow: once a read has waited on the radio for SLOW_AFTER, the live
// feed's readers get the last status read, marked `radio_slow`, instead of waiting with it
// (GET /api/v1/status still waits for the read). A read that fails leaves the last status
// read in place.
//
// Reads run as coroutines on the I/O side, in the radio owner's turn (RadioOwner::spawn). Any
// thread may call get(); `done` runs on the I/O side (for a read, or a slow radio's status)
// or at once on the calling thread (for a kept text, or when the radio's line is full).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/station_status.hpp"

namespace quillmere {

class CountryData;
class RadioOwner;
class RigctldClient;

class SharedStatus : public std::enable_shared_from_this<SharedStatus> {
 public:
  // The text, or nothing when no status could be had (the radio's line was full, or the read
  // failed before any status was read).
  using Done = std::function<void(const std::optional<std::string>& text)>;
  // One status read; read_station_status in the service.
  using Reader = std::function<boost::asio::awaitable<StationStatus>(const RigctldClient&, std::string rig_name)>;

  static constexpr std::chrono::milliseconds SLOW_AFTER{1000};

  // `country` (may be null) gives the status its country file members; `data_dir` (empty:
  // none) the disk whose free space each status reports.
  SharedStatus(std::shared_ptr<RadioOwner> radio, std::string rig_name, std::shared_ptr<const CountryData> country = nullptr,
               Reader reader = read_station_status, std::filesystem::path data_dir = {});

  // Hands `done` the status text: the last one read when it is younger than `max_age`;
  // else the result of the read in flight; else the result of a read started now.
  // `max_age` 0 takes only a read in flight or a fresh one; a reader with a `max_age` above
  // 0 (the live feed) takes the slow radio's status once the read has waited SLOW_AFTER.
  void get(std::chrono::milliseconds max_age, Done done);
  // The last text read ("" before the first read).
  std::string last_text() const;
  // Reads started so far.
  std::uint64_t reads() const;

 private:
  using Clock = std::chrono::steady_clock;
  void start_read();
  void finish(std::uint64_t read, std::optional<StationStatus> status);
  void mark_slow(std::uint64_t read);
  // The slow radio's status text: `last` marked slow, or a status with nothing read.
  std::string slow_text(const std::optional<StationStatus>& last) const;

  const std::shared_ptr<RadioOwner> radio_;
  const std::string rig_name_;
  const std::shared_ptr<const CountryData> country_;
  const Reader reader_;
  const std::filesystem::path data_dir_;
  mutable std::mutex mutex_;  // guards everything below
  bool in_flight_ = false;
  Clock::time_point read_started_at_;
  std::vector<Done> waiting_;       // take the read's result
  std::vector<Done> waiting_feed_;  // take the read's result, or the slow radio's status
  std::optional<StationStatus> last_status_;
  std::string last_text_;
  std::optional<Clock::time_point> last_read_at_;  // when the last read ended
  std::uint64_t reads_ = 0;
};

}  // namespace quillmere
