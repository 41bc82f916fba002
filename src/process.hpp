// Child processes: the one place in the service that starts another program.
//
// Programs run from an argument list, never through a shell. A program name without "/"
// is looked up on PATH (of the child's environment when one is given). Errors to start
// are reported as ProcessError with the operating system's text; a time limit that passes
// kills the child and raises ProcessTimeout. Every call is independent and thread-safe.
//
// Children start clean: standard input, output and error (and the pipes behind them) are
// their only descriptors, and FT8_ADMIN_TOKEN is never in their environment, whether the
// environment is inherited or given.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere {

// The program could not be started (missing, not executable, ...). what() is
// "{program}: {operating system text}", for example "jt9: No such file or directory".
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program ran past its time limit and was killed. what() is
// "Command '{program}' timed out after {seconds} seconds".
class ProcessTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Command {
  std::vector<std::string> argv;                 // argv[0] is the program
  std::optional<std::filesystem::path> cwd;      // working directory; inherited when absent
  std::optional<std::vector<std::string>> env;   // whole environment as "KEY=VALUE"; inherited when absent
};

struct ProcessResult {
  int exit_code = 0;     // exit status; minus the signal number when a signal ended it
  std::string out;       // standard output, bytes as written
  std::string err;       // standard error, bytes as written
};

// Runs to completion with both outputs captured and standard input closed.
// timeout_seconds <= 0 means no limit. Throws ProcessError or ProcessTimeout.
ProcessResult run_captured(const Command& command, double timeout_seconds);

// A running child whose standard output may be streamed. Standard input is /dev/null;
// standard error goes to /dev/null unless `inherit_stderr`.
// Destroying a Child that still runs kills it and reaps it.
class Child {
 public:
  enum class Output { Pipe, Null };

  // Throws ProcessError when the program cannot be started.
  static Child spawn(const Command& command, Output output = Output::Pipe, bool inherit_stderr = false);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The read end of the output pipe, or -1 (Output::Null, or after close_output()).
  int output_fd() const { return out_fd_; }
  void close_output();

  // Reads up to `size` bytes of the output; 0 at end of stream. Retries on EINTR.
  // Throws std::system_error on a read failure.
  size_t read_some(char* buffer, size_t size);

  // True until the child has exited (reaps it when it has).
  bool running();
  // SIGTERM / SIGKILL; harmless when the child has already exited.
  void terminate();
  void kill();
  // Waits at most `seconds` for the child to exit; its exit code (as ProcessResult) or
  // nothing when it still runs.
  std::optional<int> wait_for(double seconds);

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::optional<int> exit_code_;
#ifdef _WIN32
  void* process_ = nullptr;  // the process handle
#endif
};

// The current process environment as "KEY=VALUE" entries.
std::vector<std::string> current_environment();

// `env` with KEY set to `value` (replacing an earlier KEY).
std::vector<std::string> with_env(std::vector<std::string> env, const std::string& key, const std::string& value);

// First executable regular file named `name` in the directories of PATH, or nothing.
std::optional<std::filesystem::path> which(const std::string& name);

}  // namespace quillmere
