#include "decoder/decoder_service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "decoder/decoder_fixture.hpp"
#include "json_text.hpp"

namespace quillmere {
namespace {

using namespace decoder_test;
using Clock = std::chrono::steady_clock;

const std::string STAMP = "240601_120015";
const std::string CYCLE_UTC = "2024-06-01T12:00:15+00:00";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Feeds one full cycle starting at `start` and the first frame of the next, so the cycle closes.
std::string feed_cycle(Ft8DecoderService& service, long long start, int frames = FULL_CYCLE_FRAMES) {
  std::string audio = feed_frames(service, static_cast<double>(start), frames);
  feed_frames(service, static_cast<double>(start + 15), 1);
  return audio;
}

// The raw file holds the cycle's 15-second window: what was captured at its offset, silence
// elsewhere.
std::string window_of(const std::string& captured, size_t leading_bytes = 0) {
  std::string window(leading_bytes, '\0');
  window += captured;
  window.resize(15 * RATE * 2, '\0');
  return window;
}

TEST(DecoderCycles, MinimumAudioDecidesBetweenSkipAndDecode) {
  struct Case {
    int frames;
    bool decoded;
    const char* why;
  } cases[] = {
      {158, false, "647168 samples are less than 13.5 seconds"},
      {159, true, "651264 samples reach 13.5 seconds; the rest of the window is silent"},
      {176, true, "a full cycle; the samples past its end belong to the next one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakePrograms fake;
    auto service = fake.service();
    service->start();
    const std::string audio = feed_cycle(*service, CYCLE_START, c.frames);
    ASSERT_TRUE(service->wait_idle(10));
    Json status = status_of(*service);
    EXPECT_EQ(status["cycles_skipped"], c.decoded ? 0 : 1);
    EXPECT_EQ(status["cycles_completed"], c.decoded ? 1 : 0);
    const fs::path raw = service->cycle_root() / STAMP / (STAMP + "-48k.raw");
    EXPECT_EQ(fs::exists(raw), c.decoded);
    if (c.decoded) {
      EXPECT_TRUE(test_support::read_file(raw) == window_of(audio)) << "the window, exactly";
    }
  }
}

// Capture starts 1.25 s into the cycle and delivers its frames late (as a loaded machine
// reads them): the cycle is decoded with 1.25 s of leading silence and every sample at its
// true offset, as the decoder needs for its time offsets.
TEST(DecoderCycles, PartialCycleKeepsItsSamplesAtTheirTrueOffset) {
  FakePrograms fake;
  auto service = fake.service();
  service->start();
  const double frame_seconds = static_cast<double>(FRAME_BYTES / 2) / RATE;
  const double start = static_cast<double>(CYCLE_START) + 1.25;
  std::string captured;
  int frame = 0;
  for (; start + frame * frame_seconds < static_cast<double>(CYCLE_START + 15); ++frame) {
    std::string bytes(FRAME_BYTES, static_cast<char>(frame & 0xff));
    bytes[0] = static_cast<char>(frame >> 8);
    const double late = (frame % 7) * 0.011 + (frame % 5 == 4 ? 0.2 : 0.0);
    service->feed(bytes, start + (frame + 1) * frame_seconds + late);
    captured += bytes;
  }
  ASSERT_TRUE(service->wait_idle(10));
  const std::string raw = test_support::read_file(service->cycle_root() / STAMP / (STAMP + "-48k.raw"));
  ASSERT_EQ(raw.size(), 15u * RATE * 2);
  const size_t leading = static_cast<size_t>(1.25 * RATE) * 2;
  EXPECT_TRUE(raw == window_of(captured, leading).substr(0, raw.size()))
      << "leading silence, then the samples from 1.25 s on";
  EXPECT_EQ(status_of(*service)["cycles_completed"], 1);
}

TEST(DecoderCycles, FirstPartialCycleAfterStartIsSkippedAndEmptyFramesIgnored) {
  FakePrograms fake;
  auto service = fake.service();
  service->start();
  service->feed("", static_cast<double>(CYCLE_START - 1));
  EXPECT_EQ(status_of(*service)["state"], "synchronizing") << "an empty frame is no frame";
  // Capture begins 5 seconds before the cycle of interest.
  feed_frames(*service, static_cast<double>(CYCLE_START - 15), 58, RATE, FRAME_BYTES, 118);
  feed_cycle(*service, CYCLE_START);
  ASSERT_TRUE(service->wait_idle(10));
  Json status = status_of(*service);
  EXPECT_EQ(status["cycles_skipped"], 1);
  EXPECT_EQ(status["cycles_completed"], 1);
  EXPECT_EQ(status["last_cycle_utc"], CYCLE_UTC);
}

// A capture failure restarts the sample clock: after the reconnection the frames are placed by
// their own read times, not appended to the count of the stream that ended.
TEST(DecoderCycles, CaptureFailureRestartsTheSampleClock) {
  FakePrograms fake;
  auto service = fake.service();
  service->start();
  const double frame_seconds = static_cast<double>(FRAME_BYTES / 2) / RATE;
  std::string first = feed_frames(*service, static_cast<double>(CYCLE_START), 100);
  service->mark_capture_disconnected("Reconnecting to radio USB audio");
  // The new stream starts 0.6 s after the old one ended (less than a clock step).
  const double resumed = static_cast<double>(CYCLE_START) + 100 * frame_seconds + 0.6;
  std::string second;
  for (int i = 0; resumed + i * frame_seconds < static_cast<double>(CYCLE_START + 15); ++i) {
    std::string bytes(FRAME_BYTES, static_cast<char>(0x80 + (i & 0x3f)));
    service->feed(bytes, resumed + (i + 1) * frame_seconds);
    second += bytes;
  }
  ASSERT_TRUE(service->wait_idle(10));
  const std::string raw = test_support::read_file(service->cycle_root() / STAMP / (STAMP + "-48k.raw"));
  std::string expected = first;
  expected.resize(first.size() + static_cast<size_t>(0.6 * RATE) * 2, '\0');
  expected += second;
  expected.resize(15 * RATE * 2);
  EXPECT_TRUE(raw == expected) << "0.6 s of silence where nothing was captured";
}

TEST(DecoderPrograms, ExactCommandLinesWorkingDirectoryAndEnvironment) {
  struct Case {
    std::string call, grid;
    std::vector<std::string> station_args;
    const char* why;
  } cases[] = {
      {"N0CALL", "AA00AA", {}, "placeholders leave out -c and -G"},
      {"", "", {}, "empty call and locator leave them out"},
      {" k1abc ", " fn42ab ", {"-c", "K1ABC", "-G", "FN42AB"}, "trimmed and upper-cased"},
      {"W9XYZ", "AA00AA", {"-c", "W9XYZ"}, "call only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakePrograms fake;
    auto service = fake.service({}, c.call, c.grid);
    service->start();
    feed_cycle(*service, CYCLE_START);
    ASSERT_TRUE(service->wait_idle(10));
    ASSERT_EQ(status_of(*service)["state"], "collecting") << status_of(*service).dump();

    const fs::path data = fs::absolute(fake.data_dir());
    const fs::path cycle_dir = data / "decoder" / "cycles" / STAMP;
    const std::string raw = (cycle_dir / (STAMP + "-48k.raw")).string();
    const std::string wav = (cycle_dir / (STAMP + ".wav")).string();
    std::vector<std::string> sox_args = {"-q", "-t", "raw", "-r", "48000", "-e", "signed-integer", "-b",
                                         "16", "-c", "1", raw, "-r", "12000", "-c", "1", "-b",
                                         "16", wav, "pad", "0", "15", "trim", "0", "15"};
    EXPECT_EQ(lines_of(fake.get("sox.args")), sox_args);

    std::vector<std::string> jt9_args = {"-8", "-p", "15", "-a", (data / "wsjtx-data").string(),
                                         "-r", fs::absolute(fake.read_data()).string(), "-t", cycle_dir.string()};
    jt9_args.insert(jt9_args.end(), c.station_args.begin(), c.station_args.end());
    for (const char* a : {"-d", "3", "-m", "3", "-L", "200", "-H", "3500"}) jt9_args.emplace_back(a);
    jt9_args.push_back(wav);
    EXPECT_EQ(lines_of(fake.get("jt9.args")), jt9_args);
    EXPECT_EQ(fake.get("jt9.cwd"), cycle_dir.string() + "\n");
    EXPECT_EQ(fake.get("jt9.home"), data.string() + "\n");
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_TRUE(fs::exists(cycle_dir / "decoder.txt"));
  }
}

TEST(DecoderPrograms, OutputOfBothStreamsIsStoredAndParsed) {
  struct Case {
    std::string out, err, decoder_txt;
    std::vector<long long> hz;
    const char* why;
  } cases[] = {
      {"120015 -5 0.1 500 ~ CQ W1AW FN31\n", "", "120015 -5 0.1 500 ~ CQ W1AW FN31\n", {500}, "standard output only"},
      {"", "120015 -6 0.2 600 ~ CQ K1ABC FN42\n", "120015 -6 0.2 600 ~ CQ K1ABC FN42\n", {600},
       "standard error alone is parsed too"},
      {"120015 -5 0.1 500 ~ CQ W1AW FN31\n<DecodeFinished>", "120015 -6 0.2 600 ~ W1AW K1ABC -03",
       "120015 -5 0.1 500 ~ CQ W1AW FN31\n<DecodeFinished>\n120015 -6 0.2 600 ~ W1AW K1ABC -03", {500, 600},
       "joined by one newline, output first"},
      {"<DecodeFinished>   0   0        0\n", "", "<DecodeFinished>   0   0        0\n", {},
       "no decodes still completes a cycle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakePrograms fake;
    if (!c.out.empty()) fake.set("jt9.out", c.out);
    if (!c.err.empty()) fake.set("jt9.err", c.err);
    std::atomic<int> reads{0};
    auto service = fake.service([&]() -> std::optional<long long> {
      ++reads;
      return 14074000;
    });
    service->start();
    feed_cycle(*service, CYCLE_START);
    ASSERT_TRUE(service->wait_idle(10));

    EXPECT_EQ(test_support::read_file(service->cycle_root() / STAMP / "decoder.txt"), c.decoder_txt);
    Json snap = service->snapshot(50);
    ASSERT_EQ(snap["decodes"].size(), c.hz.size());
    for (size_t i = 0; i < c.hz.size(); ++i) {
      // Newest first: the last line of the output is the first record.
      const Json& record = snap["decodes"][c.hz.size() - 1 - i];
      EXPECT_EQ(record["audio_hz"], c.hz[i]);
      EXPECT_EQ(record["sequence"], static_cast<long long>(i + 1));
      EXPECT_EQ(record["cycle_utc"], CYCLE_UTC);
      EXPECT_EQ(record["dial_frequency_hz"], 14074000);
    }
    EXPECT_EQ(reads.load(), 1) << "the dial frequency is read once per cycle";
    EXPECT_EQ(snap["status"]["state"], "collecting");
    EXPECT_EQ(snap["status"]["cycles_completed"], 1);
    EXPECT_EQ(snap["status"]["last_message_count"], static_cast<long long>(c.hz.size()));
    EXPECT_EQ(snap["status"]["total_messages"], static_cast<long long>(c.hz.size()));
  }
}

TEST(DecoderPrograms, RecordsOfOneCycleShareTheirStampsAndNumberOnAcrossCycles) {
  FakePrograms fake;
  fake.set("jt9.out", "120015 -5 0.1 500 ~ CQ W1AW FN31\n120015 -7 0.3 700 ~ K1ABC W1AW R-07\n");
  auto service = fake.service();
  service->start();
  const double before = now_seconds();
  feed_cycle(*service, CYCLE_START);
  ASSERT_TRUE(service->wait_idle(10));
  feed_cycle(*service, CYCLE_START + 15);
  ASSERT_TRUE(service->wait_idle(10));

  Json snap = service->snapshot(50);
  ASSERT_EQ(snap["decodes"].size(), 4u);
  const Json& newest = snap["decodes"][0];
  const Json& sibling = snap["decodes"][1];
  EXPECT_EQ(newest["sequence"], 4);
  EXPECT_EQ(sibling["sequence"], 3);
  EXPECT_EQ(newest["cycle_utc"], "2024-06-01T12:00:30+00:00");
  EXPECT_EQ(newest["decoded_at"], sibling["decoded_at"]);
  EXPECT_EQ(newest["decoded_at_utc"], sibling["decoded_at_utc"]);
  EXPECT_EQ(newest["decoded_at_utc"], utc_iso(newest["decoded_at"].get<double>()));
  EXPECT_GE(newest["decoded_at"].get<double>(), before);
  EXPECT_TRUE(newest["dial_frequency_hz"].is_null()) << "no frequency provider answers none";
  EXPECT_EQ(snap["status"]["last_decode_utc"], newest["decoded_at_utc"]);
  EXPECT_EQ(snap["status"]["total_messages"], 4);
  EXPECT_EQ(snap["status"]["last_message_count"], 2);
}

// Listeners hear each stored cycle with the records as the history holds them, and each change
// of state once, in order: decoding while the programs run, collecting after; a failed cycle
// stores nothing and reports the error state.
TEST(DecoderListeners, HearStoredCyclesAndStateChanges) {
  FakePrograms fake;
  fake.set("jt9.out", "120015 -5 0.1 500 ~ CQ W1AW FN31\n120015 -7 0.3 700 ~ K1ABC W1AW R-07\n");
  auto service = fake.service();
  std::mutex mutex;
  std::vector<std::vector<DecodeRecord>> cycles;
  std::vector<std::string> states;
  service->add_listener({.cycle_stored =
                             [&](const std::vector<DecodeRecord>& records) {
                               std::lock_guard<std::mutex> lock(mutex);
                               cycles.push_back(records);
                             },
                         .state_changed =
                             [&](DecoderState state) {
                               std::lock_guard<std::mutex> lock(mutex);
                               states.emplace_back(to_text(state));
                             }});
  service->start();
  feed_cycle(*service, CYCLE_START);
  ASSERT_TRUE(service->wait_idle(10));
  fake.set("jt9.rc", "2");
  feed_cycle(*service, CYCLE_START + 15);
  ASSERT_TRUE(service->wait_idle(10));
  service->stop();

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(cycles.size(), 1u) << "the failed cycle stores nothing";
  ASSERT_EQ(cycles[0].size(), 2u);
  const Json history = service->snapshot(50)["decodes"];
  EXPECT_EQ(cycles[0][0].sequence, 1);
  EXPECT_EQ(cycles[0][1].message, "K1ABC W1AW R-07");
  EXPECT_EQ(cycles[0][1].decoded_at_utc, history[0]["decoded_at_utc"]);
  EXPECT_EQ(states, (std::vector<std::string>{"synchronizing", "collecting", "decoding", "collecting", "decoding",
                                              "error", "stopped"}));
}

// After one good cycle (one record), the programs are broken and a second cycle fails: the
// error is reported and the history and counters stay as they were.
TEST(DecoderFailures, FailedCycleReportsItsTextAndLeavesHistoryAlone) {
  struct Case {
    std::function<void(FakePrograms&, Ft8DecoderService&)> breakage;
    std::function<std::string(const FakePrograms&, const Ft8DecoderService&)> expected;
    const char* why;
  } cases[] = {
      {[](FakePrograms& f, Ft8DecoderService&) {
         f.set("sox.rc", "2");
         f.set("sox.err", "  sox FAIL formats: can't open input file\n\n");
       },
       [](const FakePrograms&, const Ft8DecoderService&) {
         return std::string("SoX conversion failed: sox FAIL formats: can't open input file");
       },
       "sox exits non-zero: its trimmed standard error"},
      {[](FakePrograms& f, Ft8DecoderService&) {
         f.set("jt9.rc", "3");
         f.set("jt9.out", "\n" + std::string(600, 'x') + "END  \n");
       },
       [](const FakePrograms&, const Ft8DecoderService&) {
         return "jt9 returned status 3: " + std::string(497, 'x') + "END";
       },
       "jt9 exits non-zero: the last 500 characters of its trimmed output"},
      {[](FakePrograms& f, Ft8DecoderService&) {
         f.set("jt9.rc", "1");
         f.clear("jt9.out");
       },
       [](const FakePrograms&, const Ft8DecoderService&) { return std::string("jt9 returned status 1: "); },
       "jt9 exits non-zero without output"},
      {[](FakePrograms& f, Ft8DecoderService&) { fs::remove(f.sox()); },
       [](const FakePrograms& f, const Ft8DecoderService&) {
         return f.sox().string() + ": No such file or directory";
       },
       "sox missing: the operating system's text"},
      {[](FakePrograms& f, Ft8DecoderService&) { fs::remove(f.jt9()); },
       [](const FakePrograms& f, const Ft8DecoderService&) {
         return f.jt9().string() + ": No such file or directory";
       },
       "jt9 missing: the operating system's text"},
      {[](FakePrograms&, Ft8DecoderService& s) {
         const std::string stamp = "240601_120030";
         fs::create_directories(s.cycle_root() / stamp / (stamp + "-48k.raw"));
       },
       [](const FakePrograms&, const Ft8DecoderService& s) {
         const std::string stamp = "240601_120030";
         return "Cannot write " + (s.cycle_root() / stamp / (stamp + "-48k.raw")).string() + ": Is a directory";
       },
       "the raw file cannot be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakePrograms fake;
    fake.set("jt9.out", "120015 -5 0.1 500 ~ CQ W1AW FN31\n");
    auto service = fake.service();
    service->start();
    feed_cycle(*service, CYCLE_START);
    ASSERT_TRUE(service->wait_idle(10));
    const Json good = service->snapshot(50);
    ASSERT_EQ(good["status"]["cycles_completed"], 1);

    c.breakage(fake, *service);
    feed_cycle(*service, CYCLE_START + 15);
    ASSERT_TRUE(service->wait_idle(10));
    const Json after = service->snapshot(50);
    EXPECT_EQ(after["status"]["state"], "error");
    EXPECT_EQ(after["status"]["last_error"], c.expected(fake, *service));
    for (const char* key : {"cycles_completed", "last_message_count", "total_messages", "last_decode_utc"}) {
      EXPECT_EQ(after["status"][key], good["status"][key]) << key;
    }
    EXPECT_EQ(after["decodes"], good["decodes"]);
  }
}

TEST(DecoderFailures, OutputFileIsWrittenBeforeTheExitStatusIsJudged) {
  FakePrograms fake;
  fake.set("jt9.out", "partial line\n");
  fake.set("jt9.rc", "7");
  auto service = fake.service();
  service->start();
  feed_cycle(*service, CYCLE_START);
  ASSERT_TRUE(service->wait_idle(10));
  EXPECT_EQ(test_support::read_file(service->cycle_root() / STAMP / "decoder.txt"), "partial line\n");
  EXPECT_EQ(status_of(*service)["last_error"], "jt9 returned status 7: partial line");
}

// A program that hangs is killed at its time limit and the worker takes the next cycle. Both
// programs, and jt9 under a limit set for a slow computer, are exercised at once, each in its
// own service, to keep the wall time at 20 s.
TEST(DecoderFailures, HangingProgramsAreKilledAtTheirLimitsAndTheWorkerGoesOn) {
  struct Hang {
    FakePrograms fake;
    std::unique_ptr<Ft8DecoderService> service;
    std::string program;
    double limit;
  };
  Hang sox_hang, jt9_hang, jt9_set_hang;
  const auto all = {&jt9_set_hang, &sox_hang, &jt9_hang};  // shortest limit first
  for (auto* h : all) {
    const bool is_sox = h == &sox_hang;
    const std::string name = is_sox ? "sox" : "jt9";
    // Hangs on its first run only (the switch file is removed before it sleeps).
    const fs::path real = is_sox ? h->fake.sox() : h->fake.jt9();
    fs::rename(real, h->fake.dir() / "bin" / (name + ".real"));
    test_support::write_script(h->fake.dir() / "bin", name,
                          "D='" + h->fake.dir().string() + "'\n"
                          "if [ -f \"$D/hang\" ]; then rm \"$D/hang\"; exec sleep 120; fi\n"
                          "exec \"$D/bin/" + name + ".real\" \"$@\"\n");
    h->fake.set("hang", "");
    h->fake.set("jt9.out", "120030 -5 0.1 500 ~ CQ W1AW FN31\n");
    h->service = h->fake.service();
    h->program = real.string();
    h->limit = is_sox ? 10.0 : 20.0;
    if (h == &jt9_set_hang) {
      h->limit = 3.0;
      h->service->set_jt9_time_limit(h->limit);
    }
    h->service->start();
  }
  const auto began = Clock::now();
  for (auto* h : all) feed_cycle(*h->service, CYCLE_START);
  for (auto* h : all) {
    SCOPED_TRACE(h->program);
    ASSERT_TRUE(wait_until([&] { return status_of(*h->service)["state"] == "error"; }, h->limit + 10));
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_GE(elapsed, h->limit);
    EXPECT_LT(elapsed, h->limit + 5);
    std::ostringstream limit_text;
    limit_text << h->limit;
    EXPECT_EQ(status_of(*h->service)["last_error"],
              "Command '" + h->program + "' timed out after " + limit_text.str() + " seconds");
  }
  for (auto* h : all) {
    SCOPED_TRACE(h->program);
    feed_cycle(*h->service, CYCLE_START + 15);
    ASSERT_TRUE(h->service->wait_idle(15));
    Json status = status_of(*h->service);
    EXPECT_EQ(status["state"], "collecting");
    EXPECT_EQ(status["cycles_completed"], 1);
    EXPECT_EQ(status["total_messages"], 1);
  }
}

TEST(DecoderQueue, FullQueueDropsTheOldestWaitingCycle) {
  FakePrograms fake;
  fake.set("jt9.out", "120000 -5 0.1 500 ~ CQ W1AW FN31\n");
  fake.set("sox.gate", "");
  auto service = fake.service();
  service->start();
  // Cycle 0 is taken up and held at the gate; 1 and 2 wait; 3 displaces 1. Each cycle gets
  // 175 frames, so the first frame of the next one closes it and cycle 4 stays open.
  feed_frames(*service, static_cast<double>(CYCLE_START), FULL_CYCLE_FRAMES - 1);
  feed_frames(*service, static_cast<double>(CYCLE_START + 15), FULL_CYCLE_FRAMES - 1);
  ASSERT_TRUE(wait_until([&] { return status_of(*service)["state"] == "decoding"; }, 5));
  for (int k = 2; k <= 4; ++k) {
    feed_frames(*service, static_cast<double>(CYCLE_START + 15 * k), FULL_CYCLE_FRAMES - 1);
  }
  Json status = status_of(*service);
  EXPECT_EQ(status["cycles_dropped"], 1);
  EXPECT_EQ(status["state"], "decoding");
  EXPECT_EQ(status["last_cycle_utc"], CYCLE_UTC);
  EXPECT_TRUE(service->snapshot(1)["latest_cycle"].empty()) << "the cycle being decoded has no records yet";

  fake.clear("sox.gate");
  ASSERT_TRUE(service->wait_idle(15));
  Json snap = service->snapshot(50);
  std::vector<std::string> cycles;
  for (const auto& record : snap["decodes"]) cycles.push_back(record["cycle_utc"]);
  EXPECT_EQ(cycles, (std::vector<std::string>{"2024-06-01T12:01:00+00:00", "2024-06-01T12:00:45+00:00",
                                              "2024-06-01T12:00:15+00:00"}));
  EXPECT_EQ(snap["status"]["cycles_dropped"], 1);
  EXPECT_EQ(snap["status"]["cycles_completed"], 3);
  EXPECT_EQ(lines_of(fake.get("sox.calls")).size(), 3u);
}

TEST(DecoderQueue, FeedNeverWaitsForADecode) {
  FakePrograms fake;
  fake.set("sox.gate", "");
  auto service = fake.service();
  service->start();
  const auto began = Clock::now();
  for (int k = 0; k < 6; ++k) {
    feed_frames(*service, static_cast<double>(CYCLE_START + 15 * k), FULL_CYCLE_FRAMES - 1);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  // Six cycles of audio while the decoder is held: the capture side kept going.
  EXPECT_LT(elapsed, 2.0);
  fake.clear("sox.gate");
  ASSERT_TRUE(service->wait_idle(15));
  // Five cycles were finished; each was either decoded or dropped, at most three decoded.
  Json status = status_of(*service);
  EXPECT_EQ(status["cycles_completed"].get<int>() + status["cycles_dropped"].get<int>(), 5);
  EXPECT_GE(status["cycles_dropped"].get<int>(), 2);
}

TEST(DecoderLifecycle, StatesThroughStartFramesDecodesFailuresAndStop) {
  FakePrograms fake;
  fake.set("jt9.out", "120015 -5 0.1 500 ~ CQ W1AW FN31\n");
  auto service = fake.service({}, " w1aw ", "fn31");
  Json initial = status_of(*service);
  EXPECT_EQ(initial.dump(),
            R"({"running":false,"state":"stopped","capture_connected":false,"last_cycle_utc":null,)"
            R"("last_decode_utc":null,"last_message_count":0,"total_messages":0,"cycles_completed":0,)"
            R"("cycles_skipped":0,"cycles_dropped":0,"last_error":null,"station_call":"W1AW",)"
            R"("station_grid":"FN31","transmit_locked":true})");
  EXPECT_FALSE(fs::exists(fake.data_dir())) << "construction touches nothing on disk";

  service->mark_capture_disconnected("USB codec gone");
  service->start();
  Json started = status_of(*service);
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["state"], "synchronizing");
  EXPECT_TRUE(started["last_error"].is_null()) << "start clears the last error";

  feed_frames(*service, static_cast<double>(CYCLE_START), 3);
  EXPECT_EQ(status_of(*service)["state"], "collecting");
  EXPECT_EQ(status_of(*service)["capture_connected"], true);

  service->mark_capture_disconnected("arecord: audio open error");
  service->mark_capture_disconnected("");
  Json lost = status_of(*service);
  EXPECT_EQ(lost["state"], "audio_disconnected");
  EXPECT_EQ(lost["capture_connected"], false);
  EXPECT_EQ(lost["last_error"], "arecord: audio open error") << "an empty text keeps the last error";
  service->mark_capture_disconnected("Reconnecting to radio USB audio");
  EXPECT_EQ(status_of(*service)["last_error"], "Reconnecting to radio USB audio");

  // Up to 14.93 s: the cycle stays open until the next one's first frame.
  feed_frames(*service, static_cast<double>(CYCLE_START), FULL_CYCLE_FRAMES - 4, RATE, FRAME_BYTES, 3);
  Json resumed = status_of(*service);
  EXPECT_EQ(resumed["state"], "audio_disconnected") << "frames alone do not move the state on";
  EXPECT_EQ(resumed["capture_connected"], true);

  // A capture failure reported during a decode is overwritten when the decode succeeds.
  fake.set("sox.gate", "");
  feed_frames(*service, static_cast<double>(CYCLE_START + 15), 1);
  ASSERT_TRUE(wait_until([&] { return status_of(*service)["state"] == "decoding"; }, 5));
  EXPECT_TRUE(status_of(*service)["last_error"].is_null()) << "taking up a cycle clears the last error";
  service->mark_capture_disconnected("Reconnecting to radio USB audio");
  fake.clear("sox.gate");
  ASSERT_TRUE(service->wait_idle(10));
  Json decoded = status_of(*service);
  EXPECT_EQ(decoded["state"], "collecting");
  EXPECT_TRUE(decoded["last_error"].is_null());
  EXPECT_EQ(decoded["capture_connected"], false);

  fake.set("jt9.rc", "1");
  feed_frames(*service, static_cast<double>(CYCLE_START + 15), FULL_CYCLE_FRAMES - 1, RATE, FRAME_BYTES, 1);
  feed_frames(*service, static_cast<double>(CYCLE_START + 30), 1);
  ASSERT_TRUE(service->wait_idle(10));
  EXPECT_EQ(status_of(*service)["state"], "error");
  EXPECT_EQ(status_of(*service)["last_cycle_utc"], "2024-06-01T12:00:30+00:00");
  EXPECT_TRUE(service->snapshot(50)["latest_cycle"].empty()) << "stays empty after a failed cycle";

  service->stop();
  Json stopped = status_of(*service);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["capture_connected"], false);
  EXPECT_EQ(stopped["last_error"], "jt9 returned status 1: 120015 -5 0.1 500 ~ CQ W1AW FN31");

  // After stop, frames are ignored.
  fake.clear("jt9.rc");
  feed_frames(*service, static_cast<double>(CYCLE_START + 45), FULL_CYCLE_FRAMES);
  feed_frames(*service, static_cast<double>(CYCLE_START + 60), 1);
  EXPECT_TRUE(service->wait_idle(1));
  EXPECT_EQ(status_of(*service)["capture_connected"], false);
  EXPECT_EQ(status_of(*service)["cycles_skipped"], 0);
}

TEST(DecoderLifecycle, StopGivesUpAfterFiveSecondsAndTheRunningDecodeStillStoresItsRecords) {
  FakePrograms fake;
  fake.set("jt9.out", "120015 -5 0.1 500 ~ CQ W1AW FN31\n");
  fake.set("sox.gate", "");
  auto service = fake.service();
  service->start();
  feed_cycle(*service, CYCLE_START);
  ASSERT_TRUE(wait_until([&] { return status_of(*service)["state"] == "decoding"; }, 5));

  const auto began = Clock::now();
  service->stop();
  const double waited = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 6.5);
  EXPECT_EQ(status_of(*service)["state"], "stopped");

  fake.clear("sox.gate");
  ASSERT_TRUE(service->wait_idle(10));
  Json snap = service->snapshot(50);
  EXPECT_EQ(snap["status"]["state"], "collecting");
  EXPECT_EQ(snap["status"]["running"], false);
  EXPECT_EQ(snap["status"]["capture_connected"], false);
  EXPECT_EQ(snap["decodes"].size(), 1u);

  // The worker has ended now; a new start runs a fresh one.
  ASSERT_TRUE(wait_until(
      [&] {
        service->start();
        return status_of(*service)["running"] == true;
      },
      5));
  feed_cycle(*service, CYCLE_START + 15);
  ASSERT_TRUE(service->wait_idle(10));
  EXPECT_EQ(status_of(*service)["cycles_completed"], 2);
}

// Threads of this process named `name` (from /proc/self/task/*/comm).
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (test_support::read_file(task.path() / "comm") == name + "\n") ++count;
  }
  return count;
}

TEST(DecoderLifecycle, OneNamedWorkerWhileRunning) {
  FakePrograms fake;
  auto service = fake.service();
  EXPECT_EQ(threads_named("ft8-decoder"), 0);
  service->start();
  service->start();
  EXPECT_TRUE(wait_until([] { return threads_named("ft8-decoder") > 0; }, 2));
  EXPECT_EQ(threads_named("ft8-decoder"), 1) << "a second start leaves the running worker alone";
  service->stop();
  EXPECT_EQ(threads_named("ft8-decoder"), 0);
  service->start();
  EXPECT_TRUE(wait_until([] { return threads_named("ft8-decoder") == 1; }, 2)) << "started again after stop";
}

TEST(DecoderLifecycle, StartFailsWhenDirectoriesCannotBeCreated) {
  FakePrograms fake;
  test_support::write_file(fake.data_dir(), "a file where the data directory should be");
  auto service = fake.service();
  EXPECT_THROW(service->start(), std::filesystem::filesystem_error);
  Json status = status_of(*service);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["state"], "stopped");
  service->stop();
}

TEST(DecoderData, CopiedOnceWhenTheInstalledDataHasTheCallList) {
  struct Case {
    bool read_has_list, write_has_list;
    bool copied;
    const char* why;
  } cases[] = {
      {true, false, true, "first start copies the tree"},
      {true, true, false, "already copied"},
      {false, false, false, "installed data without the call list is left alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakePrograms fake;
    test_support::write_file(fake.read_data() / "cty.dat", "country data");
    test_support::write_file(fake.read_data() / "sub" / "nested.txt", "nested");
    if (c.read_has_list) test_support::write_file(fake.read_data() / "ALLCALL7.TXT", "calls");
    const fs::path write = fake.data_dir() / "wsjtx-data";
    test_support::write_file(write / "cty.dat", "old");
    if (c.write_has_list) test_support::write_file(write / "ALLCALL7.TXT", "mine");
    auto service = fake.service();
    service->start();
    EXPECT_TRUE(fs::is_directory(fake.data_dir() / "decoder" / "cycles"));
    EXPECT_EQ(test_support::read_file(write / "cty.dat"), c.copied ? "country data" : "old");
    EXPECT_EQ(fs::exists(write / "sub" / "nested.txt"), c.copied);
    service->stop();
  }
}

TEST(DecoderRetention, EightNewestCycleDirectoriesRemainAfterDecodesAndFailures) {
  struct Case {
    bool failing;
    const char* why;
  } cases[] = {
      {false, "successful decodes"},
      {true, "every cycle fails (jt9 broken): the directories must not pile up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakePrograms fake;
    if (c.failing) fake.set("jt9.rc", "1");
    auto service = fake.service();
    service->start();
    for (int k = 0; k < 10; ++k) {
      feed_cycle(*service, CYCLE_START + 15 * k);
      ASSERT_TRUE(service->wait_idle(10));
    }
    EXPECT_EQ(status_of(*service)["cycles_completed"], c.failing ? 0 : 10);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(service->cycle_root())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"240601_120045", "240601_120100", "240601_120115", "240601_120130",
                                               "240601_120145", "240601_120200", "240601_120215", "240601_120230"}));
  }
}

// Links planted in the data directory are never written through: a cycle's files replace
// links of their names, and a cycle folder that is a link becomes a folder of its own.
TEST(DecoderFiles, PlantedLinksAreNeverWrittenThrough) {
  FakePrograms fake;
  auto service = fake.service();
  service->start();
  const fs::path outside = fake.dir() / "outside";
  fs::create_directories(outside);
  for (const char* name : {"victim.raw", "victim.wav", "victim.txt"}) test_support::write_file(outside / name, "keep");
  const fs::path cycle_dir = service->cycle_root() / STAMP;
  fs::create_directories(cycle_dir);
  fs::create_symlink(outside / "victim.raw", cycle_dir / (STAMP + "-48k.raw"));
  fs::create_symlink(outside / "victim.wav", cycle_dir / (STAMP + ".wav"));
  fs::create_symlink(outside / "victim.txt", cycle_dir / "decoder.txt");
  const std::string audio = feed_cycle(*service, CYCLE_START);
  ASSERT_TRUE(service->wait_idle(10));
  EXPECT_EQ(status_of(*service)["cycles_completed"], 1) << status_of(*service).dump();
  for (const char* name : {"victim.raw", "victim.wav", "victim.txt"}) {
    EXPECT_EQ(test_support::read_file(outside / name), "keep") << name;
  }
  EXPECT_FALSE(fs::is_symlink(cycle_dir / (STAMP + "-48k.raw")));
  EXPECT_EQ(test_support::read_file(cycle_dir / (STAMP + "-48k.raw")), window_of(audio));
  EXPECT_FALSE(fs::is_symlink(cycle_dir / (STAMP + ".wav")));
  EXPECT_FALSE(fs::is_symlink(cycle_dir / "decoder.txt"));

  // The next cycle's folder planted as a link to a folder elsewhere.
  const std::string next = "240601_120030";
  fs::create_directory_symlink(outside, service->cycle_root() / next);
  feed_cycle(*service, CYCLE_START + 15);
  ASSERT_TRUE(service->wait_idle(10));
  EXPECT_EQ(status_of(*service)["cycles_completed"], 2) << status_of(*service).dump();
  EXPECT_FALSE(fs::is_symlink(service->cycle_root() / next));
  EXPECT_TRUE(fs::is_regular_file(service->cycle_root() / next / (next + "-48k.raw")));
  EXPECT_FALSE(fs::exists(outside / (next + "-48k.raw"))) << "nothing was written into the linked folder";
}

TEST(DecoderHistory, KeepsTheNewest200RecordsAndClampsTheSnapshotLimit) {
  FakePrograms fake;
  std::string many;
  for (int i = 0; i < 200; ++i) many += "120015 -5 0.1 " + std::to_string(100 + i) + " ~ CQ W1AW FN31\n";
  fake.set("jt9.out", many);
  auto service = fake.service();
  service->start();
  feed_cycle(*service, CYCLE_START);
  ASSERT_TRUE(service->wait_idle(10));
  fake.set("jt9.out", "120030 -1 0.1 1 ~ CQ K1ABC FN42\n120030 -1 0.1 2 ~ x\n120030 -1 0.1 3 ~ x\n"
                      "120030 -1 0.1 4 ~ x\n120030 -1 0.1 5 ~ x\n");
  feed_cycle(*service, CYCLE_START + 15);
  ASSERT_TRUE(service->wait_idle(10));

  Json all = service->snapshot(200);
  ASSERT_EQ(all["decodes"].size(), 200u);
  EXPECT_EQ(all["decodes"].front()["sequence"], 205);
  EXPECT_EQ(all["decodes"].back()["sequence"], 6);
  EXPECT_EQ(all["latest_cycle"].size(), 5u);
  EXPECT_EQ(all["status"]["total_messages"], 205);

  struct Case {
    int limit;
    size_t count;
    const char* why;
  } cases[] = {
      {0, 1, "zero is raised to one"},
      {-7, 1, "negative is raised to one"},
      {3, 3, "within range"},
      {250, 200, "above the history is lowered to 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json snap = service->snapshot(c.limit);
    EXPECT_EQ(snap["decodes"].size(), c.count);
    EXPECT_EQ(snap["decodes"][0]["sequence"], 205);
    EXPECT_EQ(snap["latest_cycle"].size(), std::min<size_t>(c.count, 5));
    EXPECT_EQ(snap["transmit_locked"], true);
  }
  Json one = service->snapshot(1);
  ASSERT_EQ(one["roster"].size(), 0u) << "the newest record names no station";
  Json two = service->snapshot(5);
  ASSERT_EQ(two["roster"].size(), 1u);
  EXPECT_EQ(two["roster"][0]["call"], "K1ABC");
}

}  // namespace
}  // namespace quillmere
