#include "spot_reports/spot_reporter.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "decoder/messages.hpp"
#include "json_text.hpp"
#include "version.hpp"

namespace quillmere {
namespace {

// The longest the reporter's thread sleeps at once (it also wakes when woken): a clock that
// jumps is noticed within this.
constexpr double LONGEST_SLEEP_SECONDS = 30.0;

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

}  // namespace

SpotReportSettings spot_report_settings(const Settings& settings) {
  if (settings.spot_reports && !valid_grid(settings.station_grid)) {
    throw ConfigError("FT8_STATION_GRID must be a 4- or 6-character Maidenhead locator for reception reports, got '" +
                      settings.station_grid + "'");
  }
  SpotReportSettings s;
  s.enabled = settings.spot_reports;
  s.server = settings.spot_report_server();
  s.receiver = {.call = settings.station_call,
                .locator = settings.station_grid,
                .software = std::string("Quillmere ") + VERSION,
                .antenna = settings.antenna};
  s.own_call = settings.station_call;
  return s;
}

uint64_t SpotReporter::random_seed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device() ^
         static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

SpotReporter::SpotReporter(SpotReportSettings settings, std::unique_ptr<DatagramSender> sender, Clock clock,
                           uint64_t seed)
    : settings_(std::move(settings)),
      sender_(std::move(sender)),
      clock_(std::move(clock)),
      queue_(settings_.receiver, settings_.own_call, seed) {}

SpotReporter::~SpotReporter() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void SpotReporter::cycle_stored(const std::vector<DecodeRecord>& records) {
  if (!settings_.enabled || records.empty()) return;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = clock_();
    queue_.add(records, now);
    full = queue_.full(now);
    poked_ = poked_ || full;
  }
  if (full) wake_.notify_all();
}

void SpotReporter::decoder_state(DecoderState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    decoder_on_ = state != DecoderState::STOPPED;
    poked_ = true;
  }
  wake_.notify_all();
}

void SpotReporter::start() {
  if (!settings_.enabled || !sender_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  queue_.begin(clock_());
  started_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "spot-reports");
    run();
  });
}

void SpotReporter::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_ || stopping_) return;
  stopping_ = true;
  wake_.notify_all();
  const bool finished = flushed_.wait_for(lock, seconds(STOP_WAIT_SECONDS), [this] { return done_; });
  lock.unlock();
  if (finished) thread_.join();
}

bool SpotReporter::send(Datagram datagram, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::optional<std::string> error;
  try {
    error = sender_->send(datagram.bytes);
  } catch (const std::exception& e) {
    error = std::string("cannot send the reception reports: ") + e.what();
  }
  lock.lock();
  if (error) {
    queue_.failed(std::move(datagram), *error);
    return false;
  }
  queue_.sent(datagram, clock_());
  return true;
}

void SpotReporter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const double now = clock_();
    if (std::optional<Datagram> datagram = queue_.take(now, decoder_on_)) {
      send(std::move(*datagram), lock);
      continue;
    }
    const double wait = std::clamp(queue_.counts().next_datagram_at - now, 0.0, LONGEST_SLEEP_SECONDS);
    wake_.wait_for(lock, seconds(wait), [this] { return stopping_ || poked_; });
    poked_ = false;
  }
  // The stop sequence: everything pending, until a send fails.
  while (std::optional<Datagram> datagram = queue_.take(clock_(), decoder_on_, true)) {
    if (!send(std::move(*datagram), lock)) break;
  }
  done_ = true;
  flushed_.notify_all();
}

Json SpotReporter::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const SpotQueueCounts counts = queue_.counts();
  const bool scheduled = settings_.enabled && started_ && !stopping_ && decoder_on_;
  Json answer = Json::object();
  answer["enabled"] = settings_.enabled;
  answer["server"] = settings_.server;
  answer["spots_sent"] = counts.spots_sent;
  answer["datagrams_sent"] = counts.datagrams_sent;
  answer["last_datagram_utc"] = counts.last_datagram_at ? Json(utc_iso(*counts.last_datagram_at)) : Json(nullptr);
  answer["next_datagram_in_seconds"] =
      scheduled ? Json(static_cast<long long>(std::ceil(std::max(0.0, counts.next_datagram_at - clock_())))) : Json(nullptr);
  answer["spots_pending"] = counts.spots_pending;
  answer["last_error"] = counts.last_error ? Json(*counts.last_error) : Json(nullptr);
  answer["transmit_locked"] = true;
  return answer;
}

}  // namespace quillmere
