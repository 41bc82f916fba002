#include "radio/radio_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

using std::chrono::milliseconds;

// Turns go in the order they were asked for, to blocking and asynchronous callers alike, and
// a turn passes to the next in line without the gate ever being free in between.
TEST(RadioGate, TurnsGoInTheOrderAskedAndPassStraightOn) {
  auto gate = std::make_shared<RadioGate>();
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const std::string& who) {
    std::lock_guard lock(m);
    order.push_back(who);
  };

  gate->enter();  // the running operation
  std::vector<std::unique_ptr<RadioTurn>> async_turns;  // held until the test lets them go
  gate->enter_async([&] {
    note("first, asynchronous");
    async_turns.push_back(std::make_unique<RadioTurn>(gate));
  });
  auto blocking = std::async(std::launch::async, [&] {
    gate->enter();
    note("second, blocking");
    RadioTurn turn(gate);
  });
  while (gate->waiting() < 2) std::this_thread::sleep_for(milliseconds(1));
  gate->enter_async([&] { note("third, asynchronous"); });
  EXPECT_EQ(gate->waiting(), 3u);
  EXPECT_TRUE(order.empty()) << "nobody runs while the turn is held";

  gate->leave();  // to the first in line, on this thread
  ASSERT_EQ(order, std::vector<std::string>{"first, asynchronous"});
  bool jumped = false;
  gate->enter_async([&] { jumped = true; });
  EXPECT_FALSE(jumped) << "a newcomer waits while the turn passes along the line";

  async_turns.clear();  // the first ends; the blocking one runs and ends; the third takes its turn
  blocking.get();
  EXPECT_EQ(order, (std::vector<std::string>{"first, asynchronous", "second, blocking", "third, asynchronous"}));
  EXPECT_FALSE(jumped);
  gate->leave();  // the third's turn ends: the newcomer's comes
  EXPECT_TRUE(jumped);
  gate->leave();
  bool free_now = false;
  gate->enter_async([&] { free_now = true; });
  EXPECT_TRUE(free_now) << "with every turn over, a new one is given at once";
}

}  // namespace
}  // namespace quillmere
