// Capture through the real child-process path (a stand-in `arecord` first on PATH) and
// through the PortAudio loop (the real library, and a scripted stand-in for what no
// machine here can produce on demand: overflows and read failures).
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <portaudio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/audio_service.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int N = 4096;
constexpr size_t FRAME_BYTES = 2 * N;
const std::string RECONNECTING = "Reconnecting to radio USB audio";

template <class Predicate>
bool wait_until(Predicate predicate, double seconds = 5.0) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

double elapsed_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Threads of this process named like the capture thread.
int capture_threads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == AudioSpectrumService::THREAD_NAME) ++count;
  }
  closedir(tasks);
  return count;
}

// What the capture thread hands to its consumers.
class Recorder {
 public:
  explicit Recorder(bool throw_from_callbacks = false) : throwing_(throw_from_callbacks) {}

  AudioSpectrumService::FrameCallback frames() {
    return [this](const std::string& frame, double captured_at) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        sizes_.push_back(frame.size());
        times_.push_back(captured_at);
      }
      if (throwing_) throw std::runtime_error("consumer failed");
    };
  }
  AudioSpectrumService::DisconnectCallback disconnects() {
    return [this](const std::optional<std::string>& message) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        messages_.push_back(message.value_or("<null>"));
        message_times_.push_back(Clock::now());
      }
      if (throwing_) throw std::runtime_error("consumer failed");
    };
  }
  size_t frame_count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sizes_.size();
  }
  std::vector<size_t> sizes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sizes_;
  }
  std::vector<double> times() {
    std::lock_guard<std::mutex> guard(mutex_);
    return times_;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
  }
  std::vector<Clock::time_point> message_times() {
    std::lock_guard<std::mutex> guard(mutex_);
    return message_times_;
  }

 private:
  bool throwing_;
  std::mutex mutex_;
  std::vector<size_t> sizes_;
  std::vector<double> times_;
  std::vector<std::string> messages_;
  std::vector<Clock::time_point> message_times_;
};

// Messages alternate between `failure` and the reconnection notice, starting with the failure.
void expect_alternating(const std::vector<std::string>& messages, const std::string& failure) {
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i], i % 2 == 0 ? failure : RECONNECTING) << "message " << i;
  }
}

// Starts `service`, lets it fail three times, and checks the cycle: the failure text, then
// one second later the reconnection notice and the next attempt, without spinning.
void expect_retry_cycle(AudioSpectrumService& service, Recorder& recorder, const std::string& failure) {
  const double cpu_before = process_cpu_seconds();
  const auto begin = Clock::now();
  service.start();
  ASSERT_TRUE(wait_until([&] { return recorder.messages().size() >= 5; }, 8.0));
  const double wall = elapsed_since(begin);
  const double cpu_used = process_cpu_seconds() - cpu_before;
  const auto stopping = Clock::now();
  service.stop();
  EXPECT_LT(elapsed_since(stopping), 1.0);

  const auto messages = recorder.messages();
  const auto times = recorder.message_times();
  expect_alternating(messages, failure);
  for (size_t i = 2; i < 5; i += 2) {
    const double gap = std::chrono::duration<double>(times[i] - times[i - 2]).count();
    EXPECT_GE(gap, 0.95) << "attempts " << i / 2 - 1 << " and " << i / 2 << " come a second apart";
    EXPECT_LT(gap, 1.5);
  }
  EXPECT_LT(cpu_used, 0.25 * wall) << "the retry loop must sleep between attempts";
  EXPECT_EQ(to_json(service.snapshot())["connected"], false);
}

class ArecordCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    const fs::path tool = fs::path(QUILLMERE_BUILD_DIR) / "test-tools" / "fake_arecord";
    ASSERT_TRUE(fs::exists(tool)) << tool;
    fs::create_symlink(tool, bin_ / "arecord");
    const char* path = std::getenv("PATH");
    set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    set("FAKE_ARECORD_LOG", log_.string());
  }

  // Environment for the fake (and PATH); restored when the test ends, after the service.
  void set(const std::string& key, const std::string& value) { env_.push_back(std::make_unique<ScopedEnv>(key, value)); }

  // One entry per start of the fake: its pid, then its arguments (argv[0] first).
  std::vector<std::vector<std::string>> launches() {
    std::vector<std::vector<std::string>> result;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::stringstream parts(line);
      std::string field;
      while (std::getline(parts, field, '\t')) fields.push_back(field);
      result.push_back(fields);
    }
    return result;
  }

  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path log_ = dir_ / "arecord.log";
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ArecordCapture, LaunchesArecordWithTheExactArguments) {
  Recorder recorder;
  AudioSpectrumService service("plughw:CARD=TEST,DEV=0", 48000, N, recorder.frames(), recorder.disconnects());
  const double started = now_seconds();
  service.start();
  ASSERT_TRUE(wait_until([&] { return to_json(service.snapshot())["sequence"] == 1; }));
  const auto runs = launches();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 1, runs[0].end()),
            (std::vector<std::string>{"arecord", "-q", "-D", "plughw:CARD=TEST,DEV=0", "-t", "raw", "-f", "S16_LE", "-r",
                                      "48000", "-c", "1"}));

  const Json state = to_json(service.snapshot());
  EXPECT_EQ(state["connected"], true);
  EXPECT_TRUE(state["error"].is_null());
  // Every frame reached the consumer whole, stamped with the wall clock as it arrived.
  const auto times = recorder.times();
  ASSERT_GE(times.size(), 2u);
  for (size_t size : recorder.sizes()) EXPECT_EQ(size, FRAME_BYTES);
  EXPECT_GE(times.front(), started);
  EXPECT_LE(times.back(), now_seconds());
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << "each frame is stamped as it arrives";
  EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(ArecordCapture, LevelsAndToneBinOfTheLiveStream) {
  struct Case {
    const char* frequency;
    const char* amplitude;
    double peak;
    double rms;
    int bin;
    bool unique;  // a full-scale tone saturates its neighbours too
    const char* why;
  } cases[] = {
      {"1500", "32768", 0.0, -3.0, 105, false, "full-scale sine"},
      {"1000", "328", -40.0, -43.0, 67, true, "-40 dBFS tone at 1000 Hz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    set("FAKE_ARECORD_FREQUENCY", c.frequency);
    set("FAKE_ARECORD_AMPLITUDE", c.amplitude);
    AudioSpectrumService service("plughw:CARD=TEST,DEV=0");
    service.start();
    ASSERT_TRUE(wait_until([&] { return to_json(service.snapshot())["sequence"] == 1; }));
    service.stop();
    const Json state = to_json(service.snapshot());
    EXPECT_EQ(state["peak_dbfs"].get<double>(), c.peak);
    EXPECT_EQ(state["rms_dbfs"].get<double>(), c.rms);
    const auto bins = state["bins"].get<std::vector<int>>();
    ASSERT_EQ(bins.size(), 256u);
    const int loudest = static_cast<int>(std::max_element(bins.begin(), bins.end()) - bins.begin());
    EXPECT_EQ(bins[c.bin], bins[loudest]);
    if (c.unique) {
      EXPECT_EQ(loudest, c.bin);
    }
    EXPECT_EQ(bins[20], 0);
    EXPECT_EQ(bins[220], 0);
  }
}

TEST_F(ArecordCapture, FrameCounterSpansReconnectionsAndShortFramesAreDropped) {
  // Each start of the fake gives one frame and 100 stray bytes, then ends. Counting across
  // reconnections, the second start's frame is the second frame and is analysed.
  set("FAKE_ARECORD_FRAMES", "1");
  set("FAKE_ARECORD_TAIL_BYTES", "100");
  Recorder recorder;
  AudioSpectrumService service("plughw:CARD=TEST,DEV=0", 48000, N, recorder.frames(), recorder.disconnects());
  const std::string untouched = to_json(service.snapshot()).dump();
  service.start();

  // The first frame reached the consumer; the record is untouched.
  ASSERT_TRUE(wait_until([&] { return recorder.frame_count() == 1; }));
  EXPECT_EQ(to_json(service.snapshot()).dump(), untouched);

  // The stream's end carries no text of its own: one second later, the reconnection notice.
  ASSERT_TRUE(wait_until([&] { return !recorder.messages().empty(); }));
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{RECONNECTING});
  EXPECT_EQ(to_json(service.snapshot())["connected"], false);
  EXPECT_EQ(to_json(service.snapshot())["error"], RECONNECTING);

  ASSERT_TRUE(wait_until([&] { return to_json(service.snapshot())["sequence"] == 1; }));
  const Json analysed = to_json(service.snapshot());
  EXPECT_EQ(analysed["connected"], true);
  EXPECT_TRUE(analysed["error"].is_null());
  EXPECT_EQ(launches().size(), 2u);

  // After the next end of stream the record is disconnected but keeps the last spectrum.
  ASSERT_TRUE(wait_until([&] { return recorder.messages().size() == 2; }));
  const Json failed = to_json(service.snapshot());
  EXPECT_EQ(failed["connected"], false);
  EXPECT_EQ(failed["bins"], analysed["bins"]);
  EXPECT_EQ(failed["peak_dbfs"], analysed["peak_dbfs"]);
  EXPECT_EQ(failed["sequence"], 1);
  EXPECT_GT(failed["updated_at"].get<double>(), analysed["updated_at"].get<double>());
  service.stop();

  for (size_t size : recorder.sizes()) EXPECT_EQ(size, FRAME_BYTES);
}

TEST_F(ArecordCapture, MissingArecordReportsTheSystemTextAndRetriesOnceASecond) {
  fs::create_directories(dir_ / "empty");
  set("PATH", (dir_ / "empty").string());
  Recorder recorder(/*throw_from_callbacks=*/true);  // a failing consumer changes nothing
  AudioSpectrumService service("plughw:CARD=TEST,DEV=0", 48000, N, recorder.frames(), recorder.disconnects());
  expect_retry_cycle(service, recorder, "arecord: No such file or directory");
  EXPECT_EQ(to_json(service.snapshot())["error"], recorder.messages().back());
}

TEST_F(ArecordCapture, ArecordThatExitsAtOnceIsRelaunchedEachSecond) {
  set("FAKE_ARECORD_MODE", "exit");
  Recorder recorder;
  AudioSpectrumService service("plughw:CARD=GONE,DEV=0", 48000, N, recorder.frames(), recorder.disconnects());
  service.start();
  ASSERT_TRUE(wait_until([&] { return launches().size() >= 3; }, 4.0));
  service.stop();
  const auto messages = recorder.messages();
  EXPECT_EQ(messages, std::vector<std::string>(messages.size(), RECONNECTING));
  EXPECT_GE(messages.size(), 2u);
  const size_t runs = launches().size();
  EXPECT_TRUE(runs == messages.size() || runs == messages.size() + 1) << runs << " starts, " << messages.size();
  EXPECT_EQ(recorder.frame_count(), 0u);
}

TEST_F(ArecordCapture, StopEndsAChildThatIgnoresTerminate) {
  set("FAKE_ARECORD_MODE", "hang");
  set("FAKE_ARECORD_IGNORE_TERM", "1");
  Recorder recorder;
  AudioSpectrumService service("plughw:CARD=TEST,DEV=0", 48000, N, recorder.frames(), recorder.disconnects());
  service.start();
  ASSERT_TRUE(wait_until([&] { return launches().size() == 1; }));
  const pid_t child = static_cast<pid_t>(std::stol(launches()[0][0]));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it install its handler

  const auto begin = Clock::now();
  service.stop();
  const double took = elapsed_since(begin);
  EXPECT_LT(took, 3.3);
  EXPECT_GE(took, 1.5);  // terminate was ignored: the kill came after the 2-second grace
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the child was killed and reaped";
  EXPECT_EQ(capture_threads(), 0);
  EXPECT_TRUE(recorder.messages().empty()) << "stopping is no failure";
  EXPECT_EQ(to_json(service.snapshot())["error"], "Audio capture has not started");
}

TEST_F(ArecordCapture, StopIsPromptAndKeepsTheRecord) {
  Recorder recorder;
  AudioSpectrumService service("plughw:CARD=TEST,DEV=0", 48000, N, recorder.frames(), recorder.disconnects());
  service.start();
  ASSERT_TRUE(wait_until([&] { return to_json(service.snapshot())["sequence"] == 1; }));
  const pid_t child = static_cast<pid_t>(std::stol(launches()[0][0]));
  const auto begin = Clock::now();
  service.stop();
  EXPECT_LT(elapsed_since(begin), 1.0);
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(capture_threads(), 0);
  const Json after = to_json(service.snapshot());
  EXPECT_EQ(after["connected"], true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(to_json(service.snapshot()), after) << "no reconnection after stop";
  EXPECT_TRUE(recorder.messages().empty());
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(ArecordCapture, ThrowingFrameConsumerDoesNotStopAnalysis) {
  Recorder recorder(/*throw_from_callbacks=*/true);
  AudioSpectrumService service("plughw:CARD=TEST,DEV=0", 48000, N, recorder.frames(), recorder.disconnects());
  service.start();
  ASSERT_TRUE(wait_until([&] { return to_json(service.snapshot())["sequence"] == 2; }));
  service.stop();
  EXPECT_GE(recorder.frame_count(), 4u);
  EXPECT_EQ(to_json(service.snapshot())["connected"], true);
  EXPECT_TRUE(to_json(service.snapshot())["error"].is_null());
  EXPECT_TRUE(recorder.messages().empty());
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(ArecordCapture, StartTwiceRunsOneThreadAndRestartContinuesTheSequence) {
  AudioSpectrumService service("plughw:CARD=TEST,DEV=0");
  service.start();
  service.start();
  ASSERT_TRUE(wait_until([&] { return to_json(service.snapshot())["sequence"] == 1; }));
  EXPECT_EQ(capture_threads(), 1);
  EXPECT_EQ(launches().size(), 1u);
  service.stop();
  EXPECT_EQ(capture_threads(), 0);
  const int stopped_at = to_json(service.snapshot())["sequence"];

  service.start();
  ASSERT_TRUE(wait_until([&] { return to_json(service.snapshot())["sequence"].get<int>() > stopped_at; }));
  EXPECT_EQ(capture_threads(), 1);
  EXPECT_EQ(launches().size(), 2u);
}

// ---- PortAudio back end ---------------------------------------------------------------

// A scripted capture library: reads hand out queued blocks; with nothing queued a read
// waits briefly and answers an empty block (discarded by the capture loop).
class ScriptedInput : public AudioInputApi {
 public:
  struct Block {
    std::string bytes;
    bool overflow = false;
    std::string failure;  // thrown by the read when not empty
  };

  void push(Block block) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      blocks_.push_back(std::move(block));
    }
    cv_.notify_all();
  }

  void acquire() override {
    if (!acquire_failure.empty()) throw std::runtime_error(acquire_failure);
    std::lock_guard<std::mutex> guard(mutex_);
    ++acquired;
  }
  void release() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++released;
  }
  std::unique_ptr<AudioInputStream> open(const AudioDeviceChoice& device, int sample_rate, int frames) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++opened;
    last_choice = device;
    last_rate = sample_rate;
    last_frames = frames;
    return std::make_unique<Stream>(*this);
  }

  int count(const int& field) {
    std::lock_guard<std::mutex> guard(mutex_);
    return field;
  }

  std::string acquire_failure;
  int acquired = 0, released = 0, opened = 0, closed = 0;  // guarded by mutex_
  AudioDeviceChoice last_choice;
  int last_rate = 0, last_frames = 0;

 private:
  class Stream : public AudioInputStream {
   public:
    explicit Stream(ScriptedInput& owner) : owner_(owner) {}
    ~Stream() override {
      std::lock_guard<std::mutex> guard(owner_.mutex_);
      ++owner_.closed;
    }
    bool read(std::string& buffer, int) override {
      std::unique_lock<std::mutex> guard(owner_.mutex_);
      owner_.cv_.wait_for(guard, std::chrono::milliseconds(30), [&] { return !owner_.blocks_.empty(); });
      if (owner_.blocks_.empty()) {
        buffer.clear();
        return false;
      }
      Block block = std::move(owner_.blocks_.front());
      owner_.blocks_.pop_front();
      if (!block.failure.empty()) throw std::runtime_error(block.failure);
      buffer = block.bytes;
      return block.overflow;
    }

   private:
    ScriptedInput& owner_;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Block> blocks_;
};

std::string silent_frame() { return std::string(FRAME_BYTES, '\0'); }

TEST(PortAudioCapture, OverflowIsNotedUntilTheNextAnalysedFrame) {
  auto input = std::make_shared<ScriptedInput>();
  Recorder recorder;
  AudioSpectrumService service("default", 48000, N, recorder.frames(), recorder.disconnects(), input);
  input->push({std::string(100, '\0')});  // a short block: discarded, not counted
  input->push({silent_frame()});
  input->push({silent_frame()});          // second frame: analysed
  input->push({silent_frame(), true});    // third frame, after an overflow
  service.start();
  ASSERT_TRUE(wait_until([&] { return recorder.frame_count() == 3; }));
  ASSERT_TRUE(wait_until([&] { return to_json(service.snapshot())["error"] == AudioSpectrumService::OVERFLOW_TEXT; }));
  Json state = to_json(service.snapshot());
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["sequence"], 1);

  input->push({silent_frame()});  // fourth frame: analysed, clears the note
  ASSERT_TRUE(wait_until([&] { return to_json(service.snapshot())["sequence"] == 2; }));
  EXPECT_TRUE(to_json(service.snapshot())["error"].is_null());
  service.stop();

  EXPECT_TRUE(recorder.messages().empty()) << "an overflow is no disconnection";
  EXPECT_EQ(input->count(input->opened), 1);
  EXPECT_EQ(input->last_choice.kind, AudioDeviceChoice::Kind::Default);
  EXPECT_EQ(input->last_rate, 48000);
  EXPECT_EQ(input->last_frames, N);
  EXPECT_EQ(input->count(input->closed), 1);
  EXPECT_EQ(input->count(input->released), 1);
}

TEST(PortAudioCapture, ReadFailureClosesTheStreamAndReopensAfterASecond) {
  auto input = std::make_shared<ScriptedInput>();
  Recorder recorder;
  AudioSpectrumService service("sd:3", 48000, N, recorder.frames(), recorder.disconnects(), input);
  input->push({silent_frame()});
  input->push({"", false, "Device unavailable"});
  service.start();
  ASSERT_TRUE(wait_until([&] { return recorder.messages().size() == 2; }, 3.0));
  EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"Device unavailable", RECONNECTING}));
  ASSERT_TRUE(wait_until([&] { return input->count(input->opened) == 2; }));
  EXPECT_EQ(input->count(input->closed), 1) << "the failed stream was closed before reopening";
  EXPECT_EQ(input->last_choice.kind, AudioDeviceChoice::Kind::Index);
  EXPECT_EQ(input->last_choice.index, 3);

  // The counter continues across the reopening: the next frame is the second one.
  input->push({silent_frame()});
  ASSERT_TRUE(wait_until([&] { return to_json(service.snapshot())["sequence"] == 1; }));
  service.stop();
  EXPECT_EQ(input->count(input->closed), 2);
}

TEST(PortAudioCapture, SetupFailuresEndCaptureForGood) {
  struct Case {
    std::string device;
    std::string acquire_failure;
    std::string message;
    const char* why;
  } cases[] = {
      {"default", "libportaudio.so.2: cannot open shared object file", 
       "Windows audio support is unavailable: libportaudio.so.2: cannot open shared object file",
       "library cannot be loaded"},
      {"sd:abc", "", "Invalid Windows audio device selection", "index is not an integer"},
      {"sd:", "", "Invalid Windows audio device selection", "no index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto input = std::make_shared<ScriptedInput>();
    input->acquire_failure = c.acquire_failure;
    Recorder recorder;
    AudioSpectrumService service(c.device, 48000, N, recorder.frames(), recorder.disconnects(), input);
    service.start();
    ASSERT_TRUE(wait_until([&] { return !recorder.messages().empty(); }));
    ASSERT_TRUE(wait_until([] { return capture_threads() == 0; })) << "the thread ends";
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(recorder.messages(), std::vector<std::string>{c.message}) << "no reconnection follows";
    EXPECT_EQ(to_json(service.snapshot())["error"], c.message);
    EXPECT_EQ(to_json(service.snapshot())["connected"], false);
    EXPECT_EQ(input->count(input->opened), 0);
    EXPECT_EQ(input->count(input->released), input->count(input->acquired));
    service.stop();
  }
}

TEST(PortAudioCapture, DeviceSelectors) {
  struct Case {
    const char* device;
    AudioDeviceChoice::Kind kind;
    long long index;
    const char* why;
  } cases[] = {
      {"default", AudioDeviceChoice::Kind::Default, 0, "the default input"},
      {"sd:0", AudioDeviceChoice::Kind::Index, 0, "first device"},
      {"sd:12", AudioDeviceChoice::Kind::Index, 12, "an index"},
      {"Microphone (USB Audio CODEC)", AudioDeviceChoice::Kind::Name, 0, "a Windows device name"},
      {"Default", AudioDeviceChoice::Kind::Name, 0, "only the exact word selects the default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto choice = parse_device_selector(c.device);
    EXPECT_EQ(choice.kind, c.kind);
    if (c.kind == AudioDeviceChoice::Kind::Index) {
      EXPECT_EQ(choice.index, c.index);
    }
    if (c.kind == AudioDeviceChoice::Kind::Name) {
      EXPECT_EQ(choice.name, c.device);
    }
  }
  EXPECT_THROW(parse_device_selector("sd:1.5"), InvalidValue);
  EXPECT_THROW(parse_device_selector("sd:x"), InvalidValue);
}

// The real PortAudio library on a machine without a capture device.
class RealPortAudio : public ArecordCapture {
 protected:
  void SetUp() override {
    ArecordCapture::SetUp();
    if (Pa_Initialize() != paNoError) GTEST_SKIP() << "PortAudio cannot initialise here";
    const bool has_input = Pa_GetDefaultInputDevice() != paNoDevice;
    const int devices = Pa_GetDeviceCount();
    Pa_Terminate();
    if (has_input) GTEST_SKIP() << "this machine has a capture device";
    ASSERT_LT(devices, 99);
  }
};

TEST_F(RealPortAudio, SelectorsWithoutADeviceFailAndRetryWithoutSpinning) {
  struct Case {
    const char* device;
    const char* failure;
  } cases[] = {
      {"default", "No default audio input device"},
      {"sd:99", "Invalid device"},  // PortAudio's own text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    Recorder recorder;
    AudioSpectrumService service(c.device, 48000, N, recorder.frames(), recorder.disconnects());
    expect_retry_cycle(service, recorder, c.failure);
    EXPECT_TRUE(launches().empty()) << "PortAudio selectors never start arecord";
    EXPECT_EQ(capture_threads(), 0);
  }
}

}  // namespace
}  // namespace quillmere
