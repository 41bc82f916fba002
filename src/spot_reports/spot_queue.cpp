#include "spot_reports/spot_queue.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>

#include "band_plan.hpp"
#include "decoder/messages.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The decimal number of `count` digits at `at`, or -1.
int digits_at(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// True when some token of `message` that names `call` is written in angle brackets: the
// decoder knew that call only by its hash.
bool call_is_hashed(std::string_view message, const std::string& call) {
  for (const auto& token : split_whitespace(message)) {
    if (token.find('<') != std::string::npos && normalize_token(token) == call) return true;
  }
  return false;
}

}  // namespace

std::optional<double> seconds_from_utc_iso(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00
  if (text.size() < 25 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  size_t at = 19;
  double fraction = 0;
  if (text[at] == '.') {
    const size_t start = ++at;
    double scale = 0.1;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      fraction += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (text.substr(at) != "+00:00") return std::nullopt;
  const long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second) + fraction;
}

std::optional<Spot> spot_from_record(const DecodeRecord& record, std::string_view own_call) {
  if (!record.dial_frequency_hz || *record.dial_frequency_hz <= 0) return std::nullopt;
  // The sender as the message names it: interpreted without the own call, which would put the
  // called station in its place.
  const StationInfo info = station_from_message(record.message, "");
  if (!info.station) return std::nullopt;
  const std::string& call = *info.station;
  if (call == own_call || call == "RR73" || valid_grid(call) || call_is_hashed(record.message, call)) {
    return std::nullopt;
  }
  const long long frequency = *record.dial_frequency_hz + record.audio_hz;
  const std::optional<double> cycle_start = seconds_from_utc_iso(record.cycle_utc);
  if (frequency <= 0 || frequency > std::numeric_limits<uint32_t>::max() || !cycle_start || *cycle_start < 0) {
    return std::nullopt;
  }
  Spot spot;
  spot.record.call = call;
  spot.record.locator = info.grid.value_or("");
  spot.record.frequency_hz = static_cast<uint32_t>(frequency);
  spot.record.snr_db = static_cast<int>(std::clamp<long long>(record.db, -128, 127));
  spot.record.flow_start_seconds = static_cast<uint32_t>(*cycle_start);
  spot.band = band_of_frequency(record.dial_frequency_hz);
  return spot;
}

SpotQueue::SpotQueue(ReceiverInfo receiver, std::string own_call, uint64_t seed)
    : receiver_(std::move(receiver)), own_call_(std::move(own_call)), random_(seed) {
  observation_domain_ = std::uniform_int_distribution<uint32_t>(1, std::numeric_limits<uint32_t>::max())(random_);
}

double SpotQueue::lag() { return std::uniform_real_distribution<double>(0.0, SEND_LAG_SECONDS)(random_); }

void SpotQueue::begin(double now) {
  next_timed_ = now + SEND_INTERVAL_SECONDS + lag();
  last_forget_ = now;
}

bool SpotQueue::admit(const Spot& spot, double now) {
  const auto found = reported_.find(spot.record.call);
  if (found != reported_.end()) {
    const Reported& last = found->second;
    const double age = now - last.at;
    if (age < SPOT_REPEAT_SECONDS) return false;
    const bool new_locator = !spot.record.locator.empty() && spot.record.locator != last.locator;
    if (age < SPOT_UNCHANGED_SECONDS && !new_locator && spot.band == last.band) return false;
  }
  Reported& entry = reported_[spot.record.call];
  entry.at = now;
  if (!spot.record.locator.empty()) entry.locator = spot.record.locator;
  entry.band = spot.band;
  return true;
}

void SpotQueue::forget_before(double cutoff) {
  for (auto it = reported_.begin(); it != reported_.end();) {
    it = it->second.at < cutoff ? reported_.erase(it) : std::next(it);
  }
}

void SpotQueue::add(const std::vector<DecodeRecord>& records, double now) {
  // A call last reported an hour ago may be reported again whatever it sends.
  if (now - last_forget_ >= SPOT_REPEAT_SECONDS) {
    forget_before(now - SPOT_UNCHANGED_SECONDS);
    last_forget_ = now;
  }
  for (const auto& record : records) {
    std::optional<Spot> spot = spot_from_record(record, own_call_);
    if (spot && admit(*spot, now)) pending_.push_back(std::move(*spot));
  }
  while (pending_.size() > MAX_PENDING_SPOTS) pending_.pop_front();
}

bool SpotQueue::templates_due(double now) const {
  return datagrams_sent_ < TEMPLATE_FIRST_DATAGRAMS || !last_templates_at_ ||
         now - *last_templates_at_ >= TEMPLATE_REPEAT_SECONDS;
}

namespace {

// How many of the first pending spots fit in one datagram.
size_t fitting(const ReceiverInfo& receiver, const std::deque<Spot>& pending, bool with_templates) {
  std::vector<SpotRecord> records;
  for (const auto& spot : pending) {
    records.push_back(spot.record);
    if (encoded_size(receiver, records, with_templates) >= MAX_DATAGRAM_BYTES) return records.size() - 1;
  }
  return records.size();
}

}  // namespace

bool SpotQueue::full(double now) const {
  return fitting(receiver_, pending_, templates_due(now)) < pending_.size();
}

void SpotQueue::move_timer_past(double now) {
  next_timed_ += SEND_INTERVAL_SECONDS + lag();
  if (next_timed_ <= now) next_timed_ = now + SEND_INTERVAL_SECONDS + lag();  // the clock jumped ahead
}

std::optional<Datagram> SpotQueue::take(double now, bool decoder_on, bool flushing) {
  if (!flushing) {
    const bool timed = now >= next_timed_;
    if (timed) {
      move_timer_past(now);
      failed_since_timed_ = false;
    }
    if (!decoder_on) return std::nullopt;
    if (!timed && (failed_since_timed_ || !full(now))) return std::nullopt;
  }
  if (pending_.empty()) return std::nullopt;

  Datagram datagram;
  datagram.with_templates = templates_due(now);
  const size_t count = std::max<size_t>(1, fitting(receiver_, pending_, datagram.with_templates));
  datagram.spots.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  in_flight_ += static_cast<long long>(count);

  std::vector<SpotRecord> records;
  for (const auto& spot : datagram.spots) records.push_back(spot.record);
  const MessageHeader header{.export_time = static_cast<uint32_t>(std::max(0.0, now)),
                             .sequence_number = data_records_sent_,
                             .observation_domain = observation_domain_};
  datagram.bytes = encode_message(header, receiver_, records, datagram.with_templates);
  return datagram;
}

void SpotQueue::sent(const Datagram& datagram, double now) {
  const auto count = static_cast<long long>(datagram.spots.size());
  in_flight_ -= count;
  spots_sent_ += count;
  ++datagrams_sent_;
  data_records_sent_ += static_cast<uint32_t>(count + 1);  // the receiver's record and the spots
  last_datagram_at_ = now;
  if (datagram.with_templates) last_templates_at_ = now;
  last_error_.reset();
}

void SpotQueue::failed(Datagram datagram, const std::string& error) {
  in_flight_ -= static_cast<long long>(datagram.spots.size());
  pending_.insert(pending_.begin(), std::make_move_iterator(datagram.spots.begin()),
                  std::make_move_iterator(datagram.spots.end()));
  last_error_ = error;
  failed_since_timed_ = true;
}

SpotQueueCounts SpotQueue::counts() const {
  SpotQueueCounts c;
  c.spots_sent = spots_sent_;
  c.datagrams_sent = datagrams_sent_;
  c.last_datagram_at = last_datagram_at_;
  c.spots_pending = static_cast<long long>(pending_.size()) + in_flight_;
  c.last_error = last_error_;
  c.next_datagram_at = next_timed_;
  return c;
}

}  // namespace quillmere
