#include "radio/rigctld_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <functional>

#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"

namespace quillmere {
namespace {

using test_support::FakeRigctld;
using Behavior = test_support::FakeRigctld::Behavior;
using Clock = std::chrono::steady_clock;

TEST(RigctldClient, ReadsTheRealDummyRig) {
  test_support::RealRigctld daemon;
  RigctldClient rig("127.0.0.1", daemon.port());
  EXPECT_EQ(rig.frequency(), 145000000);
  EXPECT_EQ(rig.mode(), "FM");
  EXPECT_EQ(rig.ptt(), false);
  EXPECT_EQ(rig.level("SWR"), 0.0);
  EXPECT_EQ(rig.set_mode("PKTUSB", 3000), "PKTUSB");
  EXPECT_EQ(rig.set_frequency(7074000), 7074000);
  EXPECT_TRUE(rig.stop_tx());
  Telemetry t = rig.telemetry();
  EXPECT_TRUE(t.swr.has_value());
  EXPECT_FALSE(t.temperature_c.has_value());
  EXPECT_FALSE(t.audio_drive_percent.has_value());
}

TEST(RigctldClient, NoDaemonGivesAbsentValuesAtOnce) {
  RigctldClient rig("127.0.0.1", test_support::closed_port());
  const auto begin = Clock::now();
  EXPECT_EQ(rig.frequency(), std::nullopt);
  EXPECT_EQ(rig.mode(), std::nullopt);
  EXPECT_EQ(rig.level("SWR"), std::nullopt);
  EXPECT_EQ(rig.ptt(), std::nullopt);
  EXPECT_FALSE(rig.stop_tx());
  Telemetry t = rig.telemetry();
  EXPECT_FALSE(t.swr || t.alc_percent || t.forward_power_w || t.reflected_power_w || t.voltage_v || t.current_a);
  EXPECT_GT(t.timestamp, 0);
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(900)) << "refused connections answer at once";
  EXPECT_THROW(rig.set_ptt(false), RigctldError);
}

TEST(RigctldClient, AnswerParsing) {
  FakeRigctld fake;
  RigctldClient rig("127.0.0.1", fake.port());
  struct Case {
    std::string command;
    std::string answer;
    std::function<void()> check;
    const char* why;
  } cases[] = {
      {"f", "RPRT -11\n", [&] { EXPECT_EQ(rig.frequency(), std::nullopt); }, "error report to a read is absent"},
      {"f", "\r\n  14074000.9  \r\n\n", [&] { EXPECT_EQ(rig.frequency(), 14074000); },
       "blank lines, blanks and CR LF; the fraction is truncated"},
      {"f", "-7.9\n", [&] { EXPECT_EQ(rig.frequency(), -7); }, "truncation toward zero"},
      {"f", "garbage\n", [&] { EXPECT_EQ(rig.frequency(), std::nullopt); }, "text that is not a number"},
      {"m", "RPRT -1\n", [&] { EXPECT_EQ(rig.mode(), "RPRT -1"); }, "an error report is returned as the mode"},
      {"m", "PKTUSB\n3000\n", [&] { EXPECT_EQ(rig.mode(), "PKTUSB"); }, "the passband line is ignored"},
      {"m", "", [&] { EXPECT_EQ(rig.mode(), std::nullopt); }, "empty answer"},
      {"t", "2\n", [&] { EXPECT_EQ(rig.ptt(), true); }, "any non-zero value is keyed"},
      {"t", "1.0\n", [&] { EXPECT_EQ(rig.ptt(), true); }, "a real one is keyed"},
      {"t", "0\n", [&] { EXPECT_EQ(rig.ptt(), false); }, "zero is not keyed"},
      {"T 0", "", [&] { EXPECT_TRUE(rig.stop_tx()); }, "closing without an answer counts as accepted"},
      {"T 0", "RPRT -9\n", [&] { EXPECT_FALSE(rig.stop_tx()); }, "a refused de-key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    fake.reply(c.command, c.answer);
    c.check();
  }
}

TEST(RigctldClient, TelemetryDerivesAlcPercentAndReflectedPower) {
  struct Case {
    std::string swr, alc, forward;
    std::optional<double> alc_percent, reflected;
    const char* why;
  } cases[] = {
      {"3.0", "0.5", "10.0", 50.0, 2.5, "ALC fraction to percent; SWR 3 reflects a quarter"},
      {"1.0", "1", "10.0", 100.0, 0.0, "ALC 1 is 100 percent; SWR 1 reflects nothing"},
      {"0.9", "3", "10.0", 3.0, std::nullopt, "ALC above 1 is already percent; SWR below 1 gives none"},
      {"2.0", "-0.2", "-1", -0.2, std::nullopt, "negative ALC unchanged; negative forward power gives none"},
      {"RPRT -11", "RPRT -11", "5", std::nullopt, std::nullopt, "absent readings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeRigctld fake;
    fake.reply("l SWR", c.swr + "\n");
    fake.reply("l ALC", c.alc + "\n");
    fake.reply("l RFPOWER_METER_WATTS", c.forward + "\n");
    fake.reply("l VD_METER", "13.8\n");
    fake.reply("l ID_METER", "RPRT -11\n");
    Telemetry t = RigctldClient("127.0.0.1", fake.port()).telemetry();
    EXPECT_EQ(t.alc_percent, c.alc_percent);
    EXPECT_EQ(t.reflected_power_w, c.reflected);
    EXPECT_EQ(t.voltage_v, 13.8);
    EXPECT_EQ(t.current_a, std::nullopt);
    EXPECT_EQ(fake.received(),
              (std::vector<std::string>{"l SWR", "l ALC", "l RFPOWER_METER_WATTS", "l VD_METER", "l ID_METER"}));
  }
}

TEST(RigctldClient, ChangesAreReadBack) {
  FakeRigctld fake;
  RigctldClient rig("127.0.0.1", fake.port());
  fake.reply("F 14074000", "RPRT 0\n");
  fake.reply("f", "14074010\n");
  EXPECT_EQ(rig.set_frequency(14074000), 14074010) << "the read-back value is returned as it came";
  fake.reply("M PKTUSB 3000", "RPRT -1\n");
  EXPECT_EQ(rig.set_mode("PKTUSB", 3000), std::nullopt);
  EXPECT_EQ(fake.received(), (std::vector<std::string>{"F 14074000", "f", "M PKTUSB 3000"}));

  fake.clear_received();
  EXPECT_EQ(rig.set_frequency(0), std::nullopt);
  EXPECT_EQ(rig.set_frequency(-5), std::nullopt);
  EXPECT_TRUE(fake.received().empty()) << "no connection for a frequency of 0 or below";
}

TEST(RigctldClient, KeyingWithoutPermissionSendsNothing) {
  FakeRigctld fake;
  RigctldClient rig("127.0.0.1", fake.port(), /*allow_tx=*/false);
  try {
    rig.set_ptt(true);
    FAIL() << "keying was allowed";
  } catch (const PermissionDenied& e) {
    EXPECT_STREQ(e.what(), "Live transmit is locked");
  }
  EXPECT_TRUE(fake.received().empty());
  rig.set_ptt(false);
  EXPECT_EQ(fake.received(), (std::vector<std::string>{"T 0"}));
}

TEST(RigctldClient, ExchangesDroppedBeforeTheAnswerAreRepeated) {
  FakeRigctld fake;
  RigctldClient rig("127.0.0.1", fake.port());
  fake.reply("f", "7074000\n");
  fake.reset_first(2);
  EXPECT_EQ(rig.frequency(), 7074000) << "two resets, then an answer";
  EXPECT_EQ(fake.received().size(), 3u);

  fake.clear_received();
  fake.reset_first(3);
  EXPECT_EQ(rig.frequency(), std::nullopt) << "at most three attempts";
  EXPECT_EQ(fake.received().size(), 3u);

  fake.clear_received();
  fake.behave(Behavior::CloseSilent, "f");
  EXPECT_EQ(rig.frequency(), std::nullopt);
  EXPECT_EQ(fake.received().size(), 3u) << "a connection closed without an answer is repeated too";
  fake.behave(Behavior::CloseSilent, "T 0");
  EXPECT_TRUE(rig.stop_tx()) << "a de-key that is never answered still counts as accepted";

  fake.clear_received();
  fake.refuse();
  EXPECT_EQ(rig.frequency(), std::nullopt);
  EXPECT_TRUE(fake.received().empty());
}

TEST(RigctldClient, RealDaemonAnswersEveryExchange) {
  // Hamlib's daemon drops about one one-command connection in a hundred; the repeat hides it.
  test_support::RealRigctld daemon;
  RigctldClient rig("127.0.0.1", daemon.port());
  int missing = 0;
  for (int i = 0; i < 600; ++i) {
    if (!rig.frequency()) ++missing;
  }
  EXPECT_EQ(missing, 0);
}

TEST(RigctldClient, HungDaemonIsBoundedByTheTimeout) {
  FakeRigctld fake;
  fake.behave(Behavior::Hang);
  RigctldClient rig("127.0.0.1", fake.port(), false, 0.3);
  const auto begin = Clock::now();
  EXPECT_EQ(rig.frequency(), std::nullopt);
  const auto spent = Clock::now() - begin;
  EXPECT_GE(spent, std::chrono::milliseconds(250));
  EXPECT_LT(spent, std::chrono::milliseconds(1500));
  EXPECT_EQ(fake.received().size(), 1u) << "a time-out is not retried";
}

TEST(RigctldClient, AnswersAreReadWhole) {
  FakeRigctld fake;
  RigctldClient rig("127.0.0.1", fake.port(), false, 1.0);
  fake.set_split_pause(std::chrono::milliseconds(150));
  fake.behave(Behavior::Split);
  fake.reply("f", "14074000\n");
  EXPECT_EQ(rig.frequency(), 14074000) << "a frequency split over two segments is not cut";
  fake.reply("m", "PKTUSB\n3000\n");
  EXPECT_EQ(rig.mode(), "PKTUSB");

  fake.set_split_pause(std::chrono::milliseconds(1500));
  const auto begin = Clock::now();
  EXPECT_EQ(rig.frequency(), std::nullopt) << "an answer cut by the time-out is no reading";
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1400));

  fake.behave(Behavior::Reply);
  fake.reply("f", "7074000\n" + std::string(200 * 1024, 'x') + "\n");
  EXPECT_EQ(rig.frequency(), 7074000) << "an oversized answer is cut at 64 KiB, its first line kept";
}

// A coroutine read, run to its end on an I/O context of its own.
template <class T>
T run_coroutine(boost::asio::awaitable<T> read) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(read), boost::asio::use_future);
  io.run();
  return result.get();
}

TEST(RigctldClient, CoroutineReadsAnswerAsTheBlockingOnes) {
  using std::chrono::milliseconds;
  struct Case {
    std::function<void(FakeRigctld&)> setup;
    std::optional<long long> frequency;
    size_t exchanges;
    const char* why;
  } cases[] = {
      {[](FakeRigctld& f) { f.reply("f", "7074000\n"), f.reset_first(2); }, 7074000, 3, "two resets, then an answer"},
      {[](FakeRigctld& f) { f.reset_first(3); }, std::nullopt, 3, "at most three attempts"},
      {[](FakeRigctld& f) { f.behave(Behavior::CloseSilent, "f"); }, std::nullopt, 3, "closed without an answer: repeated"},
      {[](FakeRigctld& f) { f.set_split_pause(milliseconds(150)), f.behave(Behavior::Split), f.reply("f", "14074000\n"); },
       14074000, 1, "an answer split over two segments is read whole"},
      {[](FakeRigctld& f) { f.behave(Behavior::Hang); }, std::nullopt, 1, "a hung daemon: the time-out, not repeated"},
      {[](FakeRigctld& f) { f.reply("f", "7074000\n" + std::string(200 * 1024, 'x') + "\n"); }, 7074000, 1,
       "an oversized answer is cut at 64 KiB"},
      {[](FakeRigctld& f) { f.reply("f", "garbage\n"); }, std::nullopt, 1, "text that is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const bool coroutine : {false, true}) {
      SCOPED_TRACE(coroutine ? "coroutine" : "blocking");
      FakeRigctld fake;
      c.setup(fake);
      RigctldClient rig("127.0.0.1", fake.port(), false, 0.5);
      EXPECT_EQ(coroutine ? run_coroutine(rig.async_frequency()) : rig.frequency(), c.frequency);
      EXPECT_EQ(fake.received().size(), c.exchanges);
    }
  }
  FakeRigctld fake;
  fake.reply("l SWR", "3.0\n");
  fake.reply("l ALC", "0.5\n");
  fake.reply("l RFPOWER_METER_WATTS", "10.0\n");
  fake.reply("l ID_METER", "RPRT -11\n");
  RigctldClient rig("127.0.0.1", fake.port());
  const Telemetry blocking = rig.telemetry();
  const Telemetry coroutine = run_coroutine(rig.async_telemetry());
  EXPECT_EQ(coroutine.alc_percent, 50.0);
  EXPECT_EQ(coroutine.reflected_power_w, 2.5);
  EXPECT_EQ(coroutine.current_a, std::nullopt);
  EXPECT_EQ(std::tie(coroutine.swr, coroutine.alc_percent, coroutine.forward_power_w, coroutine.reflected_power_w,
                     coroutine.voltage_v, coroutine.current_a),
            std::tie(blocking.swr, blocking.alc_percent, blocking.forward_power_w, blocking.reflected_power_w,
                     blocking.voltage_v, blocking.current_a));
  const std::vector<std::string> five = {"l SWR", "l ALC", "l RFPOWER_METER_WATTS", "l VD_METER", "l ID_METER"};
  std::vector<std::string> both = five;
  both.insert(both.end(), five.begin(), five.end());
  EXPECT_EQ(fake.received(), both) << "the same five exchanges, in the same order";
}

}  // namespace
}  // namespace quillmere
