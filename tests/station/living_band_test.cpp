// The living band (tools/living_band.cpp): what its stations send, checked over many cycles
// without audio, and its audio decoded by the real sox + jt9.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "station/station_support.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::test_support {
namespace {

namespace fs = std::filesystem;

const std::string BAND = (BUILD_DIR / "living_band").string();
constexpr size_t CYCLE_BYTES = 48000 * 15 * 2;

struct Line {  // one transmission as the band lists it
  long long cycle;
  std::string band;
  int offset_hz;
  double snr_db, dt_seconds;
  std::string message;
};

std::vector<Line> parse_lines(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string row;
  while (std::getline(in, row)) {
    std::istringstream fields(row);
    Line l;
    if (!(fields >> l.cycle >> l.band)) continue;
    if (l.band == "none") continue;
    fields >> l.offset_hz >> l.snr_db >> l.dt_seconds >> std::ws;
    std::getline(fields, l.message);
    lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> words(const std::string& message) {
  std::istringstream in(message);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

bool is_call(const std::string& word) {
  static const std::regex call("^([A-Z]|[A-Z][A-Z0-9]|[0-9][A-Z])[0-9][A-Z]{1,3}$");
  return std::regex_match(word, call);
}

std::set<std::string> calls_in(const std::vector<std::string>& messages) {
  std::set<std::string> calls;
  for (const auto& m : messages) {
    for (const auto& w : words(m)) {
      if (is_call(w)) calls.insert(w);
    }
  }
  return calls;
}

struct Decode {
  int snr;
  double dt;
  int offset;
  std::string message;
};

// Decodes one cycle of the band's 48 kHz audio as the service does: sox to 12 kHz, then jt9.
std::vector<Decode> decode(const std::string& cycle_bytes, const fs::path& dir) {
  fs::create_directories(dir);
  write_file(dir / "cycle.raw", cycle_bytes);
  auto sox = run({"sox", "-q", "-t", "raw", "-r", "48000", "-e", "signed-integer", "-b", "16", "-c", "1",
                  (dir / "cycle.raw").string(), "-r", "12000", (dir / "cycle.wav").string()});
  EXPECT_EQ(sox.exit_code, 0) << sox.err;
  auto jt9 = run({"jt9", "-8", "-p", "15", "-a", dir.string(), "-r", "/usr/share/wsjtx", "-t", dir.string(), "-d",
                  "3", "-m", "3", "-L", "200", "-H", "3500", (dir / "cycle.wav").string()},
                 {}, dir, 300);
  EXPECT_NE(jt9.out.find("<DecodeFinished>"), std::string::npos) << jt9.out << jt9.err;
  std::vector<Decode> decodes;
  std::istringstream in(jt9.out);
  std::string row;
  static const std::regex form(R"(^\d{6}\s+(-?\d+)\s+(-?\d+\.\d)\s+(\d+)\s+~\s+(.*?)\s*$)");
  while (std::getline(in, row)) {
    std::smatch m;
    if (std::regex_match(row, m, form)) decodes.push_back({std::stoi(m[1]), std::stod(m[2]), std::stoi(m[3]), m[4]});
  }
  return decodes;
}

std::vector<std::string> messages_of(const std::vector<Decode>& decodes) {
  std::vector<std::string> out;
  for (const auto& d : decodes) out.push_back(d.message);
  return out;
}

// N cycles of audio, with what was sent in each.
struct Cycles {
  std::vector<std::string> audio;
  std::vector<Line> sent;
};

Cycles make_cycles(const std::vector<std::string>& options, int count, const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<std::string> argv = {BAND, "--cycles", std::to_string(count), "--verbose", "--output",
                                   (dir / "band.raw").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  auto result = run(argv, {}, dir, 300);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  Cycles cycles;
  cycles.sent = parse_lines(result.err);
  const std::string bytes = read_file(dir / "band.raw");
  EXPECT_EQ(bytes.size(), CYCLE_BYTES * count);
  for (int i = 0; i < count && bytes.size() >= CYCLE_BYTES * (i + 1); ++i)
    cycles.audio.push_back(bytes.substr(CYCLE_BYTES * i, CYCLE_BYTES));
  return cycles;
}

std::set<std::string> sent_in(const std::vector<Line>& sent, long long cycle) {
  std::set<std::string> out;
  for (const auto& l : sent) {
    if (l.cycle == cycle) out.insert(l.message);
  }
  return out;
}

// The decoded audio of two cycles on 20m and one on 6m (with every DT shifted by +1 s), made
// once for the whole suite: jt9 takes a few seconds a cycle.
class LivingBandAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const auto twenty = make_cycles({"--seed", "11", "--band", "20m", "--call", "K1ABC"}, 2, dir_->path() / "20m");
    sent20_ = twenty.sent;
    for (size_t i = 0; i < twenty.audio.size(); ++i)
      decoded20_.push_back(decode(twenty.audio[i], dir_->path() / ("20m-" + std::to_string(i))));
    const auto six = make_cycles({"--seed", "11", "--band", "6m", "--dt-shift", "1.0"}, 1, dir_->path() / "6m");
    sent6_ = six.sent;
    if (!six.audio.empty()) decoded6_ = decode(six.audio[0], dir_->path() / "6m-0");
  }
  static void TearDownTestSuite() { delete dir_; }

  static inline TempDir* dir_ = nullptr;
  static inline std::vector<Line> sent20_, sent6_;
  static inline std::vector<std::vector<Decode>> decoded20_;
  static inline std::vector<Decode> decoded6_;
};

TEST_F(LivingBandAudio, TwoCyclesOn20mDecodeAsABusyBandThatMoves) {
  ASSERT_EQ(decoded20_.size(), 2u);
  const auto first = messages_of(decoded20_[0]);
  const auto second = messages_of(decoded20_[1]);
  std::vector<std::string> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_GE(calls_in(both).size(), 10u);
  EXPECT_GE(first.size(), 10u);
  EXPECT_GE(second.size(), 10u);

  // Every decode is a message that was sent in that cycle, and the cycles differ.
  for (int c = 0; c < 2; ++c) {
    const auto sent = sent_in(sent20_, c);
    for (const auto& m : messages_of(decoded20_[c])) EXPECT_TRUE(sent.count(m)) << "cycle " << c << ": " << m;
  }
  std::set<std::string> a(first.begin(), first.end()), b(second.begin(), second.end());
  EXPECT_NE(a, b);

  // Exchanges move on: stations heard in the first cycle are answered in the second (the
  // sender of a first-cycle message is the first word of a second-cycle one).
  int answered = 0;
  for (const auto& m0 : first) {
    const auto w0 = words(m0);
    for (const auto& m1 : second) {
      if (w0.size() >= 2 && words(m1).front() == w0[1]) ++answered;
    }
  }
  EXPECT_GE(answered, 3);

  // Offsets across the passband, levels from weak to strong, DT around zero.
  std::vector<int> offsets;
  std::vector<int> snrs;
  std::vector<double> dts;
  for (const auto& cycle : decoded20_) {
    for (const auto& d : cycle) {
      offsets.push_back(d.offset);
      snrs.push_back(d.snr);
      dts.push_back(d.dt);
    }
  }
  EXPECT_LT(*std::min_element(offsets.begin(), offsets.end()), 800);
  EXPECT_GT(*std::max_element(offsets.begin(), offsets.end()), 2400);
  EXPECT_LE(*std::min_element(snrs.begin(), snrs.end()), -12);
  EXPECT_GE(*std::max_element(snrs.begin(), snrs.end()), 3);
  std::sort(dts.begin(), dts.end());
  EXPECT_LT(std::abs(dts[dts.size() / 2]), 0.3);
}

TEST_F(LivingBandAudio, SixMetresIsQuieterAndTheDtShiftMovesEveryStation) {
  ASSERT_FALSE(decoded20_.empty());
  EXPECT_FALSE(decoded6_.empty());
  EXPECT_LT(calls_in(messages_of(decoded6_)).size(), calls_in(messages_of(decoded20_[0])).size());
  for (const auto& d : decoded6_) EXPECT_GE(d.dt, 0.4) << d.message;
  for (const auto& m : messages_of(decoded6_)) EXPECT_TRUE(sent_in(sent6_, 0).count(m)) << m;
}

// Lists what the stations of a band send over `cycles` cycles (no audio).
std::vector<Line> plan(const std::vector<std::string>& options, int cycles) {
  std::vector<std::string> argv = {BAND, "--list", "--cycles", std::to_string(cycles)};
  argv.insert(argv.end(), options.begin(), options.end());
  auto result = run(argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return parse_lines(result.out);
}

TEST(LivingBand, StationsBehaveLikeFt8Stations) {
  const auto lines = plan({"--seed", "5", "--band", "20m", "--call", "K1ABC"}, 240);
  ASSERT_FALSE(lines.empty());
  std::map<long long, int> per_cycle;
  std::map<std::string, std::set<int>> parity_of;  // sender -> parities it used
  std::set<std::string> first_calls, last_calls;
  int operator_calls = 0, overlapping = 0;
  std::map<std::string, std::vector<std::pair<long long, std::string>>> by_pair;  // "A B" sorted -> messages
  static const std::regex standard(
      R"(^(CQ [A-Z0-9]+ [A-R]{2}\d\d|[A-Z0-9]+ [A-Z0-9]+ ([A-R]{2}\d\d|[-+]\d\d|R[-+]\d\d|RR73|73))$)");
  for (const auto& l : lines) {
    SCOPED_TRACE(l.message);
    ++per_cycle[l.cycle];
    EXPECT_TRUE(std::regex_match(l.message, standard));
    EXPECT_GE(l.snr_db, -24.0);
    EXPECT_LE(l.snr_db, 10.0);
    EXPECT_GE(l.offset_hz, 200);
    EXPECT_LE(l.offset_hz, 3000);
    EXPECT_LT(std::abs(l.dt_seconds), 0.7);
    const auto w = words(l.message);
    const std::string sender = w[1];  // "CQ SENDER GRID" and "TO SENDER ..."
    parity_of[sender].insert(static_cast<int>(l.cycle % 2));
    if (l.cycle < 2) first_calls.insert(sender);
    if (l.cycle >= 238) last_calls.insert(sender);
    if (w[0] == "K1ABC") ++operator_calls;
    if (w[0] != "CQ") {
      const std::string key = std::min(w[0], w[1]) + " " + std::max(w[0], w[1]);
      by_pair[key].emplace_back(l.cycle, l.message);
    }
  }
  std::map<long long, std::vector<int>> offsets;
  for (const auto& l : lines) offsets[l.cycle].push_back(l.offset_hz);
  for (auto& [cycle, list] : offsets) {
    std::sort(list.begin(), list.end());
    for (size_t i = 1; i < list.size(); ++i) overlapping += list[i] - list[i - 1] < 50;
  }

  // 15-25 transmitting in every cycle (one more when a station calls the operator).
  for (const auto& [cycle, count] : per_cycle) {
    EXPECT_GE(count, 15) << "cycle " << cycle;
    EXPECT_LE(count, 27) << "cycle " << cycle;
  }
  EXPECT_EQ(per_cycle.size(), 240u);
  // Each station keeps to its sequence.
  for (const auto& [call, parities] : parity_of) EXPECT_EQ(parities.size(), 1u) << call;
  // Stations come and go.
  std::vector<std::string> still;
  std::set_intersection(first_calls.begin(), first_calls.end(), last_calls.begin(), last_calls.end(),
                        std::back_inserter(still));
  EXPECT_LT(still.size(), first_calls.size() / 2);
  // Now and then someone calls the operator; a few signals overlap.
  EXPECT_GT(operator_calls, 0);
  EXPECT_LT(operator_calls, 60);
  EXPECT_GT(overlapping, 0);

  // Complete QSOs go locator, report, R-report, RR73, 73 in consecutive exchanges.
  int complete = 0;
  static const std::regex report(R"([-+]\d\d)"), r_report(R"(R[-+]\d\d)"), grid(R"([A-R]{2}\d\d)");
  for (const auto& [pair, messages] : by_pair) {
    std::vector<std::string> kinds;
    for (const auto& [cycle, text] : messages) {
      const std::string last = words(text).back();
      const std::string kind = last == "RR73"                     ? last  // also a locator's form
                               : std::regex_match(last, grid)     ? "grid"
                               : std::regex_match(last, report)   ? "report"
                               : std::regex_match(last, r_report) ? "rreport"
                                                                  : last;
      if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    if (kinds == std::vector<std::string>{"grid", "report", "rreport", "RR73", "73"}) ++complete;
  }
  EXPECT_GE(complete, 20);
}

TEST(LivingBand, SameSeedSameBand) {
  const auto a = plan({"--seed", "21", "--band", "40m"}, 6);
  const auto b = plan({"--seed", "21", "--band", "40m"}, 6);
  const auto c = plan({"--seed", "22", "--band", "40m"}, 6);
  auto texts = [](const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(std::to_string(l.offset_hz) + " " + l.message);
    return out;
  };
  EXPECT_EQ(texts(a), texts(b));
  EXPECT_NE(texts(a), texts(c));

  // And the audio itself repeats (noise included).
  TempDir dir;
  const auto first = make_cycles({"--seed", "21", "--band", "2m"}, 1, dir / "a");
  const auto again = make_cycles({"--seed", "21", "--band", "2m"}, 1, dir / "b");
  ASSERT_EQ(first.audio.size(), 1u);
  ASSERT_EQ(again.audio.size(), 1u);
  EXPECT_TRUE(first.audio[0] == again.audio[0]);
}

TEST(LivingBand, ActivityFollowsTheDial) {
  // Each row: the dial the rig reports, and how many stations a cycle may hold there.
  struct Case {
    const char* why;
    const char* dial;
    int low, high;
  } cases[] = {
      {"20m is busy", "14074000\n", 15, 26},
      {"40m is busy", "7074000\n", 15, 26},
      {"30m has fewer", "10136000\n", 5, 13},
      {"6m has a few", "50313000\n", 1, 5},
      {"2m has a few at most", "144174000\n", 1, 4},
      {"70cm is silent", "432174000\n", 0, 0},
      {"outside every band is silent", "30000000\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeRigctld rig;
    rig.reply("f", c.dial);
    const auto lines = plan({"--seed", "3", "--rigctld", "127.0.0.1:" + std::to_string(rig.port())}, 4);
    std::map<long long, int> per_cycle;
    for (const auto& l : lines) ++per_cycle[l.cycle];
    for (long long cycle = 0; cycle < 4; ++cycle) {
      EXPECT_GE(per_cycle[cycle], c.low);
      EXPECT_LE(per_cycle[cycle], c.high);
    }
    EXPECT_FALSE(rig.received().empty());
  }

  // A band change is heard from the next cycle on.
  FakeRigctld rig;
  rig.reply_sequence("f", {"14074000\n", "14074000\n", "50313000\n", "50313000\n"});
  const auto lines = plan({"--seed", "3", "--rigctld", "127.0.0.1:" + std::to_string(rig.port())}, 4);
  std::map<long long, std::set<std::string>> bands;
  for (const auto& l : lines) bands[l.cycle].insert(l.band);
  EXPECT_EQ(bands[1], std::set<std::string>{"20m"});
  EXPECT_EQ(bands[2], std::set<std::string>{"6m"});
}

}  // namespace
}  // namespace quillmere::test_support
