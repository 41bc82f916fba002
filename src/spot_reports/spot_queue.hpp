// What the station reports and when: the stations heard that a decode record names as its
// sender, each call at most once in five minutes and once an hour unless its locator or band
// changed; and the datagrams that carry them, at most one every five minutes (from start-up,
// with a random lag, so that stations do not send on the same second) unless one is full,
// each under 1,400 bytes, the templates in the first three and then once an hour.
//
// Time is given to every call (wall-clock seconds since the Unix epoch), so the rules run on
// any clock. Single-threaded: the owner (SpotReporter) holds its lock around every call.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decoder/decoder_service.hpp"
#include "spot_reports/ipfix_message.hpp"

namespace quillmere {

// A call is reported at most once in this many seconds...
inline constexpr double SPOT_REPEAT_SECONDS = 300.0;
// ...and, with the same locator on the same band, at most once in this many.
inline constexpr double SPOT_UNCHANGED_SECONDS = 3600.0;
// Timed datagrams leave this many seconds apart, plus a random lag below SEND_LAG_SECONDS.
inline constexpr double SEND_INTERVAL_SECONDS = 300.0;
inline constexpr double SEND_LAG_SECONDS = 30.0;
// Every datagram stays below this many bytes.
inline constexpr size_t MAX_DATAGRAM_BYTES = 1400;
// The first datagrams that carry the templates; after them, once in this many seconds.
inline constexpr long long TEMPLATE_FIRST_DATAGRAMS = 3;
inline constexpr double TEMPLATE_REPEAT_SECONDS = 3600.0;
// Spots kept while they cannot be sent; beyond this the oldest are dropped.
inline constexpr size_t MAX_PENDING_SPOTS = 1000;

// A spot and the band it was heard on (for the once-an-hour rule).
struct Spot {
  SpotRecord record;
  std::optional<std::string> band;
};

// The spot a decode record gives, or nothing: the message's sender (the station of a CQ, the
// second call of "TO FROM ..."), sent in full (not a hashed call in angle brackets), not the
// own call, and not a locator or "RR73"; the record's dial frequency must be known. The
// frequency is the dial frequency plus the audio offset; the flow start is the cycle's start.
std::optional<Spot> spot_from_record(const DecodeRecord& record, std::string_view own_call);

// Seconds since the Unix epoch of a utc_iso text ("2024-06-01T12:00:15+00:00", with or
// without a fraction); nothing for any other text.
std::optional<double> seconds_from_utc_iso(std::string_view text);

// One datagram on its way: its bytes and what it carries.
struct Datagram {
  std::string bytes;
  std::vector<Spot> spots;
  bool with_templates = false;
};

// Counters for the status answer.
struct SpotQueueCounts {
  long long spots_sent = 0;
  long long datagrams_sent = 0;
  std::optional<double> last_datagram_at;
  long long spots_pending = 0;
  std::optional<std::string> last_error;
  double next_datagram_at = 0.0;  // when the timer next allows a datagram
};

class SpotQueue {
 public:
  // `seed` drives the random lags and the observation domain id.
  SpotQueue(ReceiverInfo receiver, std::string own_call, uint64_t seed);

  // Starts the timer: the first timed datagram may leave SEND_INTERVAL_SECONDS plus a random
  // lag after `now`.
  void begin(double now);

  // Takes in a stored cycle's records heard at `now`: each one's spot, when it has one and its
  // call may be reported again (the calls admitted are remembered).
  void add(const std::vector<DecodeRecord>& records, double now);

  // True when the pending spots fill a datagram sent at `now`.
  bool full(double now) const;

  // The datagram to send at `now`, holding the oldest pending spots (as many as fit), or
  // nothing. With `flushing` (the stop sequence) it is every pending spot, whatever the
  // timer and the decoder say. Otherwise nothing while the decoder is off; a full datagram at
  // once (unless a send has failed since the last timed one); the rest when the timer has
  // come, which also moves the timer on (also when there is nothing to send). The spots leave
  // the queue until sent() or failed() is called for the datagram; one datagram at a time.
  std::optional<Datagram> take(double now, bool decoder_on, bool flushing = false);
  // The datagram left at `now`: counted, and the last error cleared.
  void sent(const Datagram& datagram, double now);
  // The datagram could not be sent: its spots go back to the front of the queue, to be
  // sent with the next timed datagram; `error` is kept as the last error.
  void failed(Datagram datagram, const std::string& error);

  SpotQueueCounts counts() const;
  uint32_t observation_domain() const { return observation_domain_; }
  const ReceiverInfo& receiver() const { return receiver_; }

 private:
  // Per call: when it was last admitted, with which locator (the last one known) and band.
  struct Reported {
    double at = 0;
    std::string locator;
    std::optional<std::string> band;
  };
  bool admit(const Spot& spot, double now);
  void forget_before(double cutoff);
  bool templates_due(double now) const;
  double lag();
  void move_timer_past(double now);

  ReceiverInfo receiver_;
  std::string own_call_;
  std::mt19937_64 random_;
  uint32_t observation_domain_;

  std::unordered_map<std::string, Reported> reported_;
  double last_forget_ = 0;
  std::deque<Spot> pending_;
  long long in_flight_ = 0;  // spots of a datagram taken and not yet settled

  double next_timed_ = 0;
  bool failed_since_timed_ = false;
  uint32_t data_records_sent_ = 0;  // the sequence number, modulo 2^32
  long long spots_sent_ = 0;
  long long datagrams_sent_ = 0;
  std::optional<double> last_datagram_at_;
  std::optional<double> last_templates_at_;
  std::optional<std::string> last_error_;
};

}  // namespace quillmere
