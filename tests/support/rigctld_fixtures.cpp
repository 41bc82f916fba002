#include "support/rigctld_fixtures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/server_process.hpp"

extern char** environ;

namespace quillmere::test_support {
namespace {

int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A plain reply in the extended form: the echo of the command, the reply's lines, and the
// closing report ("RPRT 0" unless the reply is a report itself).
std::string extended_answer(const std::string& command, const std::string& plain) {
  std::string body = plain;
  if (!body.empty() && body.back() != '\n') body += '\n';
  const std::string echo = command + ":\n";
  if (body.rfind("RPRT", 0) == 0 && body.find('\n') == body.size() - 1) return echo + body;
  return echo + body + "RPRT 0\n";
}

}  // namespace

RealRigctld::RealRigctld() {
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = closed_port();
    std::string port_text = std::to_string(port_);
    std::vector<std::string> args = {"rigctld", "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", port_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "rigctld", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start rigctld: ") + std::strerror(rc));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = connect_local(port_);
      if (fd >= 0) {
        ::close(fd);
        // Another test's daemon may have taken the port first: then ours has exited.
        ::usleep(100000);
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ready = true;
        break;
      }
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (!ready && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  if (pid_ <= 0) throw std::runtime_error("rigctld did not start");
}

RealRigctld::~RealRigctld() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(20000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

FakeRigctld::FakeRigctld() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake rigctld cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeRigctld::~FakeRigctld() {
  stop_ = true;
  hang_cv_.notify_all();
  thread_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
  std::lock_guard lock(mutex_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FakeRigctld::reply(const std::string& command, const std::string& answer) {
  std::lock_guard lock(mutex_);
  replies_[command] = {answer};
  reply_index_[command] = 0;
}

void FakeRigctld::reply_sequence(const std::string& command, const std::vector<std::string>& answers) {
  std::lock_guard lock(mutex_);
  replies_[command] = answers;
  reply_index_[command] = 0;
}

void FakeRigctld::set_default_reply(const std::string& answer) {
  std::lock_guard lock(mutex_);
  default_reply_ = answer;
}

void FakeRigctld::behave(Behavior behavior, const std::string& command) {
  std::lock_guard lock(mutex_);
  if (command.empty()) {
    all_behavior_ = behavior;
    behaviors_.clear();
  } else {
    behaviors_[command] = behavior;
  }
}

void FakeRigctld::reset_first(int count) {
  std::lock_guard lock(mutex_);
  resets_left_ = count;
}

void FakeRigctld::refuse() {
  std::lock_guard lock(mutex_);
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void FakeRigctld::script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeRigctld::delay(const std::string& command, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[command] = delay;
}

void FakeRigctld::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  reply_delay_ = delay;
}

void FakeRigctld::set_split_pause(std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  split_pause_ = pause;
}

void FakeRigctld::release_hangs() {
  {
    std::lock_guard lock(mutex_);
    ++hang_generation_;
  }
  hang_cv_.notify_all();
}

bool FakeRigctld::wait_received(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return received_cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

std::vector<std::string> FakeRigctld::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void FakeRigctld::clear_received() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

void FakeRigctld::serve() {
  while (!stop_) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = listen_fd_;
    }
    if (fd < 0) {
      ::usleep(10000);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    handlers_.emplace_back([this, client] { handle(client); });
  }
}

// Commands, one line each, until the client half-closes (or one ends the connection).
void FakeRigctld::handle(int fd) {
  std::string data;
  char buffer[1024];
  bool open = true;
  while (open && !stop_) {
    const size_t newline = data.find('\n');
    if (newline == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready == 0) continue;
      const ssize_t n = ready > 0 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
      continue;
    }
    const std::string line = data.substr(0, newline);
    data.erase(0, newline + 1);
    open = answer(fd, line);
  }
  ::close(fd);
}

bool FakeRigctld::answer(int fd, const std::string& line) {
  std::string command = trim_line(line);
  const bool extended = !command.empty() && command[0] == '+';
  if (extended) command.erase(0, 1);
  Behavior behavior;
  std::string answer;
  bool reset_now = false;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds split_pause{0};
  const int open = ++open_exchanges_;
  for (int peak = peak_open_exchanges_.load(); open > peak && !peak_open_exchanges_.compare_exchange_weak(peak, open);) {
  }
  {
    std::lock_guard lock(mutex_);
    received_.push_back(command);
    received_cv_.notify_all();
    delay = reply_delay_;
    if (auto d = delays_.find(command); d != delays_.end()) delay += d->second;
    split_pause = split_pause_;
    auto b = behaviors_.find(command);
    behavior = b != behaviors_.end() ? b->second : all_behavior_;
    if (resets_left_ > 0) {
      --resets_left_;
      reset_now = true;
    }
    std::optional<std::string> scripted = script_ ? script_(command) : std::nullopt;
    auto r = replies_.find(command);
    if (scripted) {
      answer = *scripted;
    } else if (r != replies_.end() && !r->second.empty()) {
      size_t& index = reply_index_[command];
      answer = r->second[std::min(index, r->second.size() - 1)];
      ++index;
    } else {
      answer = default_reply_;
    }
  }
  if (reset_now) behavior = Behavior::Reset;
  if (behavior == Behavior::Reply && answer.empty()) behavior = Behavior::CloseSilent;
  if (extended && !answer.empty()) answer = extended_answer(command, answer);
  if (delay.count() > 0 && behavior != Behavior::Hang) {
    std::unique_lock lock(mutex_);
    hang_cv_.wait_for(lock, delay, [this] { return stop_.load(); });
  }
  bool keep_open = true;
  switch (behavior) {
    case Behavior::Reply:
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      break;
    case Behavior::Split: {
      const size_t half = answer.size() / 2;
      ::send(fd, answer.data(), half, MSG_NOSIGNAL);
      {
        std::unique_lock lock(mutex_);
        hang_cv_.wait_for(lock, split_pause, [this] { return stop_.load(); });
      }
      ::send(fd, answer.data() + half, answer.size() - half, MSG_NOSIGNAL);
      break;
    }
    case Behavior::CloseSilent:
      keep_open = false;
      break;
    case Behavior::Hang: {
      std::unique_lock lock(mutex_);
      const int generation = hang_generation_;
      hang_cv_.wait(lock, [&] { return stop_.load() || hang_generation_ != generation; });
      keep_open = false;
      break;
    }
    case Behavior::Reset: {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      keep_open = false;
      break;
    }
  }
  --open_exchanges_;
  return keep_open;
}

std::optional<std::string> CatRadio::answer(const std::string& command) {
  std::istringstream words(command);
  std::string verb;
  words >> verb;
  const bool cached = cache_ms > 0;
  if (verb == "f") return std::to_string(cached && asked_frequency_hz ? *asked_frequency_hz : frequency_hz) + "\n";
  if (verb == "m") return (cached && asked_mode ? *asked_mode : mode) + "\n3000\n";
  if (verb == "\\get_cache") return std::to_string(cache_ms) + "\n";
  if (verb == "\\set_cache") {
    words >> cache_ms;
    return "RPRT 0\n";
  }
  if (verb == "F") {
    long long hz = 0;
    words >> hz;
    asked_frequency_hz = hz;
    if (hz > highest_hz) return "RPRT 0\n";
    if (mode_per_band) {
      band_modes[frequency_hz / 1000000] = mode;
      if (auto kept = band_modes.find(hz / 1000000); kept != band_modes.end()) mode = kept->second;
    }
    frequency_hz = hz;
    return "RPRT 0\n";
  }
  if (verb == "M") {
    std::string wanted;
    words >> wanted;
    asked_mode = wanted;
    if (std::find(modes.begin(), modes.end(), wanted) == modes.end()) return "RPRT 0\n";
    mode = wanted;
    return "RPRT 0\n";
  }
  return std::nullopt;
}

void CatRadio::serve(FakeRigctld& fake, CatRadio& radio) {
  fake.script([&radio](const std::string& command) { return radio.answer(command); });
}

}  // namespace quillmere::test_support
