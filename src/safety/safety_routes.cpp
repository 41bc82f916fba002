#include "safety/safety_routes.hpp"

#include <algorithm>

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

http::Response preflight(const SafetyRoutesWiring& c, const http::Request& request) {
  const double requested_power_w = request.args.at("requested_power_w").get<double>();
  const bool swr_bypass = request.args.at("swr_bypass").get<bool>();
  const bool tuning = request.args.at("tuning").get<bool>();
  const std::string profile_id = request.args.at("profile_id").get<std::string>();
  const std::string band = request.args.at("band").get<std::string>();

  // Meters first: from the radio when live, made up otherwise.
  const Telemetry telemetry = c.settings.live_radio
                                  ? c.radio.run([](const RigctldClient& rig) { return rig.telemetry(); })
                                  : simulated_telemetry();

  const std::vector<StationProfile> profiles = c.database.list_profiles();
  const auto profile = std::find_if(profiles.begin(), profiles.end(),
                                    [&](const StationProfile& p) { return p.id == profile_id; });
  if (profile == profiles.end()) throw http::HttpError(404, "Station profile not found");

  SafetyDecision decision;
  if (!contains(profile->enabled_bands, band)) {
    decision = band_stop("Band " + band + " is not enabled in this profile", requested_power_w);
  } else if (!contains(profile->antenna_approved_bands, band)) {
    decision = band_stop("No antenna is approved for " + band, requested_power_w);
  } else {
    decision = c.safety.evaluate(telemetry, requested_power_w,
                                  SafetyFlags{.swr_watch = true, .swr_bypass = swr_bypass, .auto_alc = true,
                                              .tuning = tuning});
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
                          .description = "Requested transmit power in watts"},
                         {.name = "swr_bypass", .type = http::ParamType::Boolean, .default_value = Json(false),
                          .description = "Bypass the normal SWR thresholds (the hard limit still applies)"},
                         {.name = "tuning", .type = http::ParamType::Boolean, .default_value = Json(false),
                          .description = "Antenna-tuning carrier: power capped at the tune power"},
                         {.name = "profile_id", .type = http::ParamType::String, .default_value = Json("ic705-demo"),
                          .description = "Station profile whose bands are checked"},
                         {.name = "band", .type = http::ParamType::String, .default_value = Json("20m"),
                          .description = "Band name as the profile lists it (case-sensitive)"}},
              .answers = {ok_answer("Preflight", "The judgement, also recorded as an event"),
                          http::refusal(404, "No station profile has this profile_id", "Station profile not found"),
                          http::busy_answer(RadioOwner::BUSY_DETAIL), database_busy_answer()},
              .handler = [c](const http::Request& request) { return preflight(c, request); },
              .lane = c.database_lane});
}

}  // namespace quillmere
