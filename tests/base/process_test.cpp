/*
 * Runs real child processes to check how they are started, read, timed out and stopped. One way
 * runs a command to its end and returns its exit code and both outputs; the other spawns a child
 * that the caller reads, signals and waits for. Small shell scripts in temporary directories play
 * the children, and a helper program reports which descriptors and environment entries it was
 * given. These tests need a POSIX system with a shell.
 */
#include "process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using test_support::TempDir;
using Clock = std::chrono::steady_clock;

TEST(Process, CapturesBothOutputsExitCodeCwdAndEnvironment) {
  TempDir dir;
  auto script = test_support::write_script(dir.path(), "tool", "echo \"out $1 $HOME\"; pwd; echo err >&2; exit 3");
  Command command{{script.string(), "arg one"}, dir.path(), with_env(current_environment(), "HOME", "/station")};
  ProcessResult r = run_captured(command, 5);
  EXPECT_EQ(r.exit_code, 3);
  // The script's pwd may print the resolved path, so the expected directory is made canonical in
  // case the temporary directory lies behind a symbolic link.
  EXPECT_EQ(r.out, "out arg one /station\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  // Each string reaches echo as one argument and is printed back with single spaces between. A
  // shell would have run id and ended the command at the semicolon.
  ProcessResult r = run_captured({{"echo", "$(id)", ";", "rm -rf /", "`x`"}}, 5);
  EXPECT_EQ(r.out, "$(id) ; rm -rf / `x`\n");
}

TEST(Process, MissingProgramReportsTheSystemText) {
  try {
    // A program that can't be started is reported as an exception in the caller, not as an exit
    // code of the child.
    run_captured({{"quillmere-no-such-program"}}, 5);
    FAIL() << "no error for a missing program";
  } catch (const ProcessError& e) {
    EXPECT_STREQ(e.what(), "quillmere-no-such-program: No such file or directory");
  }
  EXPECT_THROW(Child::spawn({{"/nonexistent/tool"}}), ProcessError);
}

TEST(Process, TimeLimitKillsTheChild) {
  TempDir dir;
  // Ignores SIGTERM and keeps its outputs open: only a kill ends it.
  auto script = test_support::write_script(dir.path(), "hang", "trap '' TERM; echo started; sleep 30");
  const auto begin = Clock::now();
  try {
    run_captured({{script.string()}}, 0.5);
    FAIL() << "no time-out";
  } catch (const ProcessTimeout& e) {
    EXPECT_NE(std::string(e.what()).find("timed out after 0.5 seconds"), std::string::npos) << e.what();
  }
  // The sleep started by the script can hold the output pipes open too. Killing the script and
  // then reading to the end of output could take the full 30 seconds, which this bound rules out.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 300000 bytes are more than a pipe usually holds. A caller that read standard output to its end
  // first would wait forever, since the child would be stuck writing standard error.
  ProcessResult r = run_captured({{"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}}, 10);
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Process, ChildStreamsOutputAndStopsOnTerminateOrKill) {
  Child child = Child::spawn({{"sh", "-c", "printf abc; sleep 30"}});
  char buffer[8];
  size_t got = 0;
  while (got < 3) got += child.read_some(buffer + got, sizeof buffer - got);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_TRUE(child.running());
  child.terminate();
  // An empty result from wait_for means the time ran out with the child still alive; a value means
  // it has ended.
  EXPECT_TRUE(child.wait_for(5).has_value());
  EXPECT_FALSE(child.running());

  TempDir dir;
  auto stubborn = test_support::write_script(dir.path(), "stubborn", "trap '' TERM; while true; do sleep 0.1; done");
  Child other = Child::spawn({{stubborn.string()}}, Child::Output::Null);
  // Gives the shell time to set its trap. A SIGTERM arriving earlier would end the child, and the
  // check that it ignores the signal would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  other.terminate();
  EXPECT_FALSE(other.wait_for(0.3).has_value()) << "the child ignores SIGTERM";
  other.kill();
  EXPECT_TRUE(other.wait_for(5).has_value());
}

// What the stand-in child program reports: its descriptors and environment entries.
struct Inherited {
  std::vector<std::string> fds;
  std::vector<std::string> env;
};

// Sorts the report by line prefix and strips it: "fd 2" gives "2" and "env A=b" gives "A=b". Other
// lines are dropped.
Inherited parse_inherited(const std::string& out) {
  Inherited seen;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("fd ", 0) == 0) seen.fds.push_back(line.substr(3));
    if (line.rfind("env ", 0) == 0) seen.env.push_back(line.substr(4));
  }
  return seen;
}

TEST(Process, ChildrenGetNoDescriptorsOfOursAndNoAdministratorToken) {
  const std::string describe = std::string(QUILLMERE_BUILD_DIR) + "/test-tools/describe_child";
  // Descriptors a server holds without close-on-exec: a listening socket and a plain file.
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A number below 3 would be one of the standard streams, which the child is expected to have,
  // and the test could not tell a leaked descriptor apart.
  ASSERT_GE(socket_fd, 3);
  // Without a bind the system picks a free port, so the test can't clash with another listener.
  ASSERT_EQ(::listen(socket_fd, 1), 0);
  TempDir dir;
  const int file_fd = ::open((dir.path() / "db").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file_fd, 3);
  ::setenv("FT8_ADMIN_TOKEN", "secret-token-value", 1);
  ::setenv("QUILLMERE_TEST_MARKER", "kept", 1);

  struct Case {
    const char* why;
    // Without a value the child takes over this process's environment. The case that does give one
    // sets the token in it as well, so the token must be removed from explicit environments too.
    std::optional<std::vector<std::string>> env;
    bool streamed;
  };
  const Case cases[] = {
      {"inherited environment, captured", std::nullopt, false},
      {"given environment, captured", with_env(current_environment(), "FT8_ADMIN_TOKEN", "other"), false},
      {"inherited environment, streamed", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    Command command{{describe}, std::nullopt, c.env};
    if (c.streamed) {
      Child child = Child::spawn(command);
      // read_some returns 0 at the end of the output, which ends the loop below.
      char buffer[4096];
      while (size_t got = child.read_some(buffer, sizeof buffer)) out.append(buffer, got);
    } else {
      ProcessResult r = run_captured(command, 10);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      out = r.out;
    }
    Inherited seen = parse_inherited(out);
    EXPECT_EQ(seen.fds, (std::vector<std::string>{"0", "1", "2"}));
    // The marker proves that the environment is passed on at all; with an empty one, the token
    // check below would pass without testing anything.
    EXPECT_NE(std::find(seen.env.begin(), seen.env.end(), "QUILLMERE_TEST_MARKER=kept"), seen.env.end());
    for (const auto& entry : seen.env) EXPECT_NE(entry.rfind("FT8_ADMIN_TOKEN=", 0), 0u) << entry;
  }
  ::unsetenv("FT8_ADMIN_TOKEN");
  ::unsetenv("QUILLMERE_TEST_MARKER");
  ::close(socket_fd);
  ::close(file_fd);
}

}  // namespace
}  // namespace quillmere
