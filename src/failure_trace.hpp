// The trace of unexpected failures: one short line on standard error (the journal under
// systemd) for each answer 500, session error other than a normal close, or lost event.
//
// A line names what failed and, for a request, its method and route pattern; it never holds
// a token, a header value or a body. At most LINES_PER_SECOND lines are written in any one
// second so that a flood cannot fill the journal; the lines left out are counted and the
// next line written says how many. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace quillmere {

class FailureTrace {
 public:
  static constexpr int LINES_PER_SECOND = 5;
  using Clock = std::chrono::steady_clock;

  // Writes to `out`; `now` gives the time (tests pass a clock of their own).
  explicit FailureTrace(std::ostream& out, std::function<Clock::time_point()> now = Clock::now);

  // "quillmere: {what} ({method} {route})", or "quillmere: {what}" without a method.
  // Control characters in the parts are replaced by '?'; each part is cut at 200 bytes.
  void report(std::string_view what, std::string_view method = {}, std::string_view route = {});

 private:
  std::mutex mutex_;  // guards everything below
  std::ostream& out_;
  std::function<Clock::time_point()> now_;
  Clock::time_point window_start_{};
  int written_in_window_ = 0;
  long long left_out_ = 0;
};

// The process's trace, writing to standard error.
FailureTrace& failure_trace();

// Shorthand for failure_trace().report(...).
void trace_failure(std::string_view what, std::string_view method = {}, std::string_view route = {});

}  // namespace quillmere
