#include "radio/rigctld_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>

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
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    fake.reply(c.command, c.answer);
    c.check();
  }
}

TEST(RigctldClient, DekeyIsJudgedByThePttReadBack) {
  struct Case {
    const char* release;   // the answer to "T 0"
    const char* read_back;  // the answer to "t"
    bool stopped;
    const char* why;
  } cases[] = {
      {"RPRT 0\n", "0\n", true, "released and read back released"},
      {"RPRT 0\n", "1\n", false, "accepted, but the radio still reads keyed"},
      {"RPRT -9\n", "0\n", true, "refused, but the radio reads released"},
      {"RPRT 0\n", "RPRT -11\n", true, "a radio that cannot report PTT: the release's own answer"},
      {"RPRT -9\n", "RPRT -11\n", false, "a refused release the radio cannot confirm"},
      {"", "RPRT -11\n", true, "closing without an answer counts as accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeRigctld fake;
    fake.reply("T 0", c.release);
    fake.reply("t", c.read_back);
    EXPECT_EQ(RigctldClient("127.0.0.1", fake.port()).stop_tx(), c.stopped);
    const auto received = fake.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), "T 0") << "the release goes first";
    EXPECT_EQ(received.back(), "t");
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
  // A daemon without a cache (no number for "\get_cache") is read as it is.
  EXPECT_EQ(fake.received(),
            (std::vector<std::string>{"\\get_cache", "F 14074000", "f", "\\get_cache", "M PKTUSB 3000"}));
  EXPECT_EQ(fake.connections(), 2) << "one connection for each change and its read-back";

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

TEST(RigctldClient, AnOperationKeepsOneConnectionAndReopensItAfterADrop) {
  FakeRigctld fake;
  fake.set_default_reply("1.5\n");
  fake.reply("t", "0\n");
  const RigctldClient rig("127.0.0.1", fake.port());
  MeterReading reading = rig.meters();
  EXPECT_EQ(reading.telemetry.swr, 1.5);
  EXPECT_EQ(reading.ptt, false);
  EXPECT_EQ(fake.received().size(), 6u);
  EXPECT_EQ(fake.connections(), 1) << "six commands, one connection";

  // The daemon resets the connection at the second level: it is sent again on a fresh
  // connection, and the levels after it follow on that one.
  fake.clear_received();
  fake.behave(Behavior::Reset, "l ALC");
  const int before = fake.connections();
  reading = rig.meters();
  EXPECT_EQ(reading.telemetry.swr, 1.5);
  EXPECT_EQ(reading.telemetry.alc_percent, std::nullopt) << "reset three times";
  EXPECT_EQ(reading.telemetry.current_a, 1.5);
  EXPECT_EQ(fake.received(), (std::vector<std::string>{"l SWR", "l ALC", "l ALC", "l ALC", "l RFPOWER_METER_WATTS",
                                                       "l VD_METER", "l ID_METER", "t"}));
  EXPECT_EQ(fake.connections() - before, 4);
}

TEST(RigctldClient, ATimeOutEndsTheOperation) {
  FakeRigctld fake;
  fake.set_default_reply("1.5\n");
  fake.behave(Behavior::Hang, "l ALC");
  const RigctldClient rig("127.0.0.1", fake.port(), false, 0.3);
  const auto begin = Clock::now();
  const Telemetry t = rig.telemetry();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000)) << "one time-out, not four";
  EXPECT_EQ(t.swr, 1.5);
  EXPECT_FALSE(t.alc_percent || t.forward_power_w || t.voltage_v || t.current_a);
  // The daemon is still at the hung command: the later ones would only queue behind it.
  EXPECT_EQ(fake.received(), (std::vector<std::string>{"l SWR", "l ALC"}));
  fake.release_hangs();
}

TEST(RigctldClient, SlowAnswersWithinTheLimitAreWaitedFor) {
  // Hamlib takes seconds for a command the radio does not answer at once (its time-out and
  // retries for the model); an exchange that gave up after one second lost such answers.
  FakeRigctld fake;
  fake.reply("f", "7074000\n");
  fake.reply("t", "0\n");
  fake.delay("f", std::chrono::milliseconds(1300));
  fake.delay("T 0", std::chrono::milliseconds(1200));
  const RigctldClient rig("127.0.0.1", fake.port(), false, 3.0);
  EXPECT_EQ(rig.frequency(), 7074000);
  EXPECT_TRUE(rig.stop_tx()) << "a de-key the radio releases after 1.2 s";
  EXPECT_EQ(fake.received(), (std::vector<std::string>{"f", "T 0", "\\get_cache", "t"}));
}

TEST(RigctldClient, ReadBacksComeFromTheRadioNotTheDaemonsCache) {
  FakeRigctld fake;
  test_support::CatRadio radio;
  radio.mode = "PKTUSB";
  radio.modes = {"USB", "PKTUSB"};  // no PKTLSB: the radio stays in PKTUSB
  radio.cache_ms = 500;
  test_support::CatRadio::serve(fake, radio);
  const RigctldClient rig("127.0.0.1", fake.port());
  EXPECT_EQ(rig.set_mode("PKTLSB", 3000), "PKTUSB");
  EXPECT_EQ(fake.received(), (std::vector<std::string>{"\\get_cache", "\\set_cache 0", "M PKTLSB 3000", "m",
                                                       "\\set_cache 500"}));
  EXPECT_EQ(radio.cache_ms, 500) << "the daemon's cache time is set back";
  EXPECT_EQ(rig.mode(), "PKTLSB") << "a plain read is the cache's, as the daemon answers it";
}

TEST(RigctldClient, TuneSetsTheModeAgainWhenTheBandBroughtItsOwn) {
  struct Case {
    const char* why;
    std::map<long long, std::string> band_modes;
    long long highest_hz;
    long long frequency_hz;
    std::optional<std::string> mode;
    std::optional<long long> read_back_hz;
    std::vector<std::string> after_tuning;  // the commands after "F"
  };
  const Case cases[] = {
      {"40 m kept LSB: the mode is set again and both are read back", {{7, "LSB"}}, 450000000, 7074000, "PKTUSB",
       7074000, {"F 7074000", "f", "m", "M PKTUSB 3000", "m", "f", "\\set_cache 500"}},
      {"a band without a memory keeps the mode", {}, 450000000, 7074000, "PKTUSB", 7074000,
       {"F 7074000", "f", "m", "\\set_cache 500"}},
      {"a radio without 2 m stays where it was", {}, 60000000, 144174000, "PKTUSB", 14074000,
       {"F 144174000", "f", "\\set_cache 500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeRigctld fake;
    test_support::CatRadio radio;
    radio.mode_per_band = true;
    radio.band_modes = c.band_modes;
    radio.highest_hz = c.highest_hz;
    radio.cache_ms = 500;
    test_support::CatRadio::serve(fake, radio);
    const Tuning t = RigctldClient("127.0.0.1", fake.port()).tune(c.frequency_hz, "PKTUSB", 3000);
    EXPECT_EQ(t.mode, c.mode);
    EXPECT_EQ(t.frequency_hz, c.read_back_hz);
    std::vector<std::string> expected = {"\\get_cache", "\\set_cache 0", "M PKTUSB 3000", "m"};
    expected.insert(expected.end(), c.after_tuning.begin(), c.after_tuning.end());
    EXPECT_EQ(fake.received(), expected);
    EXPECT_EQ(fake.connections(), 1);
  }
}

}  // namespace
}  // namespace quillmere
