// A living simulated FT8 band for demonstrations and tests. It stands in for ALSA's
// `arecord`: the service starts it from a directory put first on PATH and reads signed
// 16-bit mono samples (48 kHz) from its standard output, in real time and aligned to the UTC
// 15-second cycle.
//
// Each cycle it reads the dial frequency from rigctld (`f`), looks up the band and lets that
// band's stations act: CQs with locators, replies that move through the exchange (locator,
// report, R-report, RR73, 73) on the even and odd sequences, stations that come and go, and
// now and then one that calls the operator (FT8_STATION_CALL). Every message is made by
// WSJT-X's `ft8sim` without noise (SNR 99) at the station's audio offset and kept while it is
// in use; the cycle is the sum of these clean signals at the stations' levels and time
// offsets over a noise floor of its own.
//
// Besides the arecord options (-r RATE; -D, -f, -t, -c and -q are accepted and ignored):
//   --seed N         repeatable stations and noise (default: from the clock)
//   --dt-shift S     adds S seconds to every station's time offset (a clock that is off)
//   --band NAME      a fixed band (20m, 6m, ...) instead of the one the dial is on
//   --call CALL      the operator's callsign (default FT8_STATION_CALL)
//   --rigctld H:P    where to read the dial (default FT8_RIGCTLD_HOST / FT8_RIGCTLD_PORT)
//   --cycles N       write N cycles as fast as they are made, then end (no waiting)
//   --start-cycle K  with --cycles: the number of the first cycle (default 0; its parity
//                    decides which sequence transmits first)
//   --output FILE    with --cycles: write there instead of standard output
//   --verbose        one line per transmission on standard error: "CYCLE BAND OFFSET SNR DT MESSAGE"
//   --list           with --cycles: only those lines, on standard output, and no audio
// The environment gives defaults too: QUILLMERE_BAND_SEED, QUILLMERE_BAND_DT_SHIFT,
// QUILLMERE_BAND_FIXED (useful when the service starts the program as `arecord`).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models.hpp"
#include "process.hpp"
#include "tcp_exchange.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int PERIOD_SECONDS = 15;
constexpr int SIM_RATE = 12000;  // ft8sim's rate; the cycle is mixed here, then upsampled
constexpr long long SIM_SAMPLES = static_cast<long long>(SIM_RATE) * PERIOD_SECONDS;
constexpr double NOISE_RMS = 300.0;  // noise floor in sample units at the output rate
constexpr double MIN_SNR_DB = -24.0;
constexpr double MAX_SNR_DB = 10.0;
// The next cycle is made this long before it starts (dial read, ft8sim calls, mixing).
constexpr double LEAD_SECONDS = 5.0;

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "living_band: " << text << "\n";
  std::exit(1);
}

// ---------------------------------------------------------------------------------------
// Bands and their activity

struct Band {
  const char* name;
  double low_hz, high_hz;
  int min_stations, max_stations;  // transmitting in each cycle
};

constexpr Band BANDS[] = {
    {"160m", 1.8e6, 2.0e6, 2, 6},      {"80m", 3.5e6, 4.0e6, 5, 12},    {"60m", 5.25e6, 5.45e6, 2, 5},
    {"40m", 7.0e6, 7.3e6, 15, 25},     {"30m", 10.1e6, 10.15e6, 5, 12}, {"20m", 14.0e6, 14.35e6, 15, 25},
    {"17m", 18.068e6, 18.168e6, 5, 12}, {"15m", 21.0e6, 21.45e6, 5, 12}, {"12m", 24.89e6, 24.99e6, 3, 8},
    {"10m", 28.0e6, 29.7e6, 5, 12},    {"6m", 50.0e6, 54.0e6, 1, 4},    {"2m", 144.0e6, 148.0e6, 1, 3},
    {"70cm", 420.0e6, 450.0e6, 0, 0},
};

const Band* band_named(const std::string& name) {
  for (const auto& band : BANDS) {
    if (name == band.name) return &band;
  }
  return nullptr;
}

// The band holding `hz`; outside every band nothing is heard.
const Band* band_of(double hz) {
  for (const auto& band : BANDS) {
    if (hz >= band.low_hz && hz <= band.high_hz) return &band;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Callsigns and locators from around the world

struct Region {
  std::vector<const char*> prefixes;
  const char* digits;  // the call-area digits used with these prefixes
  std::vector<const char*> fields;
  int weight;
};

const std::vector<Region>& regions() {
  static const std::vector<Region> table = {
      {{"K", "W", "N", "AA", "KD", "WA", "KB"}, "0123456789", {"FN", "EN", "EM", "DM", "CN", "FM", "DN", "EL"}, 20},
      {{"VE", "VA"}, "1234567", {"FN", "EN", "DO", "CO"}, 4},
      {{"DL", "DK", "DJ", "DO"}, "0123456789", {"JO", "JN"}, 10},
      {{"G", "M", "2E"}, "013", {"IO", "JO"}, 6},
      {{"F"}, "14568", {"JN", "IN"}, 4},
      {{"EA"}, "13457", {"IN", "IM"}, 4},
      {{"I", "IK", "IZ"}, "0123458", {"JN", "JM"}, 4},
      {{"SM", "SA"}, "01234567", {"JO", "JP"}, 2},
      {{"OH"}, "12356", {"KP"}, 2},
      {{"SP"}, "1235679", {"JO", "KO"}, 3},
      {{"UA", "RA", "R"}, "0123469", {"KO", "LO", "MO", "NO"}, 4},
      {{"JA", "JH", "JR", "JF"}, "1234567", {"PM", "QM"}, 6},
      {{"VK"}, "234567", {"QF", "QG", "PF", "OF"}, 3},
      {{"ZL"}, "1234", {"RF", "RE"}, 2},
      {{"PY", "PU"}, "12345", {"GG", "GH"}, 3},
      {{"LU"}, "1234", {"GF", "FF"}, 2},
      {{"CE"}, "123", {"FF", "FE"}, 1},
      {{"ZS"}, "1256", {"KG", "KF"}, 2},
      {{"5B"}, "4", {"KM"}, 1},
      {{"4X"}, "146", {"KM"}, 1},
      {{"VU"}, "23", {"MK", "ML"}, 1},
      {{"HL", "DS"}, "12345", {"PM"}, 2},
      {{"BV"}, "2", {"PL"}, 1},
      {{"9V"}, "1", {"OJ"}, 1},
      {{"XE"}, "123", {"EK", "DL"}, 1},
      {{"KH"}, "6", {"BL", "BK"}, 1},
      {{"A6"}, "1", {"LL"}, 1},
      {{"HS"}, "0", {"OK"}, 1},
      {{"YB"}, "0123", {"OI", "NI"}, 1},
      {{"5Z"}, "4", {"KI"}, 1},
  };
  return table;
}

// A callsign the FT8 standard message form carries in full (one or two prefix characters, a
// call-area digit, one to three letters).
bool standard_call(const std::string& call) {
  static const std::regex form("^([A-Z]|[A-Z][A-Z0-9]|[0-9][A-Z])[0-9][A-Z]{1,3}$");
  return std::regex_match(call, form);
}

// ---------------------------------------------------------------------------------------
// Stations and their exchanges

struct Transmission {
  std::string message;
  int offset_hz;
  double snr_db;
  double dt_seconds;
};

struct Station {
  enum class Role { Cq, Hunter, CallsOperator };
  int id = 0;
  std::string call, grid;
  int parity = 0;  // 0 transmits in even cycles (:00, :30), 1 in odd ones
  int offset_hz = 1500;
  double snr_db = 0;
  double dt_seconds = 0;
  Role role = Role::Cq;
  int qso = -1;                 // index into BandSim::qsos_, or -1
  long long last_cq_cycle = -10;
  int calls_left = 0;           // CallsOperator: tries before giving up
  bool leaving = false;
};

// One exchange between a station calling CQ and a station answering it. Message `step`:
// 0 hunter "CQER HUNTER GRID", 1 CQ station "HUNTER CQER -12", 2 hunter "CQER HUNTER R-08",
// 3 CQ station "HUNTER CQER RR73", 4 hunter "CQER HUNTER 73".
struct Qso {
  int cq = -1, hunter = -1;  // station ids
  int step = 0;
  bool replay = false;        // the last message was not copied: the other side repeats its own
  int report_for_hunter = 0, report_for_cq = 0;
  bool done = false;
};

std::string report_text(int db) {
  char text[8];
  std::snprintf(text, sizeof text, "%+03d", db);
  return text;
}

int parity_of(long long cycle) { return static_cast<int>(((cycle % 2) + 2) % 2); }

class BandSim {
 public:
  BandSim(const Band& band, uint64_t seed, long long first_cycle, std::string own_call, double dt_shift)
      : band_(band), rng_(seed), own_call_(std::move(own_call)), dt_shift_(dt_shift) {
    for (int p = 0; p < 2; ++p) target_[p] = uniform_int(band_.min_stations, band_.max_stations);
    // Start as a band that has been running: both sequences full, the CQ stations heard in
    // the cycle before, so answers begin at once.
    for (int p = 0; p < 2; ++p) {
      long long last_cq = first_cycle - 1;
      if (parity_of(last_cq) != p) --last_cq;
      while (count_parity(p) < target_[p]) add_station(p, last_cq);
    }
    last_cycle_ = first_cycle - 1;
  }

  long long last_cycle() const { return last_cycle_; }

  // Lets the stations of this cycle's sequence act and returns what they send.
  std::vector<Transmission> advance(long long cycle) {
    last_cycle_ = cycle;
    const int parity = parity_of(cycle);
    come_and_go(parity);
    std::vector<Transmission> out;
    for (size_t i = 0; i < stations_.size(); ++i) {
      Station& s = stations_[i];
      if (s.parity != parity || s.leaving) continue;
      if (auto message = act(s, cycle)) out.push_back(transmission(s, *message));
    }
    finish_qsos();
    return out;
  }

 private:
  int uniform_int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
  double normal(double mean, double sd) { return std::normal_distribution<double>(mean, sd)(rng_); }

  int count_parity(int parity) const {
    return static_cast<int>(std::count_if(stations_.begin(), stations_.end(),
                                          [&](const Station& s) { return s.parity == parity && !s.leaving; }));
  }

  Station* find(int id) {
    for (auto& s : stations_) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  std::string new_call() {
    const auto& table = regions();
    int total = 0;
    for (const auto& r : table) total += r.weight;
    for (int attempt = 0; attempt < 50; ++attempt) {
      int pick = uniform_int(0, total - 1);
      const Region* region = &table.front();
      for (const auto& r : table) {
        if (pick < r.weight) {
          region = &r;
          break;
        }
        pick -= r.weight;
      }
      std::string call = region->prefixes[uniform_int(0, static_cast<int>(region->prefixes.size()) - 1)];
      const std::string digits = region->digits;
      call += digits[uniform_int(0, static_cast<int>(digits.size()) - 1)];
      const int letters = chance(0.15) ? 2 : 3;
      for (int i = 0; i < letters; ++i) call += static_cast<char>('A' + uniform_int(0, 25));
      last_region_ = region;
      const bool taken = call == own_call_ || std::any_of(stations_.begin(), stations_.end(),
                                                          [&](const Station& s) { return s.call == call; });
      if (!taken && standard_call(call)) return call;
    }
    last_region_ = &regions().front();
    return "K" + std::to_string(next_id_ % 10) + "SIM";
  }

  // A locator in the region of the call made last.
  std::string new_grid() {
    const Region* region = last_region_;
    std::string grid = region->fields[uniform_int(0, static_cast<int>(region->fields.size()) - 1)];
    grid += static_cast<char>('0' + uniform_int(0, 9));
    grid += static_cast<char>('0' + uniform_int(0, 9));
    return grid;
  }

  // An audio offset clear of the others by a signal's width, except now and then one that
  // lands on top of another station.
  int new_offset() {
    if (!stations_.empty() && chance(0.08)) {
      const auto& other = stations_[uniform_int(0, static_cast<int>(stations_.size()) - 1)];
      return std::clamp(other.offset_hz + uniform_int(-25, 25), 200, 2950);
    }
    int best = uniform_int(200, 2950);
    for (int attempt = 0; attempt < 30; ++attempt) {
      const int candidate = uniform_int(200, 2950);
      const bool clear = std::none_of(stations_.begin(), stations_.end(),
                                      [&](const Station& s) { return std::abs(s.offset_hz - candidate) < 60; });
      if (clear) return candidate;
      best = candidate;
    }
    return best;
  }

  Station& add_station(int parity, long long last_cq_cycle) {
    Station s;
    s.id = next_id_++;
    s.call = new_call();
    s.grid = new_grid();
    s.parity = parity;
    s.offset_hz = new_offset();
    s.snr_db = uniform(MIN_SNR_DB, MAX_SNR_DB);
    s.dt_seconds = std::clamp(normal(0.0, 0.2), -0.5, 0.5);
    s.role = chance(0.55) ? Station::Role::Cq : Station::Role::Hunter;
    s.last_cq_cycle = s.role == Station::Role::Cq ? last_cq_cycle : -10;
    stations_.push_back(s);
    return stations_.back();
  }

  void come_and_go(int parity) {
    std::erase_if(stations_, [](const Station& s) { return s.leaving; });
    for (auto& s : stations_) {
      if (s.parity == parity && s.qso < 0 && s.role != Station::Role::CallsOperator && chance(0.06)) s.leaving = true;
    }
    if (chance(0.15)) target_[parity] = std::clamp(target_[parity] + (chance(0.5) ? 1 : -1), band_.min_stations,
                                                   band_.max_stations);
    while (count_parity(parity) < target_[parity]) add_station(parity, -10);
    // Now and then a station answers the operator's (imagined) CQ.
    if (band_.max_stations > 0 && standard_call(own_call_) && chance(0.05)) {
      Station& caller = add_station(parity, -10);
      caller.role = Station::Role::CallsOperator;
      caller.calls_left = uniform_int(2, 3);
    }
  }

  std::optional<std::string> act(Station& s, long long cycle) {
    switch (s.role) {
      case Station::Role::CallsOperator:
        if (--s.calls_left <= 0) s.leaving = true;
        return own_call_ + " " + s.call + " " + s.grid;
      case Station::Role::Hunter:
        if (s.qso >= 0) return qso_message(s);
        if (answer_a_cq(s, cycle)) return qso_message(s);
        s.role = Station::Role::Cq;  // nobody to answer: call CQ instead
        [[fallthrough]];
      case Station::Role::Cq:
        if (s.qso >= 0) return qso_message(s);
        s.last_cq_cycle = cycle;
        return "CQ " + s.call + " " + s.grid;
    }
    return std::nullopt;
  }

  // Picks a CQ station of the other sequence heard in the cycle before and starts a QSO.
  bool answer_a_cq(Station& hunter, long long cycle) {
    std::vector<int> free;
    for (const auto& s : stations_) {
      if (s.role == Station::Role::Cq && s.qso < 0 && !s.leaving && s.parity != hunter.parity &&
          s.last_cq_cycle == cycle - 1)
        free.push_back(s.id);
    }
    if (free.empty()) return false;
    Station* cq = find(free[uniform_int(0, static_cast<int>(free.size()) - 1)]);
    Qso q;
    q.cq = cq->id;
    q.hunter = hunter.id;
    q.report_for_hunter = static_cast<int>(std::lround(std::clamp(hunter.snr_db + normal(0, 3), -24.0, 10.0)));
    q.report_for_cq = static_cast<int>(std::lround(std::clamp(cq->snr_db + normal(0, 3), -24.0, 10.0)));
    qsos_.push_back(q);
    cq->qso = hunter.qso = static_cast<int>(qsos_.size()) - 1;
    return true;
  }

  std::string message_at(const Qso& q, int step) {
    const Station* cq = find(q.cq);
    const Station* hunter = find(q.hunter);
    switch (step) {
      case -1: return "CQ " + cq->call + " " + cq->grid;
      case 0: return cq->call + " " + hunter->call + " " + hunter->grid;
      case 1: return hunter->call + " " + cq->call + " " + report_text(q.report_for_hunter);
      case 2: return cq->call + " " + hunter->call + " R" + report_text(q.report_for_cq);
      case 3: return hunter->call + " " + cq->call + " RR73";
      default: return cq->call + " " + hunter->call + " 73";
    }
  }

  std::string qso_message(Station& s) {
    Qso& q = qsos_[s.qso];
    const bool is_hunter = s.id == q.hunter;
    const int own_step = q.step % 2 == 0 ? q.hunter : q.cq;
    if (q.replay || own_step != s.id) {
      // The other side's last message was not copied: send our own previous one again.
      q.replay = false;
      int previous = q.step - 1;
      if ((previous % 2 == 0) != is_hunter) --previous;
      if (previous < -1) previous = -1;
      if (previous == -1) {
        if (is_hunter) return message_at(q, 0);
        s.last_cq_cycle = last_cycle_;
      }
      return message_at(q, previous);
    }
    std::string text = message_at(q, q.step);
    if (q.step < 4 && chance(0.1)) {
      q.replay = true;
    } else if (++q.step > 4) {
      q.done = true;
    }
    return text;
  }

  void finish_qsos() {
    for (auto& q : qsos_) {
      if (!q.done) continue;
      Station* cq = find(q.cq);
      Station* hunter = find(q.hunter);
      if (cq) cq->qso = -1;
      if (hunter) {
        hunter->qso = -1;
        if (chance(0.6)) hunter->leaving = true;
        else hunter->role = Station::Role::Cq;
      }
      q.done = false;
      q.cq = q.hunter = -1;
    }
    // Compact: QSO indices are kept in the stations, so only trailing finished ones go.
    while (!qsos_.empty() && qsos_.back().cq < 0) qsos_.pop_back();
  }

  Transmission transmission(const Station& s, const std::string& message) {
    Transmission t;
    t.message = message;
    t.offset_hz = s.offset_hz;
    t.snr_db = std::clamp(s.snr_db + normal(0.0, 1.5), MIN_SNR_DB, MAX_SNR_DB);
    t.dt_seconds = s.dt_seconds + normal(0.0, 0.02) + dt_shift_;
    return t;
  }

  const Band& band_;
  std::mt19937_64 rng_;
  std::string own_call_;
  double dt_shift_;
  int target_[2] = {0, 0};
  std::vector<Station> stations_;
  std::vector<Qso> qsos_;
  const Region* last_region_ = nullptr;
  int next_id_ = 1;
  long long last_cycle_ = 0;
};

// ---------------------------------------------------------------------------------------
// Clean signals from ft8sim, kept while in use

struct Signal {
  std::vector<int16_t> samples;  // 12 kHz, from `start`
  long long start = 0;           // sample index in ft8sim's 15 s file (signal from 0.5 s)
  double scale = 1.0;            // to amplitude 1
  long long last_used = 0;
};

std::vector<int16_t> read_wav_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error("ft8sim wrote no WAV file");
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (bytes.compare(pos, 4, "data") == 0) {
      const size_t count = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
      std::vector<int16_t> samples(count);
      std::memcpy(samples.data(), bytes.data() + pos + 8, count * 2);
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  throw std::runtime_error("ft8sim's WAV file has no data");
}

class SignalCache {
 public:
  explicit SignalCache(fs::path work) : work_(std::move(work)) {}

  // Makes every missing signal (two ft8sim runs at a time).
  void prepare(const std::vector<Transmission>& wanted, long long cycle) {
    std::vector<std::pair<std::string, int>> missing;
    std::set<std::string> seen;
    for (const auto& t : wanted) {
      const std::string key = key_of(t);
      if (auto it = signals_.find(key); it != signals_.end()) {
        it->second.last_used = cycle;
      } else if (seen.insert(key).second) {
        missing.emplace_back(t.message, t.offset_hz);
      }
    }
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<size_t> next{0};
    auto worker = [&](int index) {
      const fs::path dir = work_ / ("w" + std::to_string(index));
      fs::create_directories(dir);
      for (size_t i = next++; i < missing.size(); i = next++) {
        try {
          Signal signal = make(dir, missing[i].first, missing[i].second);
          signal.last_used = cycle;
          std::lock_guard lock(mutex);
          signals_[missing[i].first + "@" + std::to_string(missing[i].second)] = std::move(signal);
        } catch (const std::exception& e) {
          std::lock_guard lock(mutex);
          errors.push_back(e.what());
        }
      }
    };
    std::thread helper(worker, 1);
    worker(0);
    helper.join();
    if (!errors.empty()) fail(errors.front());
    std::erase_if(signals_, [&](const auto& entry) { return entry.second.last_used < cycle - 4; });
  }

  const Signal& get(const Transmission& t) const { return signals_.at(key_of(t)); }

 private:
  static std::string key_of(const Transmission& t) { return t.message + "@" + std::to_string(t.offset_hz); }

  static Signal make(const fs::path& dir, const std::string& message, int offset_hz) {
    quillmere::Command command;
    command.argv = {"ft8sim", message, std::to_string(offset_hz), "0", "0", "0", "1", "99"};
    command.cwd = dir;
    quillmere::ProcessResult result;
    try {
      result = quillmere::run_captured(command, 30);
    } catch (const quillmere::ProcessError&) {
      throw std::runtime_error("ft8sim was not found: install the Debian package wsjtx");
    }
    if (result.exit_code != 0) throw std::runtime_error("ft8sim failed for \"" + message + "\"");
    if (result.out.find("Decoded message: " + message + " ") == std::string::npos)
      throw std::runtime_error("ft8sim does not carry \"" + message + "\" as a standard message");
    const fs::path file = dir / "000000_000001.wav";
    auto samples = read_wav_samples(file);
    fs::remove(file);
    size_t first = 0, last = samples.size();
    while (first < last && samples[first] == 0) ++first;
    while (last > first && samples[last - 1] == 0) --last;
    int peak = 1;
    for (size_t i = first; i < last; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    Signal signal;
    signal.start = static_cast<long long>(first);
    signal.samples.assign(samples.begin() + first, samples.begin() + last);
    signal.scale = 1.0 / peak;
    return signal;
  }

  fs::path work_;
  std::map<std::string, Signal> signals_;
};

// ---------------------------------------------------------------------------------------
// Mixing

// A windowed-sinc low-pass for upsampling 12 kHz by `factor` (cut-off 5.4 kHz, gain `factor`).
std::vector<double> interpolation_filter(int factor) {
  const int half = 12 * factor;
  std::vector<double> h(2 * half + 1);
  const double cutoff = 0.45 / factor;  // cycles per output sample
  for (int i = -half; i <= half; ++i) {
    const double x = static_cast<double>(i);
    const double sinc = i == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * x) / (M_PI * x);
    const double window = 0.42 + 0.5 * std::cos(M_PI * x / half) + 0.08 * std::cos(2 * M_PI * x / half);
    h[i + half] = sinc * window * factor;
  }
  return h;
}

class Mixer {
 public:
  Mixer(int rate, uint64_t seed) : rate_(rate), factor_(rate / SIM_RATE), seed_(seed), filter_(interpolation_filter(factor_)) {}

  long long cycle_samples() const { return static_cast<long long>(rate_) * PERIOD_SECONDS; }

  // Noise only: what is heard when nothing transmits or a cycle is not ready in time.
  std::vector<int16_t> noise(long long cycle) const {
    std::vector<double> out(static_cast<size_t>(cycle_samples()), 0.0);
    return finish(out, cycle);
  }

  std::vector<int16_t> mix(const std::vector<Transmission>& transmissions, const SignalCache& cache,
                           long long cycle) const {
    // The signals' sum at 12 kHz, each at its level and time offset.
    std::vector<double> sum(SIM_SAMPLES, 0.0);
    const double noise_in_2500_hz = NOISE_RMS * NOISE_RMS * 2500.0 / (rate_ / 2.0);
    for (const auto& t : transmissions) {
      const Signal& signal = cache.get(t);
      const double amplitude = std::sqrt(2.0 * noise_in_2500_hz * std::pow(10.0, t.snr_db / 10.0));
      const long long shift = std::llround(t.dt_seconds * SIM_RATE);
      const double gain = amplitude * signal.scale;
      for (size_t i = 0; i < signal.samples.size(); ++i) {
        const long long pos = signal.start + static_cast<long long>(i) + shift;
        if (pos >= 0 && pos < SIM_SAMPLES) sum[pos] += gain * signal.samples[i];
      }
    }
    // Up to the output rate.
    std::vector<double> out(static_cast<size_t>(cycle_samples()), 0.0);
    const long long taps = static_cast<long long>(filter_.size());
    const long long delay = taps / 2;
    for (long long m = 0; m < cycle_samples(); ++m) {
      const long long n = m + delay;  // index in the zero-stuffed signal the filter ends at
      double acc = 0.0;
      long long j = std::min<long long>(n / factor_, SIM_SAMPLES - 1);
      for (; j >= 0 && n - j * factor_ < taps; --j) acc += sum[j] * filter_[n - j * factor_];
      out[m] = acc;
    }
    return finish(out, cycle);
  }

 private:
  std::vector<int16_t> finish(std::vector<double>& out, long long cycle) const {
    std::mt19937_64 rng(seed_ ^ (0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(cycle + 1)));
    std::normal_distribution<double> gauss(0.0, NOISE_RMS);
    std::vector<int16_t> samples(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      samples[i] = static_cast<int16_t>(std::clamp(std::lround(out[i] + gauss(rng)), -32768L, 32767L));
    }
    return samples;
  }

  int rate_;
  int factor_;
  uint64_t seed_;
  std::vector<double> filter_;
};

// ---------------------------------------------------------------------------------------
// The dial

// The dial frequency from rigctld's `f`, or nothing (no daemon, no answer within a second).
std::optional<double> read_dial(const std::string& host, int port) {
  std::string answer;
  try {
    answer = quillmere::tcp_exchange(host, port, "f\n", std::chrono::seconds(1), 4096);
  } catch (const quillmere::TcpError&) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double hz = std::strtod(answer.c_str(), &end);
  if (end != answer.c_str() && (*end == '\n' || *end == '\r') && hz > 0) return hz;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The program

struct Options {
  uint64_t seed = 0;
  double dt_shift = 0.0;
  std::string fixed_band;
  std::string own_call = quillmere::DEFAULT_STATION_CALL;
  std::string rigctld_host = "127.0.0.1";
  int rigctld_port = 4532;
  long long cycles = -1;
  long long start_cycle = 0;
  std::string output = "-";
  int rate = 48000;
  bool verbose = false;
  bool list_only = false;
};

void usage(std::ostream& out) {
  out << "usage: living_band [--seed N] [--dt-shift S] [--band NAME] [--call CALL] [--rigctld HOST:PORT]\n"
         "                   [--cycles N [--start-cycle K] [--output FILE | --list]] [--verbose] [-r RATE]\n"
         "A simulated FT8 band: S16_LE mono audio on standard output, in real time and aligned to\n"
         "the UTC 15-second cycle (or N cycles at once with --cycles). The band follows rigctld's dial.\n";
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

Options parse(int argc, char** argv) {
  Options o;
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  o.own_call = env_or("FT8_STATION_CALL", o.own_call);
  o.rigctld_host = env_or("FT8_RIGCTLD_HOST", o.rigctld_host);
  o.fixed_band = env_or("QUILLMERE_BAND_FIXED", "");
  try {
    if (auto s = env_or("QUILLMERE_BAND_SEED", ""); !s.empty()) o.seed = std::stoull(s);
    o.dt_shift = std::stod(env_or("QUILLMERE_BAND_DT_SHIFT", "0"));
    o.rigctld_port = std::stoi(env_or("FT8_RIGCTLD_PORT", "4532"));
  } catch (const std::logic_error&) {
    fail("QUILLMERE_BAND_SEED, QUILLMERE_BAND_DT_SHIFT and FT8_RIGCTLD_PORT must be numbers");
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(std::cerr);
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (arg == "--help" || arg == "-h") {
        usage(std::cout);
        std::exit(0);
      } else if (arg == "--seed") {
        o.seed = std::stoull(value());
      } else if (arg == "--dt-shift") {
        o.dt_shift = std::stod(value());
      } else if (arg == "--band") {
        o.fixed_band = value();
      } else if (arg == "--call") {
        o.own_call = value();
      } else if (arg == "--rigctld") {
        const std::string v = value();
        const auto colon = v.rfind(':');
        if (colon == std::string::npos) throw std::invalid_argument(v);
        o.rigctld_host = v.substr(0, colon);
        o.rigctld_port = std::stoi(v.substr(colon + 1));
      } else if (arg == "--cycles") {
        o.cycles = std::stoll(value());
      } else if (arg == "--start-cycle") {
        o.start_cycle = std::stoll(value());
      } else if (arg == "--output") {
        o.output = value();
      } else if (arg == "--verbose") {
        o.verbose = true;
      } else if (arg == "--list") {
        o.list_only = true;
      } else if (arg == "-r") {
        o.rate = std::stoi(value());
      } else if (arg == "-D" || arg == "-f" || arg == "-t" || arg == "-c") {
        value();  // arecord's device, format, type, channels: always S16_LE mono raw here
      } else if (arg == "-q") {
      } else {
        throw std::invalid_argument(arg);
      }
    } catch (const std::logic_error&) {
      std::cerr << "living_band: bad option " << arg << "\n";
      usage(std::cerr);
      std::exit(2);
    }
  }
  if (o.list_only && o.cycles < 0) fail("--list needs --cycles");
  if (o.rate <= 0 || o.rate % SIM_RATE != 0) fail("the rate must be a multiple of 12000 Hz");
  if (!o.fixed_band.empty() && !band_named(o.fixed_band)) fail("unknown band " + o.fixed_band);
  std::transform(o.own_call.begin(), o.own_call.end(), o.own_call.begin(), ::toupper);
  return o;
}

// Everything heard on the bands: one simulation per band, made afresh when the dial comes
// back to a band after a while.
class Bands {
 public:
  Bands(const Options& options, const fs::path& work)
      : options_(options), cache_(work), mixer_(options.rate, options.seed) {}

  // What the stations send in `cycle` on the band of the moment, one line each on `log`
  // when given: "CYCLE BAND OFFSET SNR DT MESSAGE".
  std::vector<Transmission> plan(long long cycle, std::ostream* log) {
    const Band* band = current_band();
    std::vector<Transmission> transmissions;
    if (band) {
      auto it = sims_.find(band->name);
      if (it == sims_.end() || it->second->last_cycle() != cycle - 1) {
        const uint64_t seed = options_.seed * 1000003ULL + static_cast<uint64_t>(band - BANDS) * 7919ULL +
                              static_cast<uint64_t>(cycle);
        sims_[band->name] = std::make_unique<BandSim>(*band, seed, cycle, options_.own_call, options_.dt_shift);
        it = sims_.find(band->name);
      }
      transmissions = it->second->advance(cycle);
    }
    if (log) {
      for (const auto& t : transmissions) {
        char line[160];
        std::snprintf(line, sizeof line, "%lld %s %d %+.1f %+.2f %s\n", cycle, band->name, t.offset_hz, t.snr_db,
                      t.dt_seconds, t.message.c_str());
        *log << line;
      }
      if (!band) *log << cycle << " none\n";
      log->flush();
    }
    return transmissions;
  }

  std::vector<int16_t> cycle(long long cycle) {
    const auto transmissions = plan(cycle, options_.verbose ? &std::cerr : nullptr);
    cache_.prepare(transmissions, cycle);
    return mixer_.mix(transmissions, cache_, cycle);
  }

  std::vector<int16_t> noise(long long cycle) const { return mixer_.noise(cycle); }
  long long cycle_samples() const { return mixer_.cycle_samples(); }

 private:
  const Band* current_band() {
    if (!options_.fixed_band.empty()) return band_named(options_.fixed_band);
    if (auto hz = read_dial(options_.rigctld_host, options_.rigctld_port)) {
      last_band_ = band_of(*hz);
      have_dial_ = true;
    } else if (!have_dial_) {
      return band_named("20m");  // no radio to follow (yet)
    }
    return last_band_;
  }

  const Options& options_;
  SignalCache cache_;
  Mixer mixer_;
  std::map<std::string, std::unique_ptr<BandSim>> sims_;
  const Band* last_band_ = nullptr;
  bool have_dial_ = false;
};

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR && !g_stop) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int run_offline(const Options& options, Bands& bands) {
  int fd = STDOUT_FILENO;
  if (options.output != "-") {
    fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot write " + options.output + ": " + std::strerror(errno));
  }
  for (long long i = 0; i < options.cycles && !g_stop; ++i) {
    if (options.list_only) {
      bands.plan(options.start_cycle + i, &std::cout);
      continue;
    }
    const auto samples = bands.cycle(options.start_cycle + i);
    if (!write_all(fd, reinterpret_cast<const char*>(samples.data()), samples.size() * 2)) return 1;
  }
  if (fd != STDOUT_FILENO) ::close(fd);
  return 0;
}

// Streams in real time: the sample written for wall-clock time t is sample (t mod 15) * rate
// of that cycle, each chunk written once its last sample's time has come. Cycles are made by
// a thread of their own LEAD_SECONDS ahead; one that is not ready is heard as noise.
int run_realtime(const Options& options, Bands& bands) {
  const long long cycle_samples = bands.cycle_samples();
  std::mutex mutex;  // guards ready
  std::map<long long, std::shared_ptr<const std::vector<int16_t>>> ready;

  const double start = wall_seconds();
  const auto steady_start = std::chrono::steady_clock::now();
  const long long first_sample = std::llround(start * options.rate);
  const long long first_cycle = first_sample / cycle_samples;

  std::thread maker([&] {
    for (long long c = first_cycle + 1; !g_stop; ++c) {
      const double due = static_cast<double>(c) * PERIOD_SECONDS - LEAD_SECONDS;
      while (!g_stop && wall_seconds() < due) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (g_stop) break;
      auto samples = std::make_shared<const std::vector<int16_t>>(bands.cycle(c));
      std::lock_guard lock(mutex);
      ready[c] = std::move(samples);
      std::erase_if(ready, [&](const auto& entry) { return entry.first < c - 2; });
    }
  });
  maker.detach();  // ends with the process; ft8sim runs in a directory removed at exit

  const auto quiet = std::make_shared<const std::vector<int16_t>>(bands.noise(first_cycle));
  constexpr long long CHUNK = 1024;
  std::vector<int16_t> chunk(CHUNK);
  long long current_cycle = -1;
  std::shared_ptr<const std::vector<int16_t>> current;
  for (long long written = 0; !g_stop; written += CHUNK) {
    for (long long k = 0; k < CHUNK; ++k) {
      const long long n = first_sample + written + k;
      const long long cycle = n / cycle_samples;
      if (cycle != current_cycle || current == quiet) {
        std::lock_guard lock(mutex);
        auto it = ready.find(cycle);
        current = it != ready.end() ? it->second : quiet;
        current_cycle = cycle;
      }
      chunk[k] = (*current)[n % cycle_samples];
    }
    const auto due = steady_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(written + CHUNK) / options.rate));
    std::this_thread::sleep_until(due);
    if (!write_all(STDOUT_FILENO, reinterpret_cast<const char*>(chunk.data()), chunk.size() * 2)) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);

  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!quillmere::which("ft8sim")) fail("ft8sim was not found: install the Debian package wsjtx");
  std::string pattern = (fs::temp_directory_path() / "living-band-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("cannot make a working directory");
  const fs::path work = pattern;

  int status = 0;
  try {
    Bands bands(options, work);
    status = options.cycles >= 0 ? run_offline(options, bands) : run_realtime(options, bands);
  } catch (const std::exception& e) {
    std::cerr << "living_band: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  std::_Exit(status);
}
