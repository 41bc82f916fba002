#include "radio_setup/radio_setup_routes.hpp"

#include <algorithm>

#include "logbook/database.hpp"
#include "radio/discovery.hpp"
#include "radio/radio_owner.hpp"
#include "radio_setup/catalog.hpp"
#include "radio_setup/guidance.hpp"
#include "radio_setup/setup_request.hpp"

namespace quillmere {
namespace {

struct CatReadings {
  std::optional<long long> frequency;
  std::optional<std::string> mode;
};

// The frequency, then the mode, through the rigctld client; each absent when the daemon
// does not answer.
CatReadings read_cat(const Components& components) {
  CatReadings readings;
  if (!components.radio) return readings;
  return components.radio->run([](const RigctldClient& rig) { return CatReadings{rig.frequency(), rig.mode()}; });
}

std::filesystem::path setup_dir(const Components& components) {
  return components.settings.data_dir / "radio-setup";
}

Json probe_with_fresh_readings(const Components& components, const RadioSetupRequest& request,
                               const std::vector<HamlibRigModel>& rigs) {
  const auto audio = discover_audio_devices(components.system.asound_cards);
  const auto cat = read_cat(components);
  return probe_setup_request(request, rigs, audio, cat.frequency, cat.mode, components.system.dev_root);
}

}  // namespace

void register_radio_setup_routes(http::Router& router, const Components& components) {
  const Components* c = &components;

  http::Route catalog;
  catalog.method = "GET";
  catalog.path = "/api/v1/radio/setup/catalog";
  catalog.summary = "Hamlib rig models, model suggestions and detected hardware";
  catalog.handler = [c](const http::Request&) {
    const auto serial = discover_serial_radios(c->system.dev_root);
    const auto audio = discover_audio_devices(c->system.asound_cards);
    return http::Response::json(catalog_payload(serial, audio));
  };
  catalog.lane = components.lanes.programs;
  router.add(std::move(catalog));

  http::Route guidance;
  guidance.method = "GET";
  guidance.path = "/api/v1/radio/setup/guidance";
  guidance.summary = "Radio-side settings for a radio family";
  http::Param manufacturer;
  manufacturer.name = "manufacturer";
  manufacturer.description = "Radio maker (may be empty)";
  http::Param model;
  model.name = "model";
  model.description = "Radio model (may be empty)";
  guidance.params = {manufacturer, model};
  guidance.handler = [](const http::Request& request) {
    Json out = radio_guidance(request.args.at("manufacturer").get<std::string>(),
                              request.args.at("model").get<std::string>());
    mark_transmit_locked(out);
    return http::Response::json(out);
  };
  guidance.non_blocking = true;
  router.add(std::move(guidance));

  http::Route probe;
  probe.method = "POST";
  probe.path = "/api/v1/radio/setup/probe";
  probe.summary = "Check a proposed radio setup without touching the radio";
  probe.body = "json";
  probe.body_schema = "RadioSetupRequest";
  probe.handler = [c](const http::Request& request) {
    const auto setup = RadioSetupRequest::from_request(request);
    const auto rigs = list_hamlib_rigs();
    return http::Response::json(probe_with_fresh_readings(*c, setup, rigs));
  };
  probe.lane = components.lanes.programs;
  router.add(std::move(probe));

  http::Route apply;
  apply.method = "POST";
  apply.path = "/api/v1/radio/setup/apply";
  apply.summary = "Queue a checked radio setup for the privileged applier";
  apply.body = "json";
  apply.body_schema = "RadioSetupRequest";
  apply.handler = [c](const http::Request& request) {
    auto setup = RadioSetupRequest::from_request(request);
    const auto rigs = list_hamlib_rigs();
    auto row = std::find_if(rigs.begin(), rigs.end(),
                            [&](const HamlibRigModel& r) { return r.model_id == setup.model_id; });
    if (row == rigs.end()) {
      throw http::HttpError(400, "The selected radio is not available in this Hamlib installation");
    }
    // The catalog's own names, taken as they are.
    setup.manufacturer = row->manufacturer;
    setup.model_name = row->model;
    const Json checked = probe_with_fresh_readings(*c, setup, rigs);
    if (!checked.at("ready_to_apply").get<bool>()) {
      throw http::HttpError(400, "Complete the hardware checks before applying this radio setup");
    }
    Json detail = Json::object();
    detail["model_id"] = setup.model_id;
    detail["radio"] = setup.manufacturer + " " + setup.model_name;
    detail["connection_type"] = setup.connection_type;
    mark_transmit_locked(detail);
    // Recorded before the files are written; a service built without its store skips it.
    if (c->database) c->database->add_event("info", "radio_setup_queued", detail);
    return http::Response::json(queue_radio_setup(setup, setup_dir(*c)));
  };
  apply.lane = components.lanes.programs;
  router.add(std::move(apply));

  http::Route status;
  status.method = "GET";
  status.path = "/api/v1/radio/setup/status";
  status.summary = "Progress of the last queued radio setup and the configuration in force";
  status.handler = [c](const http::Request&) {
    Json out = setup_status(setup_dir(*c), c->system.radio_config);
    const auto cat = read_cat(*c);
    out["cat_frequency_hz"] = cat.frequency ? Json(*cat.frequency) : Json(nullptr);
    out["cat_mode"] = cat.mode ? Json(*cat.mode) : Json(nullptr);
    out["radio_name"] = c->settings.rig_name;
    return http::Response::json(out);
  };
  status.lane = components.radio ? components.radio->lane() : nullptr;
  router.add(std::move(status));
}

}  // namespace quillmere
