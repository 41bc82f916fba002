// SharedStatus: the station status text served by GET /api/v1/status and the live feed.
// Readers share reads: while one read is in flight, every reader that arrives gets its
// result instead of starting its own, and the live feed also takes a result up to a second
// old. However many clients poll or watch, the radio sees at most one status read at a time.
//
// Reads run as coroutines on the I/O side, in the radio owner's turn (RadioOwner::spawn). Any
// thread may call get(); `done` runs on the I/O side (for a read) or at once on the calling
// thread (for a kept text, or when the radio's line is full).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class CountryData;
class RadioOwner;

class SharedStatus : public std::enable_shared_from_this<SharedStatus> {
 public:
  // The text, or nothing when the radio's line was full and no read could start.
  using Done = std::function<void(const std::optional<std::string>& text)>;

  // `country` (may be null) gives the status its country file members.
  SharedStatus(std::shared_ptr<RadioOwner> radio, std::string rig_name, std::shared_ptr<const CountryData> country = nullptr);

  // Hands `done` the status text: the last one read when it is younger than `max_age`;
  // else the result of the read in flight; else the result of a read started now.
  // `max_age` 0 takes only a read in flight or a fresh one.
  void get(std::chrono::milliseconds max_age, Done done);
  // The last text read ("" before the first read).
  std::string last_text() const;
  // Reads started so far.
  std::uint64_t reads() const;

 private:
  using Clock = std::chrono::steady_clock;
  void finish(std::string text);

  const std::shared_ptr<RadioOwner> radio_;
  const std::string rig_name_;
  const std::shared_ptr<const CountryData> country_;
  mutable std::mutex mutex_;  // guards everything below
  bool in_flight_ = false;
  std::vector<Done> waiting_;
  std::string last_text_;
  std::optional<Clock::time_point> last_read_at_;  // when the last read ended
  std::uint64_t reads_ = 0;
};

}  // namespace quillmere
