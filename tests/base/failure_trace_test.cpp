/*
 * Checks the one-line failure reports that a trace writes to a stream. The trace gets a string
 * stream, whose text is split into lines and compared with what a log reader would see. The flood
 * test also hands in a clock function that reads a local variable, so time moves only when the
 * test moves it.
 */
#include "failure_trace.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quillmere {
namespace {

using Clock = FailureTrace::Clock;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(FailureTrace, OneCleanLinePerFailureWithMethodAndRoute) {
  std::ostringstream out;
  FailureTrace trace(out);
  trace.report("answer 500", "POST", "/api/v1/radio/frequency");
  trace.report("session error: connection reset");
  // Carriage return and line feed each become one question mark, in the message and in the route
  // alike, so a report can't start a second line.
  trace.report("event lost\r\nforged: line", "GET", "/x\n");
  EXPECT_EQ(lines_of(out.str()), (std::vector<std::string>{
                                      "quillmere: answer 500 (POST /api/v1/radio/frequency)",
                                      "quillmere: session error: connection reset",
                                      "quillmere: event lost??forged: line (GET /x?)",
                                  }));
}

TEST(FailureTrace, AFloodIsCutToAFewLinesASecondAndTheRestCounted) {
  std::ostringstream out;
  Clock::time_point now{};
  FailureTrace trace(out, [&] { return now; });
  // The clock stands still here, so all 1000 reports fall within the same second.
  for (int i = 0; i < 1000; ++i) trace.report("answer 500", "GET", "/a");
  EXPECT_EQ(lines_of(out.str()).size(), static_cast<size_t>(FailureTrace::LINES_PER_SECOND));

  // Just over one second later a report is written again. It carries the count of the lines held
  // back, 1000 less those written, at its own end, so the output grows by one line and not two.
  now += std::chrono::milliseconds(1001);
  trace.report("answer 500", "GET", "/b");
  auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), static_cast<size_t>(FailureTrace::LINES_PER_SECOND) + 1);
  EXPECT_EQ(lines.back(), "quillmere: answer 500 (GET /b) [" +
                              std::to_string(1000 - FailureTrace::LINES_PER_SECOND) + " similar lines left out]");
}

}  // namespace
}  // namespace quillmere
