// Real radios' CAT protocols through Hamlib's own simulators: each test starts a simulator of
// one radio (TS-890S, IC-705, K4) on a pseudo-terminal, Hamlib's rigctld with that radio's
// real backend in front of it, and the server; every answer is compared with what `rigctl`
// reads from the radio afterwards, once the daemon's cache time has passed.
//
// The simulators are built from shared/tools/hamlib-simulators beside the repository (or
// QUILLMERE_HAMLIB_SIMULATORS) into the build directory; without that folder, libhamlib-dev
// or rigctld the tests are skipped with the reason.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logbook/database.hpp"
#include "logbook/sqlite.hpp"
#include "logbook/station_profile.hpp"
#include "process.hpp"
#include "radio/radio_tables.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "tcp_exchange.hpp"

namespace quillmere::test_support {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string TOKEN = "simulated-radio-token-0123456789";
const std::map<std::string, std::string> ADMIN = {{"Authorization", "Bearer " + TOKEN}};
// The daemon's cache time in these tests: short, so that rigctl can read past it soon, and
// still far longer than a read-back takes (a read-back from the cache would be caught).
constexpr int CACHE_MS = 200;
const char* const SIMULATORS[] = {"simts890", "simic705", "simelecraftk4"};

fs::path simulators_source() {
  if (const char* dir = std::getenv("QUILLMERE_HAMLIB_SIMULATORS")) return dir;
  return fs::path(QUILLMERE_SOURCE_ROOT).parent_path() / "shared" / "tools" / "hamlib-simulators";
}

// Why the simulators cannot run here, or nothing.
std::optional<std::string> missing_for_simulators() {
  if (!fs::exists(simulators_source() / "build.sh")) {
    return "no Hamlib simulators at " + simulators_source().string() +
           " (shared/tools/hamlib-simulators beside the repository, or QUILLMERE_HAMLIB_SIMULATORS)";
  }
  if (!fs::exists("/usr/include/hamlib/rig.h")) return std::string("libhamlib-dev is not installed");
  for (const char* program : {"rigctld", "rigctl", "gcc", "stdbuf"}) {
    if (!which(program)) return std::string(program) + " is not installed";
  }
  return std::nullopt;
}

// The built simulators, in the build directory; built once, under a lock, since the tests of
// this file may run at the same time in several processes.
fs::path built_simulators() {
  const fs::path out = fs::path(QUILLMERE_BUILD_DIR) / "hamlib-simulators";
  fs::create_directories(out);
  const int lock = ::open((out / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  bool built = true;
  for (const char* s : SIMULATORS) built = built && fs::exists(out / s);
  std::string failure;
  if (!built) {
    const ProcessResult r = run_captured({{"bash", (simulators_source() / "build.sh").string(), out.string()}}, 300);
    if (r.exit_code != 0) failure = "building the simulators failed: " + r.err;
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  if (!failure.empty()) throw std::runtime_error(failure);
  return out;
}

// One radio: its simulator on a pseudo-terminal and rigctld with the radio's backend in front.
class SimulatedRadio {
 public:
  SimulatedRadio(const std::string& simulator, int model) {
    const fs::path program = built_simulators() / simulator;
    sim_ = Child::spawn({{"stdbuf", "-oL", program.string()}}, Child::Output::Pipe);
    const std::string pts = read_pty_name();
    hold_pty(pts);
    drain_ = std::thread([this] { drain(); });
    // A port found free may be taken by another test's daemon before ours binds it: ours then
    // exits, and the port answers for the other one. So the port counts once ours still runs
    // after it answers.
    bool ours = false;
    for (int attempt = 0; attempt < 5 && !ours; ++attempt) {
      port_ = closed_port();
      rigctld_ = Child::spawn({{"rigctld", "-m", std::to_string(model), "-r", pts, "-T", "127.0.0.1", "-t",
                                std::to_string(port_), "-C", "cache_timeout=" + std::to_string(CACHE_MS)}},
                              Child::Output::Null);
      for (int i = 0; i < 100 && !up() && rigctld_->running(); ++i) std::this_thread::sleep_for(milliseconds(50));
      std::this_thread::sleep_for(milliseconds(300));
      ours = up() && rigctld_->running();
    }
    if (!ours) {
      // The destructor does not run for a constructor that throws: the reader thread ends here.
      sim_->terminate();
      drain_.join();
      ::close(pty_);
      throw std::runtime_error("rigctld did not start for " + simulator);
    }
  }
  ~SimulatedRadio() {
    if (rigctld_) rigctld_->terminate();
    sim_->terminate();
    if (drain_.joinable()) drain_.join();
    if (pty_ >= 0) ::close(pty_);
  }

  int port() const { return port_; }

  // What `rigctl -m 2 -r 127.0.0.1:PORT ARGS...` prints, read after the daemon's cache time.
  std::vector<std::string> rigctl(std::vector<std::string> args) const {
    std::this_thread::sleep_for(milliseconds(CACHE_MS + 60));
    std::vector<std::string> argv = {"rigctl", "-m", "2", "-r", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_captured({argv}, 60);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(r.out.substr(start, end - start));
    }
    return lines;
  }
  std::optional<long long> frequency() const {
    const auto lines = rigctl({"f"});
    if (lines.empty()) return std::nullopt;
    return std::atoll(lines[0].c_str());
  }
  std::string mode() const {
    const auto lines = rigctl({"m"});
    return lines.empty() ? "" : lines[0];
  }
  double level(const std::string& name) const {
    const auto lines = rigctl({"l", name});
    return lines.empty() ? NAN : std::atof(lines[0].c_str());
  }

 private:
  bool up() const { return port_ > 0 && tcp_accepts("127.0.0.1", port_, milliseconds(200)); }

  // The simulator prints "name=/dev/pts/N" first.
  std::string read_pty_name() {
    std::string line;
    char c;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && sim_->read_some(&c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("name=", 0) == 0) return line.substr(5);
      line.clear();
    }
    throw std::runtime_error("the simulator printed no pseudo-terminal");
  }
  // Keeps the terminal side of the simulator's pseudo-terminal open for the radio's lifetime,
  // as a serial port stays at its path whatever its user does. rigctld closes its port after a
  // command that timed out (a meter the simulator does not answer) and opens it again by path;
  // once the last terminal side closes, the simulator gives its pseudo-terminal up and takes a
  // new one, whose number may differ, while the old number may go to another test's simulator:
  // rigctld would then open nothing, or talk to another radio.
  // Some simulators print the name before they unlock the pseudo-terminal, which refuses to
  // open (EIO) until then.
  void hold_pty(const std::string& pts) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((pty_ = ::open(pts.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
      const int error = errno;
      if (error != EIO || std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("cannot open the simulator's pseudo-terminal " + pts + ": " + std::strerror(error));
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // Reads what the simulator prints for as long as it runs, so that it never blocks on a full pipe.
  void drain() {
    char buffer[4096];
    try {
      while (sim_->read_some(buffer, sizeof buffer) > 0) {
      }
    } catch (const std::exception&) {
    }
  }

  std::optional<Child> sim_;
  std::optional<Child> rigctld_;
  std::thread drain_;
  int port_ = 0;
  int pty_ = -1;  // the terminal side held open (hold_pty)
};

struct Radio {
  const char* name;
  const char* simulator;
  int model;
  std::set<std::string> out_of_reach;   // bands whose dial frequency the radio does not take
  std::set<std::string> modes_refused;  // labels the radio does not enter
  std::set<std::string> modes_skipped;  // labels the simulator cannot take at all
  std::vector<std::string> meters_missing;  // what its simulator does not answer
};

const Radio TS890{"TS-890S", "simts890", 2041, {"2m", "70cm"}, {"DV"}, {}, {"forward_power_w"}};
// Test names and messages show the radio's name.
void PrintTo(const Radio& radio, std::ostream* out) { *out << radio.name; }

// The IC-705 simulator keeps 70 cm 16 Hz high, and crashes when set to D-STAR.
const Radio IC705{"IC-705", "simic705", 3085, {"70cm"}, {}, {"DV"}, {"swr", "alc_percent", "voltage_v", "current_a"}};
const Radio K4{"K4", "simelecraftk4", 2047, {}, {"LSB-D", "RTTY-R", "DV"}, {}, {"swr", "alc_percent",
                                                                                 "forward_power_w", "voltage_v",
                                                                                 "current_a"}};

// A radio with the server in front of it; skips the test when the simulators cannot run.
class SimulatorTest : public ::testing::TestWithParam<Radio> {
 protected:
  void SetUp() override {
    if (auto missing = missing_for_simulators()) GTEST_SKIP() << *missing;
  }
  std::unique_ptr<ServerProcess> serve(const SimulatedRadio& radio, std::map<std::string, std::string> env = {}) {
    env["FT8_RIGCTLD_PORT"] = std::to_string(radio.port());
    env["FT8_ADMIN_TOKEN"] = TOKEN;
    env["FT8_RIG_NAME"] = GetParam().name;
    return std::make_unique<ServerProcess>(env);
  }
};

TEST_P(SimulatorTest, BandChangesOverTheWholeTable) {
  const Radio& r = GetParam();
  SimulatedRadio radio(r.simulator, r.model);
  auto server = serve(radio);
  for (const bool use_data : {true, false}) {
    const std::string wanted = use_data ? "PKTUSB" : "USB";
    for (const auto& row : FT8_DIAL_FREQUENCIES) {
      const std::string band(row.band);
      SCOPED_TRACE(band + (use_data ? " with data" : " without data"));
      const HttpResult answer = server->post("/api/v1/radio/frequency?band=" + band + "&use_data=" +
                                             (use_data ? "true" : "false"));
      const auto lines = radio.rigctl({"f", "m"});
      ASSERT_GE(lines.size(), 2u) << "rigctl read nothing";
      const long long dial = std::atoll(lines[0].c_str());
      const std::string& mode = lines[1];
      if (r.out_of_reach.count(band)) {
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_EQ(answer.json()["detail"], "The radio did not tune to " + band);
        EXPECT_NE(dial, row.frequency_hz) << "rigctl reads the dial that was refused";
        continue;
      }
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.json()["confirmed_frequency_hz"], row.frequency_hz);
      EXPECT_EQ(answer.json()["radio_mode"], wanted);
      EXPECT_EQ(dial, row.frequency_hz) << "rigctl reads another dial than the one confirmed";
      EXPECT_EQ(mode, wanted) << "rigctl reads another mode than the one confirmed";
    }
  }
}

TEST_P(SimulatorTest, EveryModeLabel) {
  const Radio& r = GetParam();
  SimulatedRadio radio(r.simulator, r.model);
  auto server = serve(radio);
  for (const auto& choice : RADIO_MODE_CHOICES) {
    const std::string label(choice.label), hamlib_mode(choice.hamlib_mode);
    if (r.modes_skipped.count(label)) continue;
    SCOPED_TRACE(label);
    const HttpResult answer = server->post("/api/v1/radio/mode?mode=" + label);
    const std::string mode = radio.mode();
    if (r.modes_refused.count(label)) {
      EXPECT_EQ(answer.status, 503) << answer.body;
      const std::string detail = answer.json()["detail"];
      EXPECT_TRUE(detail == "The radio did not enter " + label ||
                  detail == std::string(r.name) + " did not confirm the mode change")
          << detail;
      EXPECT_NE(mode, hamlib_mode) << "rigctl reads the mode that was refused";
      continue;
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["confirmed_mode"], hamlib_mode);
    EXPECT_EQ(mode, hamlib_mode) << "rigctl reads another mode than the one confirmed";
  }
}

// Radios whose simulators answer meters slowly or not at all.
class SlowMeters : public SimulatorTest {};

TEST_P(SlowMeters, DekeyDuringAMeterRead) {
  const Radio& r = GetParam();
  SimulatedRadio radio(r.simulator, r.model);
  // A missing meter takes the daemon 2-6 s to give up on; on a loaded machine more. The limit
  // is raised here so that what is judged is the order of the work, not the machine's speed.
  auto server = serve(radio, {{"FT8_RIGCTLD_TIMEOUT_SECONDS", "30"}});
  // A meter the simulator does not answer keeps the daemon busy for seconds (Hamlib's time-out
  // and retries); the de-key waits behind it.
  auto meters = std::async(std::launch::async,
                           [&] { return http_request(server->port(), "GET", "/api/v1/radio/meters", "", {}, 180.0); });
  std::this_thread::sleep_for(milliseconds(400));
  ASSERT_EQ(meters.wait_for(milliseconds(0)), std::future_status::timeout) << "the meter read ended too soon";
  const HttpResult stop = server->post("/api/v1/tx/stop", "", ADMIN);
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json()["stopped"], true);

  const HttpResult read = meters.get();
  // Asked once the meter read is over, so that rigctl does not wait behind it.
  EXPECT_EQ(radio.rigctl({"t"}), std::vector<std::string>{"0"}) << "the radio is released";
  ASSERT_EQ(read.status, 200) << read.body;
  const Json answer = read.json();
  EXPECT_EQ(answer["connected"], true) << "the PTT answered";
  EXPECT_EQ(answer["state"], "rx_idle");
  EXPECT_EQ(answer["missing_readings"], Json(r.meters_missing));
}

// A station store whose default profile approves an antenna for 20 m only.
void approve_20m(const fs::path& data_dir) {
  Database database(data_dir / "quillmere.db");
  database.initialize();
  database.seed_profiles({default_705(), default_7300()});
  StationProfile profile = default_705();
  profile.antenna_approved_bands = {"20m"};
  database.save_profile(profile);
}

// Radios whose simulators answer SWR and ALC.
class LiveMeters : public SimulatorTest {};

TEST_P(LiveMeters, PreflightWithLiveMeters) {
  const Radio& r = GetParam();
  SimulatedRadio radio(r.simulator, r.model);
  TempDir data;
  approve_20m(data.path());
  auto server = serve(radio, {{"FT8_LIVE_RADIO", "1"}, {"FT8_DATA_DIR", data.path().string()}});
  ASSERT_EQ(server->post("/api/v1/radio/frequency?band=20m").status, 200);

  HttpResult answer = server->post("/api/v1/tx/preflight?band=20m", "", ADMIN);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json t = answer.json()["telemetry"];
  EXPECT_NEAR(t["swr"].get<double>(), radio.level("SWR"), 1e-6);
  const double alc = radio.level("ALC") * 100.0;
  EXPECT_NEAR(t["alc_percent"].get<double>(), alc, 1e-4);
  EXPECT_NEAR(t["voltage_v"].get<double>(), radio.level("VD_METER"), 1e-6);
  EXPECT_NEAR(t["current_a"].get<double>(), radio.level("ID_METER"), 1e-6);
  // The simulator's ALC reads above the 5 % limit: judged on its own, without a drive reading.
  ASSERT_GT(alc, 5.0);
  EXPECT_EQ(answer.json()["decision"]["action"], "warn");
  EXPECT_EQ(answer.json()["decision"]["reason"], "ALC detected; lowering audio drive");

  answer = server->post("/api/v1/tx/preflight?band=20m&requested_power_w=1500", "", ADMIN);
  EXPECT_EQ(answer.json()["decision"]["action"], "reduce_power");
  EXPECT_EQ(answer.json()["decision"]["allowed_power_w"], 10.0);

  // On 6 m, where no antenna is approved, a request that names 20 m is refused.
  ASSERT_EQ(server->post("/api/v1/radio/frequency?band=6m").status, 200);
  ASSERT_EQ(radio.frequency(), 50313000);
  answer = server->post("/api/v1/tx/preflight?band=20m", "", ADMIN);
  EXPECT_EQ(answer.json()["band"], "6m");
  EXPECT_EQ(answer.json()["decision"]["reason"], "The radio is on 6m, not 20m");
  answer = server->post("/api/v1/tx/preflight", "", ADMIN);
  EXPECT_EQ(answer.json()["decision"]["reason"], "No antenna is approved for 6m");

  // The status carries the same meters, and says which ones it read.
  const Json status = server->get("/api/v1/status").json();
  std::vector<std::string> read = {"dial_frequency_hz"};
  for (const char* name : {"swr", "alc_percent", "forward_power_w", "voltage_v", "current_a"}) {
    if (std::find(r.meters_missing.begin(), r.meters_missing.end(), name) == r.meters_missing.end()) read.push_back(name);
  }
  EXPECT_EQ(status["readings_read"], Json(read));
}

std::string radio_name(const ::testing::TestParamInfo<Radio>& info) {
  std::string name = info.param.name;
  name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
  return name;
}

INSTANTIATE_TEST_SUITE_P(Radios, SimulatorTest, ::testing::Values(TS890, IC705, K4), radio_name);
INSTANTIATE_TEST_SUITE_P(Radios, SlowMeters, ::testing::Values(IC705, K4), radio_name);
INSTANTIATE_TEST_SUITE_P(Radios, LiveMeters, ::testing::Values(TS890), radio_name);

}  // namespace
}  // namespace quillmere::test_support
