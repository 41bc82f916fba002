#include "safety/safety.hpp"

#include <algorithm>
#include <cmath>

#include "json_text.hpp"

namespace quillmere {
namespace {

// A reading that is present and a number; NaN is treated like no reading at all.
std::optional<double> reading(const std::optional<double>& value) {
  if (value && !std::isnan(*value)) return value;
  return std::nullopt;
}

SafetyDecision decide(SafetyAction action, std::string reason, double requested, double allowed,
                      std::optional<double> next_drive = std::nullopt) {
  return SafetyDecision{action, std::move(reason), requested, allowed, next_drive};
}

}  // namespace

std::string to_string(SafetyAction action) {
  switch (action) {
    case SafetyAction::CLEAR:
      return "clear";
    case SafetyAction::WARN:
      return "warn";
    case SafetyAction::REDUCE_POWER:
      return "reduce_power";
    case SafetyAction::STOP:
      return "stop";
  }
  return "stop";
}

void SafetyThresholds::validate() const {
  const std::pair<const char*, double> bounded[] = {
      {"swr_warn", swr_warn}, {"swr_reduce", swr_reduce}, {"swr_stop", swr_stop}, {"swr_hard_stop", swr_hard_stop}};
  for (const auto& [name, value] : bounded) {
    if (!(value >= 1.0)) {  // also refuses NaN
      throw InvalidValue(std::string(name) + " must be at least 1.0");
    }
  }
}

Json to_json(const SafetyDecision& decision) {
  Json j = Json::object();
  j["action"] = to_string(decision.action);
  j["reason"] = decision.reason;
  j["requested_power_w"] = decision.requested_power_w;
  j["allowed_power_w"] = decision.allowed_power_w;
  j["next_audio_drive_percent"] =
      decision.next_audio_drive_percent ? Json(*decision.next_audio_drive_percent) : Json(nullptr);
  return j;
}

SafetyController::SafetyController(SafetyThresholds thresholds, bool fail_closed)
    : thresholds_(thresholds), fail_closed_(fail_closed) {
  thresholds_.validate();
}

SafetyDecision SafetyController::evaluate(const Telemetry& telemetry, double requested_power_w,
                                          const SafetyFlags& flags) const {
  const SafetyThresholds& t = thresholds_;
  const double requested = requested_power_w;

  // 1. Allowed power: never below the minimum; capped at the tune power while tuning.
  double allowed = std::max(t.minimum_power_w, requested);
  if (flags.tuning) allowed = std::min(allowed, t.tune_power_w);

  // 2. Temperature: no flag bypasses it.
  if (auto temperature = reading(telemetry.temperature_c); temperature && *temperature >= t.max_temp_c) {
    return decide(SafetyAction::STOP, "Radio temperature limit exceeded", requested, 0.0);
  }

  const bool normal_swr_watched = flags.swr_watch && !flags.swr_bypass && !flags.tuning;
  if (auto swr = reading(telemetry.swr); !swr) {
    // 3. No SWR reading: fail closed unless the operator bypasses the normal thresholds.
    if (fail_closed_ && (flags.tuning || (flags.swr_watch && !flags.swr_bypass))) {
      return decide(SafetyAction::STOP, "SWR telemetry unavailable", requested, 0.0);
    }
  } else {
    // 4. SWR present: the hard limit always applies, the normal ones only when watched.
    if (*swr >= t.swr_hard_stop) {
      return decide(SafetyAction::STOP, "Hard SWR emergency limit exceeded", requested, 0.0);
    }
    if (normal_swr_watched) {
      if (*swr >= t.swr_stop) {
        return decide(SafetyAction::STOP, "SWR stop threshold exceeded", requested, 0.0);
      }
      if (*swr >= t.swr_reduce) {
        const double reduced = std::max(t.minimum_power_w, round_to(requested * 0.5, 1));
        return decide(SafetyAction::REDUCE_POWER, "SWR elevated; backing power down", requested, reduced);
      }
      if (*swr >= t.swr_warn) {
        return decide(SafetyAction::WARN, "SWR warning threshold exceeded", requested, allowed);
      }
    }
  }

  // 5. ALC overdrive is judged on its own: a warning, with a lower audio drive proposed when
  // the current drive is known (a live radio does not report it).
  const auto alc = reading(telemetry.alc_percent);
  const auto drive = reading(telemetry.audio_drive_percent);
  if (flags.auto_alc && alc && *alc > t.max_alc_percent) {
    return decide(SafetyAction::WARN, "ALC detected; lowering audio drive", requested, allowed,
                  drive ? std::optional<double>(std::max(1.0, *drive - 2.0)) : std::nullopt);
  }

  // 6. Clear.
  return decide(SafetyAction::CLEAR,
                flags.tuning ? "Tune guard active; normal SWR thresholds bypassed" : "Telemetry within configured limits",
                requested, allowed);
}

Telemetry simulated_telemetry(double epoch_seconds) {
  const double phase = epoch_seconds / 8.0;
  Telemetry telemetry;
  telemetry.timestamp = epoch_seconds;
  telemetry.swr = round_to(1.25 + 0.05 * std::sin(phase), 2);
  telemetry.temperature_c = round_to(38.0 + std::sin(phase / 3.0), 1);
  telemetry.alc_percent = 0.0;
  telemetry.forward_power_w = 9.0;
  telemetry.reflected_power_w = 0.2;
  telemetry.audio_drive_percent = 42.0;
  return telemetry;
}

Telemetry simulated_telemetry() { return simulated_telemetry(now_seconds()); }

}  // namespace quillmere
