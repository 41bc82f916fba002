#include "support/answer_contract.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

extern char** environ;

namespace quillmere::test_support {
namespace {

using Json = nlohmann::ordered_json;

// Debian's interpreter, with Debian's python3-jsonschema (scripts/install-deps.sh).
constexpr const char* PYTHON = "/usr/bin/python3";

std::filesystem::path checker_script() {
  return std::filesystem::path(__FILE__).parent_path() / "answer_contract.py";
}

// The checker child: one JSON line in, one JSON line out.
class Checker {
 public:
  static Checker& instance() {
    static Checker checker;
    return checker;
  }

  // The checker's verdict on `request` (which names a document by id), loading the document
  // first when the child has not seen it.
  std::string problem(const Json& document, Json request, const char* kind) {
    std::lock_guard lock(mutex_);
    start();
    const std::string text = document.dump();
    const std::string id = std::to_string(std::hash<std::string>{}(text));
    if (loaded_.insert(id).second) {
      const Json answer = exchange(Json{{"load", id}, {"document", document}});
      if (!answer.value("ok", false)) return "the checker refused the document: " + answer.dump();
    }
    request[kind] = id;
    const Json answer = exchange(request);
    return answer.value("ok", false) ? "" : answer.value("problem", answer.dump());
  }

  ~Checker() {
    if (to_child_ >= 0) ::close(to_child_);  // the child ends at the end of its input
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  void start() {
    if (pid_ > 0) return;
    if (::access(PYTHON, X_OK) != 0) {
      throw std::runtime_error(std::string(PYTHON) + " is missing: run scripts/install-deps.sh (python3-jsonschema)");
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = checker_script().string();
    std::vector<std::string> args = {PYTHON, "-I", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, PYTHON, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error(std::string("cannot start the answer checker: ") + std::strerror(rc));
    to_child_ = in[1];
    from_child_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);  // a checker that died shows as a failed write, not a killed test
  }

  Json exchange(const Json& request) {
    const std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    for (size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::write(to_child_, line.data() + sent, line.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the answer checker stopped reading");
      sent += static_cast<size_t>(n);
    }
    while (true) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        const std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Json::parse(answer);
      }
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the answer checker ended");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::mutex mutex_;  // guards everything below: one exchange at a time
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::set<std::string> loaded_;
};

std::mutex ports_mutex;
std::map<int, Json>& ports() {  // guarded by ports_mutex
  static std::map<int, Json> documents;
  return documents;
}

}  // namespace

std::string contract_problem(const Json& document, const CheckedAnswer& answer) {
  Json request = {{"method", answer.method}, {"path", answer.path},    {"status", answer.status},
                  {"headers", answer.headers}, {"body", answer.body}};
  return Checker::instance().problem(document, std::move(request), "check");
}

std::string feed_message_problem(const Json& document, const std::string& feed_path, const std::string& message) {
  return Checker::instance().problem(document, Json{{"feed", feed_path}, {"body", message}}, "message");
}

std::string schema_problem(const Json& document, const Json& schema, const Json& value) {
  return Checker::instance().problem(document, Json{{"schema", schema}, {"value", value}}, "validate");
}

void expect_documented(const Json& document, const CheckedAnswer& answer) {
  const std::string problem = contract_problem(document, answer);
  if (!problem.empty()) {
    ADD_FAILURE() << "the answer does not match the API description: " << problem << "\n  request: " << answer.method
                  << " " << answer.path << "\n  answer: " << answer.status << " " << answer.body.substr(0, 400);
  }
}

void describe_port(int port, Json document) {
  std::lock_guard lock(ports_mutex);
  ports()[port] = std::move(document);
}

void forget_document(int port) {
  std::lock_guard lock(ports_mutex);
  ports().erase(port);
}

Json document_of(int port) {
  std::lock_guard lock(ports_mutex);
  auto it = ports().find(port);
  return it == ports().end() ? Json() : it->second;
}

}  // namespace quillmere::test_support
