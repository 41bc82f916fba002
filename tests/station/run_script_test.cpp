// scripts/run.sh: its help, one clear line for each problem that stops it from starting, and
// a simulated station that comes up and goes away completely on Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "station/station_support.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "tcp_exchange.hpp"

namespace quillmere::test_support {
namespace {

namespace fs = std::filesystem;

const std::string SCRIPT = (SOURCE_DIR / "scripts/run.sh").string();

TEST(RunScript, HelpSaysWhatItDoes) {
  auto help = run({"bash", SCRIPT, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text : {"usage: scripts/run.sh", "--radio", "simulated station", "dummy rig", "FT8_", "Ctrl-C"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  auto wrong = run({"bash", SCRIPT, "--wrong"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("--help"), std::string::npos);
}

// A directory holding links to the given programs only, to stand for PATH.
fs::path path_with(const fs::path& dir, const std::vector<std::string>& programs) {
  fs::create_directories(dir);
  for (const auto& p : programs) {
    if (auto found = which(p)) fs::create_symlink(*found, dir / p);
  }
  return dir;
}

TEST(RunScript, OneClearLineForEachProblemThatStopsTheStart) {
  TempDir dir;
  BusyPort busy;
  const std::string free_port = std::to_string(closed_port());
  const std::vector<std::string> base = {"dirname", "seq", "sleep"};
  auto plus = [&](std::vector<std::string> more) {
    more.insert(more.end(), base.begin(), base.end());
    return more;
  };
  struct Case {
    const char* why;
    std::map<std::string, std::string> env;
    std::vector<std::string> programs;  // empty: the test's own PATH
    const char* line;
  } cases[] = {
      {"the service's port is taken", {{"QUILLMERE_PORT", std::to_string(busy.port())}}, {},
       "port " },
      {"the simulated rigctld's port is taken",
       {{"QUILLMERE_PORT", free_port}, {"FT8_RIGCTLD_PORT", std::to_string(busy.port())}}, {},
       "for the simulated radio's rigctld is already in use"},
      {"no rigctld", {{"QUILLMERE_PORT", free_port}}, base,
       "rigctld was not found: install the Debian package libhamlib-utils"},
      {"no ft8sim", {{"QUILLMERE_PORT", free_port}}, plus({"rigctld", "rigctl"}),
       "ft8sim was not found: install the Debian package wsjtx"},
      {"no jt9", {{"QUILLMERE_PORT", free_port}}, plus({"rigctld", "rigctl", "ft8sim"}),
       "jt9 was not found: install the Debian package wsjtx"},
      {"no sox", {{"QUILLMERE_PORT", free_port}}, plus({"rigctld", "rigctl", "ft8sim", "jt9"}),
       "sox was not found: install the Debian package sox"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto env = c.env;
    if (!env.count("FT8_RIGCTLD_PORT")) env["FT8_RIGCTLD_PORT"] = std::to_string(closed_port());
    if (!c.programs.empty()) env["PATH"] = path_with(dir / std::to_string(row++), c.programs).string();
    const auto bash = which("bash");
    ASSERT_TRUE(bash);
    auto result = run({bash->string(), SCRIPT, "--no-install"}, env, std::nullopt, 60);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // The busy port is named.
  auto result = run({"bash", SCRIPT, "--no-install"}, {{"QUILLMERE_PORT", std::to_string(busy.port())}});
  EXPECT_NE(result.err.find("port " + std::to_string(busy.port()) + " is already in use"), std::string::npos);
}

TEST(RunScript, SimulatedStationComesUpAndCtrlCStopsEverything) {
  if (!which("rigctld") || !which("ft8sim") || !which("setsid")) GTEST_SKIP() << "rigctld, ft8sim or setsid missing";
  TempDir dir;
  const int port = closed_port();
  const int rig_port = closed_port();
  Command command;
  // In a session of its own, so that Ctrl-C can be sent to its whole process group.
  command.argv = {"setsid", "bash", SCRIPT, "--no-install", "--no-build", "--seed", "3"};
  command.env = environment_with({{"QUILLMERE_PORT", std::to_string(port)},
                                  {"FT8_RIGCTLD_PORT", std::to_string(rig_port)},
                                  {"FT8_DECODER_ENABLED", "0"},
                                  {"FT8_DATA_DIR", (dir / "data").string()}});
  Child script = Child::spawn(command);
  const pid_t group = script.pid();
  std::string seen;
  const auto line = wait_for_line(script, "Quillmere listening on", 60, seen);
  ASSERT_TRUE(line) << seen;
  EXPECT_NE(seen.find("Simulated station"), std::string::npos);

  // The dummy rig is tuned to 20m and the living band plays as the receive audio.
  const auto status = http_request(port, "GET", "/api/v1/status");
  EXPECT_EQ(status.json()["dial_frequency_hz"], 14074000);
  bool audio = false;
  for (int i = 0; i < 100 && !audio; ++i) {
    const auto spectrum = http_request(port, "GET", "/api/v1/audio/spectrum").json();
    audio = spectrum.contains("bins") && spectrum["bins"].is_array() && !spectrum["bins"].empty();
    if (!audio) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(audio);

  ::kill(-group, SIGINT);  // Ctrl-C in the terminal
  EXPECT_TRUE(script.wait_for(30).has_value());
  EXPECT_FALSE(tcp_accepts("127.0.0.1", port, std::chrono::seconds(1)));
  EXPECT_FALSE(tcp_accepts("127.0.0.1", rig_port, std::chrono::seconds(1)));
  // Whatever the script started is gone within a few seconds (the living band ends on the
  // same Ctrl-C; the service ends it too).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(-group, 0) == -1;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "a process of the script's group is still running";
  if (!gone) ::kill(-group, SIGKILL);
}

}  // namespace
}  // namespace quillmere::test_support
