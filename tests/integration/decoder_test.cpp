// Real FT8 audio through the running server: a stand-in `arecord` streams ft8sim audio aligned
// to the UTC 15-second cycle in real time; the capture service feeds the decoder, the real sox
// and jt9 decode it, and GET /api/v1/decodes shows the records and the roster. Takes up to
// about 45 seconds (one partial cycle, one full cycle, the decode).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "decoder/decoder_service.hpp"
#include "decoder/ft8_audio.hpp"
#include "decoder/messages.hpp"
#include "json_text.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::ServerProcess;
using test_support::TempDir;

TEST(SlowDecoderEndToEnd, StreamedFt8AudioShowsInDecodesWithTheRoster) {
  if (!decoder_test::ft8_tools_installed()) GTEST_SKIP() << "ft8sim, sox or jt9 is not installed";
  TempDir dir;
  const fs::path audio = decoder_test::make_ft8_cycle(dir.path(), decoder_test::three_stations());
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::path(QUILLMERE_BUILD_DIR) / "test-tools" / "decoder_arecord", bin / "arecord");
  const fs::path log = dir / "arecord.log";

  ServerProcess server({{"FT8_DECODER_ENABLED", "1"},
                        {"FT8_AUDIO_DEVICE", "plughw:CARD=FAKE,DEV=0"},
                        {"FT8_STATION_CALL", "w9xyz"},
                        {"FT8_STATION_GRID", "FN31pr"},
                        {"DECODER_ARECORD_CYCLE_FILE", audio.string()},
                        {"DECODER_ARECORD_LOG", log.string()}},
                       bin.string());
  // K1ABC is already in the logbook (in lower case).
  const auto imported = server.post("/api/v1/log/adif/import",
                                    "<CALL:5>k1abc<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<EOR>\n",
                                    {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(imported.status, 200) << imported.body;

  ordered_json answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto response = server.get("/api/v1/decodes");
    ASSERT_EQ(response.status, 200);
    answer = response.json();
    if (answer["decodes"].size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_GE(answer["decodes"].size(), 3u) << answer.dump();

  const ordered_json& status = answer["status"];
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["capture_connected"], true);
  EXPECT_EQ(status["station_call"], "W9XYZ");
  EXPECT_EQ(status["station_grid"], "FN31PR");
  EXPECT_TRUE(status["last_error"].is_null()) << status.dump();
  EXPECT_EQ(answer["worked_count"], 1);

  // The newest cycle holds the three stations' messages, near their offsets and on time.
  const std::map<std::string, int> offsets = {{"CQ K1ABC FN42", 1500}, {"CQ DX G4ABC IO91", 2200},
                                              {"W9XYZ K1ABC -11", 800}};
  std::set<std::string> messages;
  const std::string cycle = answer["decodes"][0]["cycle_utc"];
  for (const auto& record : answer["decodes"]) {
    if (record["cycle_utc"] != cycle) break;
    const std::string message = record["message"];
    SCOPED_TRACE(message);
    ASSERT_TRUE(offsets.count(message)) << record.dump();
    messages.insert(message);
    EXPECT_NEAR(record["audio_hz"].get<int>(), offsets.at(message), 6);
    EXPECT_LT(std::fabs(record["dt"].get<double>()), 0.5) << "the stream is aligned to the UTC cycle";
    EXPECT_TRUE(record["dial_frequency_hz"].is_null()) << "no radio answers";
  }
  EXPECT_EQ(messages.size(), 3u);
  ASSERT_EQ(cycle.size(), 25u) << cycle;
  EXPECT_TRUE(std::set<std::string>({"00", "15", "30", "45"}).count(cycle.substr(17, 2))) << cycle;
  EXPECT_EQ(answer["latest_cycle"].size(), 3u);

  std::map<std::string, ordered_json> roster;
  for (const auto& entry : answer["roster"]) roster[entry["call"]] = entry;
  ASSERT_EQ(roster.size(), 2u) << answer["roster"].dump();
  EXPECT_EQ(roster["K1ABC"]["grid"], "FN42");
  EXPECT_EQ(roster["K1ABC"]["distance_miles"], 102);
  EXPECT_EQ(roster["K1ABC"]["worked"], true);
  EXPECT_EQ(roster["G4ABC"]["grid"], "IO91");
  EXPECT_EQ(roster["G4ABC"]["distance_miles"], 3329);
  EXPECT_EQ(roster["G4ABC"]["worked"], false);
  // The DXCC entities of Debian's country file, the service's default: the United States is
  // in the logbook, England is new; no band is known without a radio.
  if (fs::exists("/usr/share/hamradio-files/cty.csv")) {
    EXPECT_EQ(roster["K1ABC"]["entity"], "United States");
    EXPECT_EQ(roster["K1ABC"]["new_dxcc"], false);
    EXPECT_EQ(roster["G4ABC"]["entity"], "England");
    EXPECT_EQ(roster["G4ABC"]["continent"], "EU");
    EXPECT_EQ(roster["G4ABC"]["cq_zone"], 14);
    EXPECT_EQ(roster["G4ABC"]["new_dxcc"], true);
    EXPECT_EQ(roster["G4ABC"]["new_dxcc_on_band"], false);
    for (const auto& record : answer["latest_cycle"]) {
      EXPECT_EQ(record["dxcc"], record["station_call"] == "K1ABC" ? 291 : 223) << record.dump();
    }
  }

  const auto decoder_status = server.get("/api/v1/decoder/status").json();
  EXPECT_EQ(decoder_status["enabled"], true);
  EXPECT_GE(decoder_status["cycles_completed"].get<int>(), 1);
  EXPECT_TRUE(fs::is_directory(server.data_dir() / "decoder" / "cycles"));

  // The band history holds the cycle's decodes as spots (written beside the decoder, so give
  // it a moment), searchable by a call prefix, with the entity of the country file.
  ordered_json spots;
  for (int i = 0; i < 50; ++i) {
    spots = server.get("/api/v1/spots?call=K1&until=" + cycle.substr(0, 19) + "Z").json();
    if (spots["total"].get<int>() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(spots["total"].get<int>(), 2) << spots.dump();
  std::set<std::string> k1_messages;
  for (const auto& spot : spots["spots"]) {
    k1_messages.insert(spot["message"].get<std::string>());
    EXPECT_EQ(spot["call"], "K1ABC");
    EXPECT_TRUE(spot["band"].is_null()) << "no radio, no band";
  }
  EXPECT_TRUE(k1_messages.count("CQ K1ABC FN42") && k1_messages.count("W9XYZ K1ABC -11")) << spots.dump();
  const ordered_json activity = server.get("/api/v1/activity").json();
  EXPECT_EQ(activity["bands"], ordered_json::array()) << "spots without a band are not drawn";

  // Capture ran through one arecord with the documented arguments.
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("-q -D plughw:CARD=FAKE,DEV=0 -t raw -f S16_LE -r 48000 -c 1"), std::string::npos) << line;
  EXPECT_EQ(server.stop(), 0);
}

// Real off-air recordings (12 kHz WAV, one cycle each) kept beside the repository in
// ../shared/ft8-recordings; QUILLMERE_FT8_RECORDINGS names another place.
fs::path recordings_dir() {
  if (const char* dir = std::getenv("QUILLMERE_FT8_RECORDINGS")) return dir;
  return fs::path(QUILLMERE_SOURCE_ROOT).parent_path() / "shared" / "ft8-recordings";
}

// jt9 on the recording itself, exactly as the service runs it (fresh data and temporary
// directories, HOME there too): its output.
std::string jt9_directly(const fs::path& wav, const fs::path& work) {
  fs::create_directories(work / "data");
  Command jt9;
  jt9.argv = {"jt9", "-8", "-p", "15", "-a", (work / "data").string(), "-r", "/usr/share/wsjtx", "-t", work.string(),
              "-d", "3", "-m", "3", "-L", "200", "-H", "3500", wav.string()};
  jt9.cwd = work;
  jt9.env = with_env(current_environment(), "HOME", work.string());
  ProcessResult result = run_captured(jt9, 300);
  if (result.exit_code != 0) throw std::runtime_error("jt9 failed on " + wav.string() + ": " + result.err);
  return result.out + "\n" + result.err;
}

// "message | dt", sorted: what the service and jt9 must agree on. (The audio frequency may
// differ by 1 Hz: the 48 kHz path places the audio to a fraction of a 12 kHz sample.)
std::vector<std::string> decoded_lines(const std::vector<std::tuple<std::string, double, long long>>& records) {
  std::vector<std::string> lines;
  for (const auto& [message, dt, hz] : records) {
    std::ostringstream line;
    line << message << " | dt " << dt;
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

constexpr long long WINDOW_SAMPLES = 15 * 48000;

// The directory the service keeps a cycle's audio in: its start in UTC, "yymmdd_hhmmss".
std::string cycle_directory_name(long long start) {
  const std::time_t t = static_cast<std::time_t>(start);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char name[32];
  std::strftime(name, sizeof name, "%y%m%d_%H%M%S", &tm);
  return name;
}

// Sample `at` of 16-bit little-endian audio that repeats every cycle (the stand-in arecord
// plays the same cycle again and again; shorter audio is followed by silence).
uint16_t sample_of(const std::string& audio, long long at) {
  const long long k = ((at % WINDOW_SAMPLES) + WINDOW_SAMPLES) % WINDOW_SAMPLES;
  if (static_cast<size_t>(k * 2 + 1) >= audio.size()) return 0;
  return static_cast<uint16_t>(static_cast<unsigned char>(audio[k * 2]) |
                               (static_cast<unsigned char>(audio[k * 2 + 1]) << 8));
}

// How many samples late the cycle's window holds the stream (negative: early), found on a
// stretch in the middle of the window; none when no offset within 10 ms fits.
std::optional<long long> placement_offset(const std::string& window, const std::string& source) {
  const long long probe = WINDOW_SAMPLES / 2;
  for (long long offset = -480; offset <= 480; ++offset) {
    bool fits = true;
    for (long long at = probe; fits && at < probe + 4096; ++at) {
      fits = sample_of(window, at) == sample_of(source, at - offset);
    }
    if (fits) return offset;
  }
  return std::nullopt;
}

// One recording streamed into its own running server by the stand-in `arecord`, which starts
// capture at `capture_at`; the server's cycle starting at `cycle` is checked.
struct RecordingRun {
  std::string name;
  double capture_at = 0;
  long long cycle = 0;
  std::unique_ptr<ServerProcess> server;
  ordered_json decodes;
  ordered_json clock;
  bool done = false;
  // The service's jt9 ran out of its 20 seconds (a machine too loaded for real time): the WAV
  // the service wrote for jt9 is decoded here without a limit instead.
  std::optional<std::string> wav_output;
};

// The six recordings streamed through the running service, also with a first cycle whose
// start was not captured: each cycle's audio is the recording sample for sample at its true
// time (within the capture's read latency), the service reports what jt9 finds in that audio,
// and the messages that jt9 also finds in the file itself come with its DT, at most one printed
// step apart where the sub-millisecond placement meets a rounding edge. (jt9 gains or loses a
// weak or overlapped decode when its input moves by one 12 kHz sample, so "the same messages as
// on the file" cannot be asked of any real capture.) Three groups of servers
// decode in three consecutive cycles; about two minutes in all.
TEST(SlowDecoderRecordings, CyclesHoldTheRecordingsAtTheirTimeAndDecodeAsJt9) {
  if (!which("sox") || !which("jt9")) GTEST_SKIP() << "sox or jt9 is not installed";
  const fs::path recordings = recordings_dir();
  if (!fs::exists(recordings / "SOURCE.md")) {
    GTEST_SKIP() << "the FT8 recordings are not at " << recordings.string()
                 << " (shared/ft8-recordings beside the repository, or QUILLMERE_FT8_RECORDINGS)";
  }
  const std::vector<std::string> names = {"191111_110115",    "191111_110145", "20m_busy_test_02",
                                          "20m_busy_test_03", "websdr_test2",  "websdr_test3"};
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::path(QUILLMERE_BUILD_DIR) / "test-tools" / "decoder_arecord", bin / "arecord");

  // jt9 on each file, two at a time; and each file as the 48 kHz stream capture delivers.
  std::map<std::string, std::string> direct;
  {
    std::vector<std::thread> workers;
    std::atomic<size_t> next{0};
    std::vector<std::string> outputs(names.size());
    std::vector<std::string> failures(names.size());
    for (int w = 0; w < 2; ++w) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < names.size(); i = next++) {
          try {
            outputs[i] = jt9_directly(recordings / (names[i] + ".wav"), dir / ("jt9-" + names[i]));
          } catch (const std::exception& e) {
            failures[i] = e.what();
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(failures[i], "");
      direct[names[i]] = outputs[i];
      ProcessResult raw = run_captured({{"sox", (recordings / (names[i] + ".wav")).string(), "-r", "48000", "-b",
                                         "16", "-c", "1", "-e", "signed-integer", "-t", "raw",
                                         (dir / (names[i] + ".raw")).string()}, std::nullopt, std::nullopt},
                                       60);
      ASSERT_EQ(raw.exit_code, 0) << raw.err;
    }
  }

  // Three groups of servers, one cycle apart, keep the decoders' load moderate: each capture
  // starts half a second before its group's cycle. websdr_test3 also runs with capture starting
  // 0.3 s into cycle B, so that its first cycle lacks its start (one of its signals begins at
  // 0.0 s, DT -0.5).
  const double now = now_seconds();
  const long long b = static_cast<long long>(std::ceil((now + 4) / 15)) * 15;
  std::vector<RecordingRun> runs;
  auto plan = [&](const std::string& name, double capture_at, long long cycle) {
    RecordingRun run;
    run.name = name;
    run.capture_at = capture_at;
    run.cycle = cycle;
    runs.push_back(std::move(run));
  };
  plan("20m_busy_test_02", b - 0.5, b);
  plan("191111_110115", b - 0.5, b);
  plan("websdr_test3", b + 0.3, b);
  plan("20m_busy_test_03", b + 14.5, b + 15);
  plan("191111_110145", b + 14.5, b + 15);
  plan("websdr_test2", b + 29.5, b + 30);
  plan("websdr_test3", b + 29.5, b + 30);
  for (auto& run : runs) {
    std::ostringstream at;
    at.precision(17);
    at << run.capture_at;
    run.server = std::make_unique<ServerProcess>(
        std::map<std::string, std::string>{{"FT8_DECODER_ENABLED", "1"},
                                           {"FT8_AUDIO_DEVICE", "plughw:CARD=FAKE,DEV=0"},
                                           {"DECODER_ARECORD_CYCLE_FILE", (dir / (run.name + ".raw")).string()},
                                           {"DECODER_ARECORD_START_AT", at.str()},
                                           // jt9 finishes however loaded the machine is
                                           {"FT8_JT9_TIME_LIMIT_SECONDS", "600"}},
        bin.string());
  }

  // Wait for each server's jt9 to finish its cycle (decoder.txt is written when it has), and
  // stop the server once the records are in. A cycle whose records are not yet stored a moment
  // after (a machine too loaded for real time): the WAV the service wrote is then decoded here,
  // and compared instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<long long>(b + 45 - now + 240));
  int through_service = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         std::any_of(runs.begin(), runs.end(), [](const RecordingRun& r) { return !r.done; })) {
    for (auto& run : runs) {
      if (run.done) continue;
      // A server that started late on a loaded machine captures from the same point of a later
      // cycle: its first decoded cycle is the run's.
      const fs::path cycles = run.server->data_dir() / "decoder" / "cycles";
      long long later = 0;
      while (later < 8 && !fs::exists(cycles / cycle_directory_name(run.cycle + 15 * later))) ++later;
      if (later == 8) continue;
      run.cycle += 15 * later;
      run.capture_at += 15.0 * static_cast<double>(later);
      const std::string name = cycle_directory_name(run.cycle);
      const fs::path cycle_dir = cycles / name;
      if (!fs::exists(cycle_dir / "decoder.txt")) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the records follow at once
      ordered_json answer = run.server->get("/api/v1/decodes?limit=200").json();
      run.done = true;
      const bool stored = std::any_of(answer["decodes"].begin(), answer["decodes"].end(),
                                      [&](const ordered_json& r) { return r["cycle_utc"] == utc_iso(static_cast<double>(run.cycle)); });
      if (stored) {
        run.decodes = answer;
        run.clock = run.server->get("/api/v1/decoder/clock").json();
        ++through_service;
      } else {
        std::cout << "[ recordings ] " << run.name << ": the service's jt9 gave no records (" << answer["status"].dump()
                  << "); decoding the WAV it wrote without a limit\n";
        run.wav_output = "";
      }
      // Nothing here waits: the other servers go on decoding cycle after cycle, and a run read
      // late would find its clock figures from several cycles.
      run.server->request_stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GT(through_service, 0) << "at least one cycle decoded by the service's own jt9";
  for (auto& run : runs) {
    // A stop waits for the decode of the cycle under way.
    const int exit_code = run.server->stop(120);
    if (!run.wav_output) {
      EXPECT_EQ(exit_code, 0) << run.name;
      continue;
    }
    const fs::path cycle_dir = run.server->data_dir() / "decoder" / "cycles" / cycle_directory_name(run.cycle);
    run.wav_output = jt9_directly(cycle_dir / (cycle_dir.filename().string() + ".wav"),
                                  dir / ("wav-" + run.name + std::to_string(run.cycle)));
  }

  int tags_seen = 0;
  struct { int on_file = 0, common = 0, equal_dt = 0; } totals;
  for (auto& run : runs) {
    const bool partial = run.capture_at > static_cast<double>(run.cycle);
    SCOPED_TRACE(run.name + (partial ? " (partial first cycle)" : ""));
    const std::string cycle_utc = utc_iso(static_cast<double>(run.cycle));
    const fs::path cycle_dir = run.server->data_dir() / "decoder" / "cycles" / cycle_directory_name(run.cycle);
    const fs::path wav = cycle_dir / (cycle_dir.filename().string() + ".wav");
    ASSERT_TRUE(fs::exists(wav)) << "the service kept no audio of its cycle " << cycle_utc;

    // The audio is the recording at its true time: the stream sample for sample, at one
    // constant offset within a millisecond (the capture's read times), silent before the
    // capture began. (The last two frames may follow the next cycle's clock reading.)
    const std::string window = test_support::read_file(cycle_dir / (cycle_dir.filename().string() + "-48k.raw"));
    const std::string source = test_support::read_file(dir / (run.name + ".raw"));
    ASSERT_EQ(window.size(), WINDOW_SAMPLES * 2);
    const std::optional<long long> offset = placement_offset(window, source);
    ASSERT_TRUE(offset) << "the recording is not within 10 ms of its time in the cycle's audio";
    const long long silent = partial ? std::llround((run.capture_at - static_cast<double>(run.cycle)) * 48000) + *offset : 0;
    long long wrong = 0;
    for (long long at = 0; at < WINDOW_SAMPLES - 2 * 4096; ++at) {
      const uint16_t expected = at < silent ? 0 : sample_of(source, at - *offset);
      if (sample_of(window, at) != expected) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "samples out of place, offset " << *offset;

    // What the service reports is what jt9 finds in that audio.
    std::vector<std::tuple<std::string, double, long long>> service;
    if (run.wav_output) {
      for (const auto& record : parse_decoder_output(*run.wav_output, cycle_utc, std::nullopt, "N0CALL")) {
        service.emplace_back(record.message, record.dt, record.audio_hz);
      }
    } else if (run.decodes.is_null()) {
      ADD_FAILURE() << "no decoded cycle";
      continue;
    } else {
      for (const auto& record : run.decodes["decodes"]) {
        if (record["cycle_utc"] == cycle_utc) service.emplace_back(record["message"], record["dt"], record["audio_hz"]);
      }
    }
    std::vector<std::tuple<std::string, double, long long>> reference;
    std::vector<double> offsets;
    const std::string output = run.wav_output ? *run.wav_output : jt9_directly(wav, dir / ("check-" + run.name + std::to_string(run.cycle)));
    for (const auto& record : parse_decoder_output(output, cycle_utc, std::nullopt, "N0CALL")) {
      reference.emplace_back(record.message, record.dt, record.audio_hz);
      offsets.push_back(record.dt);
    }
    ASSERT_FALSE(reference.empty()) << output;
    EXPECT_EQ(decoded_lines(service), decoded_lines(reference)) << "jt9 on the service's audio:\n" << output;

    // Against jt9 on the file itself. The audio sits within a millisecond of its true time (the
    // capture's read times), and jt9 prints DT in steps of 0.1 s, so a message whose DT lies at
    // a rounding edge may read one step later (or earlier) than on the file; anything more is
    // audio out of place. Across all runs nearly every DT is equal. (jt9 also gains or loses a
    // weak or overlapped decode when its input moves by a single sample.)
    std::map<std::string, double> on_file;
    for (const auto& record : parse_decoder_output(direct[run.name], cycle_utc, std::nullopt, "N0CALL")) {
      on_file.emplace(record.message, record.dt);
    }
    int common = 0;
    int equal_dt = 0;
    for (const auto& [message, dt, hz] : service) {
      const auto found = on_file.find(message);
      if (found == on_file.end()) continue;
      ++common;
      const long long steps = std::llround((dt - found->second) * 10);
      if (steps == 0) ++equal_dt;
      EXPECT_LE(std::llabs(steps), *offset == 0 ? 0 : 1) << message << ": DT " << dt << " against " << found->second;
    }
    totals.on_file += static_cast<int>(on_file.size());
    totals.common += common;
    totals.equal_dt += equal_dt;
    std::cout << "[ recordings ] " << run.name << (partial ? " (partial)" : "") << ": placed " << *offset
              << " samples late; " << service.size() << " decodes, " << on_file.size() << " by jt9 on the file, "
              << common << " in both, " << equal_dt << " with equal DT\n";

    // Messages as sent: jt9's tags are gone; no locator or called station is the station.
    const std::string& file_output = direct[run.name];
    for (size_t at = file_output.find(" a"); at != std::string::npos; at = file_output.find(" a", at + 1)) {
      if (at + 3 <= file_output.size() && file_output[at + 2] >= '1' && file_output[at + 2] <= '7' &&
          (at + 3 == file_output.size() || file_output[at + 3] == '\n' || file_output[at + 3] == '\r')) {
        ++tags_seen;
      }
    }
    if (run.wav_output) continue;  // the records and the clock need the service's own decode
    for (const auto& record : run.decodes["decodes"]) {
      const std::string message = record["message"];
      SCOPED_TRACE(message);
      EXPECT_EQ(message, trim(message));
      const std::vector<std::string> words = split_whitespace(message);
      ASSERT_FALSE(words.empty());
      const std::string& last = words.back();
      EXPECT_FALSE(last == "?" || (last.size() == 2 && last[0] == 'a' && last[1] >= '1' && last[1] <= '7'));
      if (words.size() >= 2 && words[1] == "<...>") {
        EXPECT_TRUE(record["station_call"].is_null()) << "the sender is hidden";
      }
      if (words.size() >= 2 && words[0] == "<...>") {
        EXPECT_EQ(record["station_call"], words[1]) << "the hashed call is the receiver";
      }
      if (!record["station_call"].is_null() && !record["grid"].is_null()) {
        EXPECT_NE(record["station_call"], record["grid"]);
      }
    }
    for (const auto& entry : run.decodes["roster"]) {
      EXPECT_FALSE(valid_grid(entry["call"].get<std::string>())) << entry.dump();
    }

    // Clock health from the same decodes: the median DT of the cycle.
    std::sort(offsets.begin(), offsets.end());
    const size_t n = offsets.size();
    EXPECT_EQ(run.clock["decodes_used"], n);
    EXPECT_EQ(run.clock["cycles_used"], 1);
    if (n < 5) {
      EXPECT_EQ(run.clock["state"], "unknown");
      EXPECT_TRUE(run.clock["median_dt_seconds"].is_null());
    } else {
      const double median = n % 2 ? offsets[n / 2] : (offsets[n / 2 - 1] + offsets[n / 2]) / 2;
      EXPECT_NEAR(run.clock["median_dt_seconds"].get<double>(), median, 0.005);
      EXPECT_EQ(run.clock["state"], std::fabs(median) <= 0.5 ? "ok" : "check_clock");
    }

  }
  EXPECT_GT(tags_seen, 0) << "jt9 tagged some decodes in these recordings";
  EXPECT_GE(totals.common * 10, totals.on_file * 9) << "nine in ten of jt9's decodes on the files";
  EXPECT_GE(totals.equal_dt * 20, totals.common * 19) << "nineteen in twenty with the DT jt9 gives on the files";
}

}  // namespace
}  // namespace quillmere
