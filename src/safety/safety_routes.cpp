#include "safety/safety_routes.hpp"

#include <algorithm>

#include "band_plan.hpp"
#include "logbook/database.hpp"
#include "radio/radio_owner.hpp"
#include "safety/safety.hpp"
#include "safety/txprep.hpp"
#include "service/api_schemas.hpp"

namespace quillmere {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

SafetyDecision band_stop(std::string reason, double requested_power_w) {
  return SafetyDecision{SafetyAction::STOP, std::move(reason), requested_power_w, 0.0, std::nullopt};
}

// A requested power of zero or less asks for nothing to judge (the parser already refuses
// text that is not a finite number).
void check_power(double requested_power_w) {
  if (requested_power_w > 0.0) return;
  throw http::ValidationError(
      {{Json::array({"query", "requested_power_w"}), "Input should be greater than 0", "greater_than"}});
}

// What the radio reports for the preflight: its meters and its dial frequency.
struct LiveReading {
  Telemetry telemetry;
  std::optional<long long> dial_frequency_hz;
};

// The band a preflight judges. With a live radio it is the band the dial is on: a request that
// names another band, a dial that cannot be read or one outside the amateur bands is refused
// with the reason. Otherwise it is the band named.
struct JudgedBand {
  std::string band;
  std::optional<std::string> refusal;
};

JudgedBand judged_band(const http::Request& request, const std::optional<LiveReading>& live) {
  const std::string named = request.args.at("band").get<std::string>();
  if (!live) return {named, std::nullopt};
  if (!live->dial_frequency_hz) return {named, "The radio's dial frequency could not be read"};
  const std::optional<std::string> dial = band_of_frequency(live->dial_frequency_hz);
  if (!dial) return {named, "The radio's dial is outside the amateur bands"};
  if (request.query_value("band") && named != *dial) return {*dial, "The radio is on " + *dial + ", not " + named};
  return {*dial, std::nullopt};
}

// The policy's decision, kept within the station's power: a request above the profile's
// power is backed down to it.
SafetyDecision within_station_power(SafetyDecision decision, const StationProfile& profile) {
  if (decision.action == SafetyAction::STOP || decision.allowed_power_w <= profile.default_power_w) return decision;
  decision.action = SafetyAction::REDUCE_POWER;
  decision.reason = "Requested power is above the station's power";
  decision.allowed_power_w = profile.default_power_w;
  return decision;
}

http::Response preflight(const SafetyRoutesWiring& c, const http::Request& request) {
  const double requested_power_w = request.args.at("requested_power_w").get<double>();
  check_power(requested_power_w);
  const bool swr_bypass = request.args.at("swr_bypass").get<bool>();
  const bool tuning = request.args.at("tuning").get<bool>();
  const std::string profile_id = request.args.at("profile_id").get<std::string>();

  // Meters first: from the radio when live (with its dial), made up otherwise.
  std::optional<LiveReading> live;
  if (c.settings.live_radio) {
    live = c.radio.run([](const RigctldClient& rig) { return LiveReading{rig.telemetry(), rig.frequency()}; });
  }
  const Telemetry telemetry = live ? live->telemetry : simulated_telemetry();

  const std::vector<StationProfile> profiles = c.database.list_profiles();
  const auto profile = std::find_if(profiles.begin(), profiles.end(),
                                    [&](const StationProfile& p) { return p.id == profile_id; });
  if (profile == profiles.end()) throw http::HttpError(404, "Station profile not found");

  const JudgedBand judged = judged_band(request, live);
  const std::string& band = judged.band;
  SafetyDecision decision;
  if (judged.refusal) {
    decision = band_stop(*judged.refusal, requested_power_w);
  } else if (!contains(profile->enabled_bands, band)) {
    decision = band_stop("Band " + band + " is not enabled in this profile", requested_power_w);
  } else if (!contains(profile->antenna_approved_bands, band)) {
    decision = band_stop("No antenna is approved for " + band, requested_power_w);
  } else {
    decision = within_station_power(
        c.safety.evaluate(telemetry, requested_power_w,
                          SafetyFlags{.swr_watch = true, .swr_bypass = swr_bypass, .auto_alc = true, .tuning = tuning}),
        *profile);
  }

  Json detail = Json::object();
  detail["profile_id"] = profile_id;
  detail["band"] = band;
  const Json decision_json = to_json(decision);
  for (const auto& [key, value] : decision_json.items()) detail[key] = value;
  c.database.add_event("info", "tx_preflight", detail);

  Json answer = Json::object();
  answer["live_radio"] = c.settings.live_radio;
  answer["profile_id"] = profile_id;
  answer["band"] = band;
  answer["telemetry"] = to_json(telemetry);
  answer["decision"] = decision_json;
  return http::Response::json(answer);
}

http::Response readiness(const SafetyRoutesWiring& c) {
  const RadioOwner& radio = c.radio;
  ReadinessInputs inputs;
  inputs.live_radio = c.settings.live_radio;
  inputs.callsign = c.settings.station_call;
  inputs.grid = c.settings.station_grid;
  // The route runs on the radio's lane, where these run at once.
  inputs.frequency_provider = [&radio] { return radio.run([](const RigctldClient& rig) { return rig.frequency(); }); };
  inputs.mode_provider = [&radio] { return radio.run([](const RigctldClient& rig) { return rig.mode(); }); };
  inputs.ptt_provider = [&radio] { return radio.run([](const RigctldClient& rig) { return rig.ptt(); }); };
  inputs.telemetry_provider = [&radio] { return radio.run([](const RigctldClient& rig) { return rig.telemetry(); }); };
  inputs.offline_waveform_path = c.settings.data_dir / "tx-prep" / "offline-ft8-48k.wav";
  inputs.pcm_path = c.system.asound_pcm;
  inputs.cards_path = c.system.asound_cards;
  return http::Response::json(readiness_report(inputs));
}

}  // namespace

void register_safety_routes(http::Router& router, const SafetyRoutesWiring& wiring) {
  const SafetyRoutesWiring c = wiring;
  add_api_schemas(router);
  router.add({.method = "GET",
              .path = "/api/v1/tx/readiness",
              .summary = "First-transmit readiness report (read only; never keys the radio)",
              .answers = {ok_answer("ReadinessReport", "The report")},
              .handler = [c](const http::Request&) { return readiness(c); },
              .lane = c.radio.lane()});
  router.add({.method = "POST",
              .path = "/api/v1/tx/preflight",
              .admin = true,
              .summary = "Judge a transmit request against the profile's bands and the safety limits",
              .params = {{.name = "requested_power_w", .type = http::ParamType::Real, .default_value = Json(10.0),
                          .description = "Requested transmit power in watts, above 0; above the profile's power it is "
                                         "backed down to it",
                          .real_exclusive_minimum = 0.0},
                         {.name = "swr_bypass", .type = http::ParamType::Boolean, .default_value = Json(false),
                          .description = "Bypass the normal SWR thresholds (the hard limit still applies)"},
                         {.name = "tuning", .type = http::ParamType::Boolean, .default_value = Json(false),
                          .description = "Antenna-tuning carrier: power capped at the tune power"},
                         {.name = "profile_id", .type = http::ParamType::String, .default_value = Json("ic705-demo"),
                          .description = "Station profile whose bands are checked"},
                         {.name = "band", .type = http::ParamType::String, .default_value = Json("20m"),
                          .description = "Band name as the profile lists it (case-sensitive). With a live radio the "
                                         "band judged is the one its dial is on; naming another is refused"}},
              .answers = {ok_answer("Preflight", "The judgement, also recorded as an event"),
                          http::refusal(404, "No station profile has this profile_id", "Station profile not found"),
                          http::busy_answer(RadioOwner::BUSY_DETAIL), database_busy_answer()},
              .handler = [c](const http::Request& request) { return preflight(c, request); },
              .lane = c.database_lane});
}

}  // namespace quillmere
