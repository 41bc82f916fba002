#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

// Environment keys removed from every child's environment.
constexpr const char* WITHHELD_FROM_CHILDREN[] = {"FT8_ADMIN_TOKEN"};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

std::string format_seconds(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

// Looks `name` up on the PATH given in `env` (or the process's PATH).
std::string resolve_program(const std::string& name, const std::optional<std::vector<std::string>>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  bool found_path = false;
  if (env) {
    for (const auto& entry : *env) {
      if (entry.rfind("PATH=", 0) == 0) {
        path = entry.substr(5);
        found_path = true;
      }
    }
  }
  if (!found_path) {
    const char* p = std::getenv("PATH");
    path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return name;
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end = fds[0];
    write_end = fds[1];
  }
  void close_both() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
    read_end = write_end = -1;
  }
};

// `env` without the keys no child program may see (the administrator token).
std::vector<std::string> child_environment(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) {
    return std::any_of(std::begin(WITHHELD_FROM_CHILDREN), std::end(WITHHELD_FROM_CHILDREN),
                       [&](const char* key) { return entry.starts_with(std::string(key) + "="); });
  });
  return env;
}

// Starts the program; stdout/stderr go to the given descriptors (-1: /dev/null).
pid_t spawn_raw(const Command& command, int out_fd, int err_fd) {
  if (command.argv.empty()) throw ProcessError("empty argument list");
  const std::string program = resolve_program(command.argv[0], command.env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else if (err_fd == -1) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }  // err_fd == -2: inherit
  // Nothing else of ours reaches the child: no listening or client socket, no database file.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGTERM);
  sigaddset(&default_signals, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : command.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = child_environment(command.env ? *command.env : current_environment());
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw ProcessError(command.argv[0] + ": " + std::strerror(rc));
  return pid;
}

// The time limit of one run; no limit when constructed with seconds <= 0.
class Deadline {
 public:
  explicit Deadline(double seconds)
      : limited_(seconds > 0),
        end_(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limited_ ? seconds : 0))) {}
  bool limited() const { return limited_; }
  bool passed() const { return limited_ && Clock::now() >= end_; }
  // Milliseconds for one poll: -1 without a limit, else what is left (at most 1 s).
  int poll_ms() const {
    if (!limited_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
  }

 private:
  bool limited_;
  Clock::time_point end_;
};

// A started child with the read ends of its standard output and error.
struct Captured {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Captured start_captured(const Command& command) {
  Pipe out, err;
  out.open();
  try {
    err.open();
  } catch (...) {
    out.close_both();
    throw;
  }
  Captured child;
  try {
    child.pid = spawn_raw(command, out.write_end, err.write_end);
  } catch (...) {
    out.close_both();
    err.close_both();
    throw;
  }
  ::close(out.write_end);
  ::close(err.write_end);
  child.out = out.read_end;
  child.err = err.read_end;
  return child;
}

// Reads both outputs until the child closes them; false when the deadline passed first.
// Closes both read ends either way.
bool collect_outputs(Captured& child, const Deadline& deadline, ProcessResult& result) {
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool in_time = true;
  char buffer[65536];
  while (open_count > 0) {
    if (deadline.passed()) {
      in_time = false;
      break;
    }
    int n = ::poll(fds, 2, deadline.poll_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[k]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  child.out = child.err = -1;
  return in_time;
}

// Waits for the child's exit; its raw status, or nothing when the deadline passed first.
// The child may still run after closing its outputs early.
std::optional<int> reap_before(pid_t pid, const Deadline& deadline) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, deadline.limited() ? WNOHANG : 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return status;
    if (deadline.passed()) return std::nullopt;
    if (deadline.limited()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

[[noreturn]] void kill_after_timeout(pid_t pid, const Command& command, double timeout_seconds) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  throw ProcessTimeout("Command '" + command.argv[0] + "' timed out after " + format_seconds(timeout_seconds) +
                       " seconds");
}

}  // namespace

ProcessResult run_captured(const Command& command, double timeout_seconds) {
  const Deadline deadline(timeout_seconds);
  Captured child = start_captured(command);
  ProcessResult result;
  if (!collect_outputs(child, deadline, result)) kill_after_timeout(child.pid, command, timeout_seconds);
  std::optional<int> status = reap_before(child.pid, deadline);
  if (!status) kill_after_timeout(child.pid, command, timeout_seconds);
  result.exit_code = decode_status(*status);
  return result;
}

Child Child::spawn(const Command& command, Output output, bool inherit_stderr) {
  Child child;
  Pipe out;
  if (output == Output::Pipe) out.open();
  try {
    child.pid_ = spawn_raw(command, output == Output::Pipe ? out.write_end : -1, inherit_stderr ? -2 : -1);
  } catch (...) {
    out.close_both();
    throw;
  }
  if (out.write_end >= 0) ::close(out.write_end);
  child.out_fd_ = out.read_end;
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    pid_ = other.pid_;
    out_fd_ = other.out_fd_;
    exit_code_ = other.exit_code_;
    other.pid_ = -1;
    other.out_fd_ = -1;
  }
  return *this;
}

Child::~Child() {
  close_output();
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void Child::close_output() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

size_t Child::read_some(char* buffer, size_t size) {
  if (out_fd_ < 0) return 0;
  while (true) {
    ssize_t got = ::read(out_fd_, buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
  }
}

bool Child::running() {
  if (pid_ <= 0 || exit_code_) return false;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = decode_status(status);
    return false;
  }
  return r == 0;
}

void Child::terminate() {
  if (running()) ::kill(pid_, SIGTERM);
}

void Child::kill() {
  if (running()) ::kill(pid_, SIGKILL);
}

std::optional<int> Child::wait_for(double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (exit_code_) return exit_code_;
  return std::nullopt;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> with_env(std::vector<std::string> env, const std::string& key, const std::string& value) {
  const std::string prefix = key + "=";
  std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  env.push_back(prefix + value);
  return env;
}

std::optional<std::filesystem::path> which(const std::string& name) {
  std::string found = resolve_program(name, std::nullopt);
  if (found.find('/') == std::string::npos) return std::nullopt;
  return std::filesystem::path(found);
}

}  // namespace quillmere
