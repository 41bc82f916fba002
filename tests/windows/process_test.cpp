// Child processes on Windows (CreateProcessW, pipes), run under Wine or on Windows.
#include "process.hpp"

#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform_support.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

// child_echo.exe is built beside the test program.
std::string echo_program() {
  // A null module handle asks for the running test's own executable, so the child is found
  // whatever the current directory is.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(self).parent_path() / "child_echo.exe").string();
}

// Splits at "\n" and drops the "\r" that the child's text-mode output puts before it. Empty lines
// are kept, so an empty argument still shows up as lines[0] == "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(WindowsProcess, ArgumentsReachTheChildAsGiven) {
  struct Case {
    std::string arg;
    const char* why;
  } cases[] = {
      {"plain", "no quoting needed"},
      {"two words", "a blank"},
      {"", "an empty argument"},
      {"say \"hi\"", "quotes inside"},
      {"C:\\Program Files\\Quillmere\\", "a trailing backslash inside quotes"},
      {"a\\\\\"b", "backslashes before a quote"},
      {"J\xc3\xb6rg \xd0\x96", "non-ASCII letters (UTF-8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessResult r = run_captured({{echo_program(), c.arg}}, 20);
    auto lines = lines_of(r.out);
    // Guards lines[0] below; a failure here leaves the whole test, so the remaining cases do not
    // run.
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.arg);
    EXPECT_EQ(r.exit_code, 0);
    // The child writes "err\n" and its C runtime turns that into "\r\n", so this expects standard
    // error to arrive as raw bytes.
    EXPECT_EQ(r.err, "err\r\n");
  }
}

TEST(WindowsProcess, ExitCodeWorkingDirectoryAndWithheldToken) {
  test_support::TempDir dir;  // its name holds a blank and a non-ASCII letter
  Command command{{echo_program(), "--exit", "3"}, dir.path(),
                  with_env(with_env(current_environment(), "FT8_ADMIN_TOKEN", "secret"), "QM_OTHER", "1")};
  ProcessResult r = run_captured(command, 20);
  EXPECT_EQ(r.exit_code, 3);
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;  // "--exit", "3", the token, the directory
  // The child prints "-" when it finds no value. The token was set explicitly in the command's
  // environment above, so a dash means it was removed on the way.
  EXPECT_EQ(lines[2], "token=-") << "the administrator token never reaches a child";
  // Drops the four characters "cwd=" and compares the directories themselves, not their spelling;
  // both must exist, so `dir` has to outlive the child.
  EXPECT_TRUE(std::filesystem::equivalent(path_from_utf8(lines[3].substr(4)), dir.path())) << lines[3];
}

TEST(WindowsProcess, LookupTimeLimitAndMissingProgram) {
  // A program name without a directory is looked up on PATH, with ".exe" added.
  const std::filesystem::path folder = std::filesystem::path(echo_program()).parent_path();
  Command by_name{{"child_echo", "x"}, std::nullopt, with_env(current_environment(), "PATH", folder.string())};
  EXPECT_EQ(lines_of(run_captured(by_name, 20).out).at(0), "x");

  const auto started = std::chrono::steady_clock::now();
  try {
    run_captured({{echo_program(), "--sleep", "30"}}, 1.0);
    FAIL() << "no time-out";
  } catch (const ProcessTimeout& e) {
    EXPECT_STREQ(e.what(), ("Command '" + echo_program() + "' timed out after 1 seconds").c_str());
  }
  // The bound lies between the 1 second limit and the child's 30 second sleep, so waiting for the
  // child to finish by itself would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  try {
    run_captured({{"no-such-program-here", "x"}}, 5);
    FAIL() << "a missing program started";
  } catch (const ProcessError& e) {
    // rfind with position 0 matches only at the start, so the text after the prefix is left open.
    EXPECT_EQ(std::string(e.what()).rfind("no-such-program-here: ", 0), 0u) << e.what();
  }
}

TEST(WindowsProcess, AStreamedChildIsReadToItsEndAndEnded) {
  Child child = Child::spawn({{echo_program(), "--stream", "200"}});
  std::string out;
  char buffer[4096];
  while (size_t n = child.read_some(buffer, sizeof buffer)) out.append(buffer, n);
  // Each line is 999 letters plus "\n", 200,000 bytes in all; the added "\r" and the closing lines
  // make the real total larger, hence a lower bound.
  EXPECT_GE(out.size(), 200u * 1000u);
  EXPECT_EQ(child.wait_for(10), 0);
  EXPECT_FALSE(child.running());

  Child sleeper = Child::spawn({{echo_program(), "--sleep", "30"}}, Child::Output::Null);
  EXPECT_TRUE(sleeper.running());
  EXPECT_EQ(sleeper.output_fd(), -1);
  // Must come before the wait: the 30 second sleep would outlast its 10 seconds.
  sleeper.terminate();
  // Only that an exit code arrived is checked, not its value.
  EXPECT_TRUE(sleeper.wait_for(10).has_value());
  EXPECT_FALSE(sleeper.running());
}

}  // namespace
}  // namespace quillmere
