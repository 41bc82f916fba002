#include "http/work_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::http {
namespace {

// Jobs that hold their thread until the gate opens.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_arrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Jobs posted in a burst, before the lane's threads had any chance to run: a thread that is
// free takes its job however late it gets to it, so the burst is refused only beyond the
// busy threads and the full line.
TEST(WorkLane, ABurstFillsTheFreeThreadsAndTheLineThenIsRefused) {
  for (const size_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    constexpr size_t WAITING = 2;
    Gate gate;
    std::atomic<size_t> ran{0};
    std::vector<size_t> order;
    std::mutex order_mutex;
    {
      WorkLane lane("test-lane", threads, WAITING, "busy");
      struct OpenAtExit {  // the lane's threads are let go before it joins them
        Gate& gate;
        ~OpenAtExit() { gate.open(); }
      } open_at_exit{gate};
      auto job = [&](size_t n) {
        return [&, n] {
          gate.pass();
          std::lock_guard lock(order_mutex);
          order.push_back(n);
          ++ran;
        };
      };
      for (size_t n = 0; n < threads + WAITING; ++n) EXPECT_TRUE(lane.try_post(job(n))) << "job " << n;
      EXPECT_FALSE(lane.try_post(job(99))) << "every thread busy and the line full";

      ASSERT_TRUE(gate.wait_arrived(static_cast<int>(threads)));
      EXPECT_EQ(lane.waiting(), WAITING);
      EXPECT_FALSE(lane.try_post(job(99))) << "still full once the threads run";
      gate.open();
      for (int i = 0; i < 1000 && ran < threads + WAITING; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(ran, threads + WAITING);

      // Finished jobs give their places back: the same burst is taken again.
      for (size_t n = 0; n < threads + WAITING; ++n) {
        bool posted = false;
        for (int i = 0; i < 1000 && !(posted = lane.try_post(job(100 + n))); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(posted) << "again " << n;
      }
    }  // the destructor finishes the queued jobs
    EXPECT_EQ(ran, 2 * (threads + WAITING));
    if (threads == 1) {
      EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 100, 101, 102})) << "one thread takes jobs in order";
    }
  }
}

// A job may hold the last owner of its own lane (a reader of the radio owns the radio, and
// the radio's lane): the lane then ends on its own thread, which must not join itself.
TEST(WorkLane, AJobMayHoldTheLastOwnerOfItsLane) {
  auto lane = std::make_shared<WorkLane>("test-lane", 1, 2, "busy");
  const std::weak_ptr<WorkLane> watch = lane;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(lane->try_post([keep = lane, &ran] { ran = true; }));
  lane.reset();
  for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(watch.expired()) << "let go when its job ended";
}

}  // namespace
}  // namespace quillmere::http
