// The transmit safety policy: decision procedure, flags, reduced-power rounding, threshold
// validation and the simulated meter readings.
#include "safety/safety.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Telemetry reading(std::optional<double> swr, std::optional<double> alc = std::nullopt,
                  std::optional<double> drive = std::nullopt, std::optional<double> temperature = std::nullopt) {
  Telemetry t;
  t.timestamp = 1717243200.0;
  t.swr = swr;
  t.alc_percent = alc;
  t.audio_drive_percent = drive;
  t.temperature_c = temperature;
  return t;
}

const char* const WITHIN = "Telemetry within configured limits";
const char* const TUNE_GUARD = "Tune guard active; normal SWR thresholds bypassed";

struct DecisionCase {
  const char* why;
  Telemetry telemetry;
  double requested;
  SafetyFlags flags;
  bool fail_closed;
  SafetyAction action;
  std::string reason;
  double allowed;
  std::optional<double> next_drive;
};

TEST(SafetyPolicy, DecisionTable) {
  const SafetyFlags none{};
  const SafetyFlags bypass{.swr_bypass = true};
  const SafetyFlags tuning{.tuning = true};
  const SafetyFlags tuning_bypass{.swr_bypass = true, .tuning = true};
  const SafetyFlags unwatched{.swr_watch = false};
  const SafetyFlags no_auto_alc{.auto_alc = false};
  const DecisionCase cases[] = {
      // Temperature: at-least comparison, no flag bypasses it.
      {"temperature exactly at the limit stops", reading(1.1, 0, 40, 65.0), 10, none, true, SafetyAction::STOP,
       "Radio temperature limit exceeded", 0, {}},
      {"temperature stop ignores swr_bypass", reading(1.1, 0, 40, 65.0), 10, bypass, true, SafetyAction::STOP,
       "Radio temperature limit exceeded", 0, {}},
      {"temperature stop ignores tuning", reading(1.1, 0, 40, 70.0), 10, tuning, false, SafetyAction::STOP,
       "Radio temperature limit exceeded", 0, {}},
      {"temperature stop comes before a missing SWR", reading(std::nullopt, 0, 40, 80.0), 10, none, true,
       SafetyAction::STOP, "Radio temperature limit exceeded", 0, {}},
      {"temperature just under the limit is fine", reading(1.1, 0, 40, 64.9), 10, none, true, SafetyAction::CLEAR,
       WITHIN, 10, {}},
      // Hard SWR limit: no flag bypasses it.
      {"SWR exactly 4.0 is the hard stop", reading(4.0), 10, none, true, SafetyAction::STOP,
       "Hard SWR emergency limit exceeded", 0, {}},
      {"hard stop applies with swr_bypass", reading(4.0), 10, bypass, true, SafetyAction::STOP,
       "Hard SWR emergency limit exceeded", 0, {}},
      {"hard stop applies while tuning", reading(4.5), 10, tuning, true, SafetyAction::STOP,
       "Hard SWR emergency limit exceeded", 0, {}},
      {"hard stop applies without swr_watch or fail_closed", reading(4.0), 10, unwatched, false, SafetyAction::STOP,
       "Hard SWR emergency limit exceeded", 0, {}},
      // Normal SWR thresholds, default flags.
      {"SWR 3.0 stops", reading(3.0), 10, none, true, SafetyAction::STOP, "SWR stop threshold exceeded", 0, {}},
      {"SWR 2.5 reduces to half power", reading(2.5), 10, none, true, SafetyAction::REDUCE_POWER,
       "SWR elevated; backing power down", 5.0, {}},
      {"SWR 2.6 with 10 W reduces to 5.0", reading(2.6), 10, none, true, SafetyAction::REDUCE_POWER,
       "SWR elevated; backing power down", 5.0, {}},
      {"SWR 2.0 warns with the full allowed power", reading(2.0), 10, none, true, SafetyAction::WARN,
       "SWR warning threshold exceeded", 10, {}},
      {"SWR 1.99 clears", reading(1.99), 10, none, true, SafetyAction::CLEAR, WITHIN, 10, {}},
      {"normal SWR thresholds apply with fail_closed off", reading(3.2), 10, none, false, SafetyAction::STOP,
       "SWR stop threshold exceeded", 0, {}},
      // Flags that skip the normal SWR thresholds.
      {"SWR 3.5 while tuning: tune guard with the tune power cap", reading(3.5), 10, tuning, true,
       SafetyAction::CLEAR, TUNE_GUARD, 5.0, {}},
      {"SWR 3.5 with swr_bypass clears", reading(3.5), 10, bypass, true, SafetyAction::CLEAR, WITHIN, 10, {}},
      {"SWR 3.5 without swr_watch clears", reading(3.5), 10, unwatched, true, SafetyAction::CLEAR, WITHIN, 10, {}},
      // Missing SWR.
      {"missing SWR stops when failing closed", reading(std::nullopt), 10, none, true, SafetyAction::STOP,
       "SWR telemetry unavailable", 0, {}},
      {"missing SWR stops while tuning", reading(std::nullopt), 10, tuning, true, SafetyAction::STOP,
       "SWR telemetry unavailable", 0, {}},
      {"missing SWR stops while tuning even with swr_bypass", reading(std::nullopt), 10, tuning_bypass, true,
       SafetyAction::STOP, "SWR telemetry unavailable", 0, {}},
      {"missing SWR with swr_bypass alone goes on to clear", reading(std::nullopt), 10, bypass, true,
       SafetyAction::CLEAR, WITHIN, 10, {}},
      {"missing SWR with swr_bypass alone goes on to the ALC step", reading(std::nullopt, 6, 10), 10, bypass, true,
       SafetyAction::WARN, "ALC detected; lowering audio drive", 10, 8.0},
      {"missing SWR without swr_watch clears", reading(std::nullopt), 10, unwatched, true, SafetyAction::CLEAR,
       WITHIN, 10, {}},
      {"missing SWR never stops with fail_closed off", reading(std::nullopt), 10, none, false, SafetyAction::CLEAR,
       WITHIN, 10, {}},
      {"missing SWR never stops with fail_closed off, tuning", reading(std::nullopt), 10, tuning, false,
       SafetyAction::CLEAR, TUNE_GUARD, 5.0, {}},
      {"an SWR reading that is not a number counts as missing", reading(NaN), 10, none, true, SafetyAction::STOP,
       "SWR telemetry unavailable", 0, {}},
      // ALC: strictly greater; a lower drive only when the current one is known, floor 1.0.
      {"ALC exactly 5.0 is no overdrive", reading(1.1, 5.0, 10), 10, none, true, SafetyAction::CLEAR, WITHIN, 10,
       {}},
      {"ALC 6 with drive 10 lowers the drive to 8", reading(1.1, 6, 10), 10, none, true, SafetyAction::WARN,
       "ALC detected; lowering audio drive", 10, 8.0},
      {"ALC with drive 2.5 lowers to the 1.0 floor", reading(1.1, 6, 2.5), 10, none, true, SafetyAction::WARN,
       "ALC detected; lowering audio drive", 10, 1.0},
      {"ALC over its limit without a drive reading warns on its own (a live radio)", reading(1.1, 14.3, std::nullopt),
       10, none, true, SafetyAction::WARN, "ALC detected; lowering audio drive", 10, {}},
      {"ALC at its limit without a drive reading clears", reading(1.1, 5.0, std::nullopt), 10, none, true,
       SafetyAction::CLEAR, WITHIN, 10, {}},
      {"ALC step is off without auto_alc", reading(1.1, 50, 10), 10, no_auto_alc, true, SafetyAction::CLEAR, WITHIN,
       10, {}},
      {"ALC step applies while tuning, with the tune cap", reading(3.5, 6, 10), 10, tuning, true, SafetyAction::WARN,
       "ALC detected; lowering audio drive", 5.0, 8.0},
      {"SWR warning wins over ALC", reading(2.1, 6, 10), 10, none, true, SafetyAction::WARN,
       "SWR warning threshold exceeded", 10, {}},
      // Allowed power.
      {"0.5 W requested clears at the minimum power 1.0", reading(1.1), 0.5, none, true, SafetyAction::CLEAR, WITHIN,
       1.0, {}},
      {"10 W while tuning is capped at 5.0", reading(1.1), 10, tuning, true, SafetyAction::CLEAR, TUNE_GUARD, 5.0, {}},
      {"3 W while tuning stays 3", reading(1.1), 3, tuning, true, SafetyAction::CLEAR, TUNE_GUARD, 3.0, {}},
  };
  const SafetyController closed;
  const SafetyController open(SafetyThresholds{}, false);
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.why);
    const SafetyDecision d = (c.fail_closed ? closed : open).evaluate(c.telemetry, c.requested, c.flags);
    EXPECT_EQ(to_string(d.action), to_string(c.action));
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.requested_power_w, c.requested);
    EXPECT_EQ(d.allowed_power_w, c.allowed);
    EXPECT_EQ(d.next_audio_drive_percent, c.next_drive);
  }
}

// Which check each flag skips: every row is one check, tried under each flag alone.
TEST(SafetyPolicy, FlagTable) {
  enum Outcome { Applies, Skipped };
  struct FlagCase {
    const char* why;
    Telemetry telemetry;
    std::string reason_when_applied;
    Outcome swr_bypass, tuning, swr_watch_off, fail_closed_off;
  };
  const FlagCase cases[] = {
      {"temperature stop", reading(1.1, 0, 40, 66), "Radio temperature limit exceeded", Applies, Applies, Applies,
       Applies},
      {"SWR-unavailable stop", reading(std::nullopt), "SWR telemetry unavailable", Skipped, Applies, Skipped, Skipped},
      {"hard SWR stop", reading(4.2), "Hard SWR emergency limit exceeded", Applies, Applies, Applies, Applies},
      {"SWR stop", reading(3.1), "SWR stop threshold exceeded", Skipped, Skipped, Skipped, Applies},
      {"SWR reduce", reading(2.7), "SWR elevated; backing power down", Skipped, Skipped, Skipped, Applies},
      {"SWR warn", reading(2.2), "SWR warning threshold exceeded", Skipped, Skipped, Skipped, Applies},
      {"ALC drive step", reading(1.1, 9, 20), "ALC detected; lowering audio drive", Applies, Applies, Applies,
       Applies},
  };
  struct Variant {
    const char* name;
    SafetyFlags flags;
    bool fail_closed;
    Outcome FlagCase::*column;
  };
  const Variant variants[] = {
      {"swr_bypass on", {.swr_bypass = true}, true, &FlagCase::swr_bypass},
      {"tuning on", {.tuning = true}, true, &FlagCase::tuning},
      {"swr_watch off", {.swr_watch = false}, true, &FlagCase::swr_watch_off},
      {"fail_closed off", {}, false, &FlagCase::fail_closed_off},
  };
  for (const FlagCase& c : cases) {
    // Without any flag every check applies.
    {
      SCOPED_TRACE(std::string(c.why) + " / no flags");
      EXPECT_EQ(SafetyController().evaluate(c.telemetry, 10).reason, c.reason_when_applied);
    }
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(c.why) + " / " + v.name);
      const SafetyDecision d = SafetyController(SafetyThresholds{}, v.fail_closed).evaluate(c.telemetry, 10, v.flags);
      if (c.*(v.column) == Applies) {
        EXPECT_EQ(d.reason, c.reason_when_applied);
      } else {
        EXPECT_NE(d.reason, c.reason_when_applied);
        EXPECT_NE(d.action, SafetyAction::STOP);
      }
    }
  }
  // "skipped, unless tuning": tuning brings the SWR-unavailable stop back with either flag.
  const SafetyController controller;
  EXPECT_EQ(controller.evaluate(reading(std::nullopt), 10, {.swr_bypass = true, .tuning = true}).reason,
            "SWR telemetry unavailable");
  EXPECT_EQ(controller.evaluate(reading(std::nullopt), 10, {.swr_watch = false, .tuning = true}).reason,
            "SWR telemetry unavailable");
}

// Half the requested power, rounded to 0.1 with ties to even on the exact double product,
// never below the minimum power.
TEST(SafetyPolicy, ReducedPowerRounding) {
  struct Case {
    const char* why;
    double requested;
    double allowed;
  };
  const Case cases[] = {
      {"10 W halves exactly", 10.0, 5.0},
      {"1.25 is an exact tie: rounds to the even digit", 2.5, 1.2},
      {"2.25 is an exact tie: rounds to the even digit", 4.5, 2.2},
      {"2.7 * 0.5 lies just above 1.35", 2.7, 1.4},
      {"3.3 * 0.5 lies just below 1.65", 3.3, 1.6},
      {"0.75 is raised to the minimum 1.0", 1.5, 1.0},
      {"0.75 rounded would be 0.8, still raised", 1.6, 1.0},
      {"a small request stays at the minimum", 0.2, 1.0},
      {"large power", 100.0, 50.0},
  };
  const SafetyController controller;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const SafetyDecision d = controller.evaluate(reading(2.6), c.requested);
    EXPECT_EQ(d.action, SafetyAction::REDUCE_POWER);
    EXPECT_DOUBLE_EQ(d.allowed_power_w, c.allowed);
    EXPECT_EQ(d.requested_power_w, c.requested);
  }
}

TEST(SafetyPolicy, ThresholdsAreValidatedAndUsed) {
  struct Case {
    const char* why;
    SafetyThresholds thresholds;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"defaults are valid", {}, ""},
      {"exactly 1.0 is allowed", {.swr_warn = 1.0, .swr_reduce = 1.0, .swr_stop = 1.0, .swr_hard_stop = 1.0}, ""},
      {"warn below 1.0", {.swr_warn = 0.99}, "swr_warn must be at least 1.0"},
      {"reduce below 1.0", {.swr_reduce = 0.5}, "swr_reduce must be at least 1.0"},
      {"stop below 1.0", {.swr_stop = 0.0}, "swr_stop must be at least 1.0"},
      {"hard stop below 1.0", {.swr_hard_stop = -4.0}, "swr_hard_stop must be at least 1.0"},
      {"not a number", {.swr_warn = NaN}, "swr_warn must be at least 1.0"},
      {"thresholds are not compared with one another", {.swr_warn = 3.0, .swr_reduce = 1.5}, ""},
      {"other fields are unbounded", {.max_temp_c = -10, .minimum_power_w = -1, .tune_power_w = 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.message.empty()) {
      EXPECT_NO_THROW(SafetyController{c.thresholds});
    } else {
      try {
        SafetyController controller(c.thresholds);
        ADD_FAILURE() << "accepted";
      } catch (const InvalidValue& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
  // Custom thresholds are what the policy tests, in its fixed order.
  const SafetyController strict({.swr_warn = 1.5, .swr_reduce = 1.7, .swr_stop = 1.9, .swr_hard_stop = 2.5,
                                 .max_temp_c = 50, .minimum_power_w = 2, .tune_power_w = 3});
  EXPECT_EQ(strict.evaluate(reading(1.5), 10).action, SafetyAction::WARN);
  EXPECT_EQ(strict.evaluate(reading(1.8), 10).action, SafetyAction::REDUCE_POWER);
  EXPECT_EQ(strict.evaluate(reading(1.9), 10).reason, "SWR stop threshold exceeded");
  EXPECT_EQ(strict.evaluate(reading(2.5), 10, {.tuning = true}).reason, "Hard SWR emergency limit exceeded");
  EXPECT_EQ(strict.evaluate(reading(1.1, 0, 0, 50), 10).action, SafetyAction::STOP);
  EXPECT_EQ(strict.evaluate(reading(1.1), 1).allowed_power_w, 2.0);
  EXPECT_EQ(strict.evaluate(reading(1.1), 10, {.tuning = true}).allowed_power_w, 3.0);
  // An inconsistent order is tested as given: the stop threshold below the warn one stops.
  const SafetyController odd({.swr_warn = 3.0, .swr_reduce = 3.0, .swr_stop = 1.5});
  EXPECT_EQ(odd.evaluate(reading(1.6), 10).reason, "SWR stop threshold exceeded");
}

TEST(SafetyPolicy, DecisionJsonKeepsMemberOrder) {
  const SafetyController controller;
  EXPECT_EQ(to_json(controller.evaluate(reading(1.1, 6, 10), 10)).dump(),
            R"({"action":"warn","reason":"ALC detected; lowering audio drive","requested_power_w":10.0,)"
            R"("allowed_power_w":10.0,"next_audio_drive_percent":8.0})");
  EXPECT_EQ(to_json(controller.evaluate(reading(2.6), 2.7)).dump(),
            R"({"action":"reduce_power","reason":"SWR elevated; backing power down","requested_power_w":2.7,)"
            R"("allowed_power_w":1.4,"next_audio_drive_percent":null})");
  EXPECT_EQ(to_string(SafetyAction::CLEAR), "clear");
  EXPECT_EQ(to_string(SafetyAction::STOP), "stop");
}

TEST(SimulatedTelemetry, PlausibleAndAlwaysClearsUnderDefaults) {
  const SafetyController controller;
  // Sample a full period of the slow temperature swing (2π·24 s) and beyond, at odd steps.
  for (double t = 1.7e9; t < 1.7e9 + 2000.0; t += 0.37) {
    const Telemetry s = simulated_telemetry(t);
    ASSERT_EQ(s.timestamp, t);
    ASSERT_TRUE(s.swr && s.temperature_c);
    ASSERT_GE(*s.swr, 1.20);
    ASSERT_LE(*s.swr, 1.30);
    ASSERT_GE(*s.temperature_c, 37.0);
    ASSERT_LE(*s.temperature_c, 39.0);
    // Rounded to two and one decimals.
    ASSERT_EQ(*s.swr, std::round(*s.swr * 100) / 100);
    ASSERT_EQ(*s.temperature_c, std::round(*s.temperature_c * 10) / 10);
    const SafetyDecision normal = controller.evaluate(s, 10);
    ASSERT_EQ(normal.action, SafetyAction::CLEAR) << "t=" << t;
    ASSERT_EQ(normal.reason, WITHIN);
    const SafetyDecision tune = controller.evaluate(s, 10, {.tuning = true});
    ASSERT_EQ(tune.reason, TUNE_GUARD) << "t=" << t;
  }
  const Telemetry s = simulated_telemetry(0.0);
  EXPECT_EQ(s.swr, 1.25);
  EXPECT_EQ(s.temperature_c, 38.0);
  EXPECT_EQ(s.alc_percent, 0.0);
  EXPECT_EQ(s.forward_power_w, 9.0);
  EXPECT_EQ(s.reflected_power_w, 0.2);
  EXPECT_EQ(s.audio_drive_percent, 42.0);
  EXPECT_FALSE(s.voltage_v.has_value());
  EXPECT_FALSE(s.current_a.has_value());
  // At t = 4π the phase is π/2: the top of the SWR swing.
  EXPECT_EQ(simulated_telemetry(4 * M_PI).swr, 1.3);
  const double before = now_seconds();
  const Telemetry now = simulated_telemetry();
  EXPECT_GE(now.timestamp, before);
  EXPECT_LE(now.timestamp, now_seconds());
}

}  // namespace
}  // namespace quillmere
