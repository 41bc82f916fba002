#include "failure_trace.hpp"

#include <iostream>

namespace quillmere {
namespace {

constexpr size_t MAX_PART_BYTES = 200;

std::string clean(std::string_view part) {
  std::string out(part.substr(0, MAX_PART_BYTES));
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return out;
}

}  // namespace

FailureTrace::FailureTrace(std::ostream& out, std::function<Clock::time_point()> now)
    : out_(out), now_(std::move(now)) {}

void FailureTrace::report(std::string_view what, std::string_view method, std::string_view route) {
  std::string line = "quillmere: " + clean(what);
  if (!method.empty()) line += " (" + clean(method) + " " + clean(route) + ")";
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    written_in_window_ = 0;
  }
  if (written_in_window_ >= LINES_PER_SECOND) {
    ++left_out_;
    return;
  }
  ++written_in_window_;
  if (left_out_ > 0) {
    line += " [" + std::to_string(left_out_) + " similar lines left out]";
    left_out_ = 0;
  }
  out_ << line << '\n' << std::flush;
}

FailureTrace& failure_trace() {
  static FailureTrace trace(std::cerr);
  return trace;
}

void trace_failure(std::string_view what, std::string_view method, std::string_view route) {
  failure_trace().report(what, method, route);
}

}  // namespace quillmere
