// Which stations are reported and when, on a clock of the test's own: the sender of each
// message, the five-minute and one-hour rules per call, the datagram timer, full datagrams,
// the decoder being off, templates, sequence numbers and failures.
#include "spot_reports/spot_queue.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quillmere {
namespace {

const ReceiverInfo RECEIVER{.call = "K1QLM", .locator = "FN42AB", .software = "Quillmere test", .antenna = ""};
constexpr const char* OWN_CALL = "K1QLM";
constexpr const char* CYCLE = "2024-06-01T12:00:15+00:00";
constexpr double CYCLE_START = 1717243215;

DecodeRecord record(const std::string& message, std::optional<long long> dial = 14074000, long long audio_hz = 1000,
                    long long db = -10) {
  DecodeRecord r;
  r.cycle_utc = CYCLE;
  r.message = message;
  r.audio_hz = audio_hz;
  r.db = db;
  r.dial_frequency_hz = dial;
  return r;
}

// A distinct callsign per number: W0XY, W1XY, ...
std::string call_number(int i) { return "W" + std::to_string(i) + "XY"; }

std::vector<DecodeRecord> many_calls(int from, int count) {
  std::vector<DecodeRecord> records;
  for (int i = from; i < from + count; ++i) records.push_back(record("CQ " + call_number(i) + " FN31"));
  return records;
}

TEST(SpotFromRecord, TheSenderOfEachKindOfMessage) {
  struct Case {
    const char* message;
    const char* call;     // nullptr: no spot
    const char* locator;  // "" when the message carries none
    const char* why;
  } cases[] = {
      {"CQ DG0OFT JO50", "DG0OFT", "JO50", "the station calling CQ"},
      {"CQ DX G4ABC IO91", "G4ABC", "IO91", "CQ with a direction"},
      {"JH7DFZ S51SG JN76", "S51SG", "JN76", "TO FROM GRID: the second call sends"},
      {"DJ4TM EA5OL RR73", "EA5OL", "", "RR73 is no locator outside a CQ"},
      {"CQ W1AW RR73", "W1AW", "RR73", "in a CQ RR73 is a locator"},
      {"<...> DL8RCH JN68", "DL8RCH", "JN68", "the called station's hash does not matter"},
      {"<K1ABC> W9XYZ -12", "W9XYZ", "", "a known hash of the called station"},
      {"W9XYZ <K1ABC> RR73", nullptr, "", "the sender known only by its hash"},
      {"OT4B <...> -19", nullptr, "", "the sender's hash is unknown"},
      {"CQ K1QLM FN42", nullptr, "", "the own call is never reported"},
      {"K1QLM W1AW -12", "W1AW", "", "a station calling this one"},
      {"W1AW K1QLM -12", nullptr, "", "a message from the own call: W1AW was only called"},
      {"TNX 73 GL", nullptr, "", "free text names no station"},
      {"CQ", nullptr, "", "nothing after CQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + ": " + c.why);
    const std::optional<Spot> spot = spot_from_record(record(c.message, 14074000, 447, 16), OWN_CALL);
    if (!c.call) {
      EXPECT_FALSE(spot.has_value()) << spot->record.call;
      continue;
    }
    ASSERT_TRUE(spot.has_value());
    EXPECT_EQ(spot->record.call, c.call);
    EXPECT_EQ(spot->record.locator, c.locator);
    EXPECT_EQ(spot->record.frequency_hz, 14074447u) << "dial plus audio offset";
    EXPECT_EQ(spot->record.snr_db, 16);
    EXPECT_EQ(spot->record.flow_start_seconds, static_cast<uint32_t>(CYCLE_START));
    EXPECT_EQ(spot->band, "20m");
  }
}

TEST(SpotFromRecord, NeedsAKnownDialFrequencyAndACycleStart) {
  EXPECT_FALSE(spot_from_record(record("CQ W1AW FN31", std::nullopt), OWN_CALL)) << "radio not read";
  EXPECT_FALSE(spot_from_record(record("CQ W1AW FN31", 0), OWN_CALL)) << "a radio reporting 0 Hz";
  DecodeRecord bad_cycle = record("CQ W1AW FN31");
  bad_cycle.cycle_utc = "soon";
  EXPECT_FALSE(spot_from_record(bad_cycle, OWN_CALL));
  const auto outside = spot_from_record(record("CQ W1AW FN31", 5357000), OWN_CALL);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->band, "60m");
  EXPECT_EQ(spot_from_record(record("CQ W1AW FN31", 144174000), OWN_CALL)->band, "2m");
}

TEST(SecondsFromUtcIso, ReadsTheServiceTimestampForm) {
  EXPECT_EQ(seconds_from_utc_iso("1970-01-01T00:00:00+00:00"), 0.0);
  EXPECT_EQ(seconds_from_utc_iso("2024-06-01T12:00:15+00:00"), 1717243215.0);
  EXPECT_EQ(seconds_from_utc_iso("2024-06-01T12:00:27.250000+00:00"), 1717243227.25);
  EXPECT_EQ(seconds_from_utc_iso("2000-02-29T23:59:59+00:00"), 951868799.0);
  for (const char* bad : {"", "2024-06-01 12:00:15+00:00", "2024-06-01T12:00:15Z", "2024-13-01T00:00:00+00:00",
                          "2024-06-01T12:00:15.+00:00", "2024-06-01T25:00:15+00:00", "2024-06-01T12:00:15+01:00"}) {
    EXPECT_FALSE(seconds_from_utc_iso(bad)) << bad;
  }
}

TEST(SpotQueue, EachCallAtMostOnceInFiveMinutesAndOnceAnHourUnlessItChanged) {
  SpotQueue queue(RECEIVER, OWN_CALL, 1);
  queue.begin(0);
  struct Step {
    double at;
    const char* message;
    long long dial;
    bool reported;
    const char* why;
  } steps[] = {
      {0, "CQ W1AW FN31", 14074000, true, "first heard"},
      {120, "CQ W1AW FN31", 14074000, false, "within five minutes"},
      {120, "CQ W1AW FN32", 14074000, false, "within five minutes, even from a new locator"},
      {300, "CQ W1AW FN31", 14074000, false, "same locator and band within the hour"},
      {310, "K1QLM W1AW -05", 14074000, false, "a message without a locator changes nothing"},
      {320, "CQ W1AW FN31", 7074000, true, "another band"},
      {620, "CQ W1AW FN31", 7074000, false, "same again within the hour"},
      {920, "CQ W1AW FN32", 7074000, true, "a new locator"},
      {1100, "CQ W1AW FN32", 7074000, false, "same locator and band"},
      {920 + 3600, "CQ W1AW FN32", 7074000, true, "an hour after it was last reported"},
      {0, "K1QLM G4ABC -12", 14074000, true, "another call is independent"},
      {300, "CQ G4ABC IO91", 14074000, true, "its first locator is a change"},
  };
  long long pending = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.message) + " at " + std::to_string(step.at) + ": " + step.why);
    queue.add({record(step.message, step.dial)}, step.at);
    const long long now_pending = queue.counts().spots_pending;
    EXPECT_EQ(now_pending - pending, step.reported ? 1 : 0);
    pending = now_pending;
  }
}

TEST(SpotQueue, TimedDatagramsFiveMinutesApartWithARandomLagFromStartUp) {
  std::set<double> first_lags;
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    SpotQueue queue(RECEIVER, OWN_CALL, seed);
    queue.begin(1000.25);
    const double lag = queue.counts().next_datagram_at - 1000.25 - SEND_INTERVAL_SECONDS;
    EXPECT_GE(lag, 0.0);
    EXPECT_LT(lag, SEND_LAG_SECONDS);
    first_lags.insert(lag);
  }
  EXPECT_GT(first_lags.size(), 1u) << "the lag is random";

  SpotQueue queue(RECEIVER, OWN_CALL, 7);
  queue.begin(1000);
  double due = queue.counts().next_datagram_at;
  for (int tick = 0; tick < 6; ++tick) {
    SCOPED_TRACE("tick " + std::to_string(tick));
    queue.add(many_calls(tick * 10, 3), due - 200);
    EXPECT_FALSE(queue.take(due - 0.5, true)) << "before the timer";
    std::optional<Datagram> datagram = queue.take(due, true);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->spots.size(), 3u);
    queue.sent(*datagram, due);
    EXPECT_FALSE(queue.take(due + 1, true)) << "one datagram per tick";
    const double next = queue.counts().next_datagram_at;
    EXPECT_GE(next - due, SEND_INTERVAL_SECONDS);
    EXPECT_LT(next - due, SEND_INTERVAL_SECONDS + SEND_LAG_SECONDS);
    due = next;
  }
  // A tick with nothing pending sends nothing and the timer moves on from its time.
  EXPECT_FALSE(queue.take(due, true));
  EXPECT_GE(queue.counts().next_datagram_at - due, SEND_INTERVAL_SECONDS);
  EXPECT_EQ(queue.counts().datagrams_sent, 6);
  EXPECT_EQ(queue.counts().spots_sent, 18);
}

TEST(SpotQueue, AFullDatagramGoesAtOnceAndStaysUnder1400Bytes) {
  SpotQueue queue(RECEIVER, OWN_CALL, 3);
  queue.begin(1000);
  queue.add(many_calls(0, 30), 1001);
  EXPECT_FALSE(queue.full(1001));
  EXPECT_FALSE(queue.take(1002, true)) << "thirty spots fit: they wait for the timer";
  queue.add(many_calls(30, 50), 1003);
  ASSERT_TRUE(queue.full(1003));
  std::optional<Datagram> datagram = queue.take(1004, true);
  ASSERT_TRUE(datagram) << "full: sent before the timer";
  EXPECT_LT(datagram->bytes.size(), MAX_DATAGRAM_BYTES);
  // As many as fit, oldest first: the next one would reach the limit.
  const size_t carried = datagram->spots.size();
  EXPECT_EQ(datagram->spots.front().record.call, call_number(0));
  std::vector<SpotRecord> records;
  for (const auto& spot : datagram->spots) records.push_back(spot.record);
  records.push_back(spot_from_record(record("CQ " + call_number(static_cast<int>(carried)) + " FN31"), OWN_CALL)->record);
  EXPECT_GE(encoded_size(RECEIVER, records, datagram->with_templates), MAX_DATAGRAM_BYTES);
  queue.sent(*datagram, 1004);
  EXPECT_EQ(queue.counts().spots_pending, static_cast<long long>(80 - carried));
  EXPECT_FALSE(queue.take(1005, true)) << "the rest does not fill a datagram";
}

TEST(SpotQueue, NothingWhileTheDecoderIsOffExceptTheStopSequence) {
  SpotQueue queue(RECEIVER, OWN_CALL, 4);
  queue.begin(0);
  queue.add(many_calls(0, 120), 10);
  const double due = queue.counts().next_datagram_at;
  EXPECT_FALSE(queue.take(20, false)) << "full, but the decoder is off";
  EXPECT_FALSE(queue.take(due, false)) << "the timer came, but the decoder is off";
  EXPECT_GT(queue.counts().next_datagram_at, due) << "the tick passed";
  // The stop sequence sends everything, as many datagrams as it takes.
  long long carried = 0;
  int datagrams = 0;
  while (std::optional<Datagram> datagram = queue.take(30, false, true)) {
    EXPECT_LT(datagram->bytes.size(), MAX_DATAGRAM_BYTES);
    carried += static_cast<long long>(datagram->spots.size());
    ++datagrams;
    queue.sent(*datagram, 30);
  }
  EXPECT_EQ(carried, 120);
  EXPECT_GE(datagrams, 3);
  EXPECT_EQ(queue.counts().spots_pending, 0);
}

// The set id right after the header: 3 (the options template) or the receiver's data set.
uint16_t first_set_id(const Datagram& datagram) {
  return static_cast<uint16_t>(static_cast<unsigned char>(datagram.bytes[16]) << 8 |
                               static_cast<unsigned char>(datagram.bytes[17]));
}

uint32_t word_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

TEST(SpotQueue, TemplatesInTheFirstThreeDatagramsThenHourlyAndTheSequenceCountsDataRecords) {
  SpotQueue queue(RECEIVER, OWN_CALL, 5);
  queue.begin(0);
  uint32_t records_before = 0;
  double last_templates = 0;
  int with_templates = 0;
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE("datagram " + std::to_string(n));
    const double due = queue.counts().next_datagram_at;
    queue.add(many_calls(n * 10, n % 3 + 1), due - 1);
    std::optional<Datagram> datagram = queue.take(due, true);
    ASSERT_TRUE(datagram);
    const bool expect_templates = n <= 3 || due - last_templates >= TEMPLATE_REPEAT_SECONDS;
    EXPECT_EQ(datagram->with_templates, expect_templates);
    EXPECT_EQ(first_set_id(*datagram), expect_templates ? OPTIONS_TEMPLATE_SET_ID : RECEIVER_TEMPLATE_ID);
    EXPECT_EQ(word_at(datagram->bytes, 4), static_cast<uint32_t>(due)) << "export time";
    EXPECT_EQ(word_at(datagram->bytes, 8), records_before) << "data records sent before";
    EXPECT_EQ(word_at(datagram->bytes, 12), queue.observation_domain());
    if (expect_templates) {
      last_templates = due;
      ++with_templates;
    }
    records_before += static_cast<uint32_t>(datagram->spots.size()) + 1;
    queue.sent(*datagram, due);
  }
  EXPECT_EQ(with_templates, 4) << "three, then once in the hour that twenty datagrams span";
  EXPECT_NE(SpotQueue(RECEIVER, OWN_CALL, 6).observation_domain(), queue.observation_domain())
      << "a new run, a new observation domain";
}

TEST(SpotQueue, AFailedSendKeepsTheSpotsAndTheErrorUntilTheNextTimedDatagram) {
  SpotQueue queue(RECEIVER, OWN_CALL, 8);
  queue.begin(0);
  queue.add(many_calls(0, 5), 1);
  double due = queue.counts().next_datagram_at;
  std::optional<Datagram> first = queue.take(due, true);
  ASSERT_TRUE(first);
  const uint32_t sequence = word_at(first->bytes, 8);
  queue.failed(std::move(*first), "cannot resolve report.example: Host not found");
  EXPECT_EQ(queue.counts().spots_pending, 5);
  EXPECT_EQ(queue.counts().spots_sent, 0);
  EXPECT_EQ(queue.counts().datagrams_sent, 0);
  EXPECT_EQ(queue.counts().last_error, "cannot resolve report.example: Host not found");

  // A full queue waits for the timer after a failure instead of trying again at once.
  queue.add(many_calls(100, 100), due + 10);
  EXPECT_TRUE(queue.full(due + 10));
  EXPECT_FALSE(queue.take(due + 11, true));

  due = queue.counts().next_datagram_at;
  std::optional<Datagram> retry = queue.take(due, true);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->spots.front().record.call, call_number(0)) << "the failed spots go first";
  EXPECT_TRUE(retry->with_templates) << "still among the first three that were sent";
  EXPECT_EQ(word_at(retry->bytes, 8), sequence) << "nothing was counted as sent";
  queue.sent(*retry, due);
  EXPECT_FALSE(queue.counts().last_error.has_value());
  EXPECT_TRUE(queue.take(due + 1, true)) << "full again, and no failure since the timer";
}

TEST(SpotQueue, PendingSpotsAreBoundedTheOldestDropped) {
  SpotQueue queue(RECEIVER, OWN_CALL, 9);
  queue.begin(0);
  queue.add(many_calls(0, static_cast<int>(MAX_PENDING_SPOTS) + 5), 1);
  EXPECT_EQ(queue.counts().spots_pending, static_cast<long long>(MAX_PENDING_SPOTS));
  std::optional<Datagram> datagram = queue.take(2, false, true);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->spots.front().record.call, call_number(5));
}

}  // namespace
}  // namespace quillmere
