#include "radio_setup/radio_setup_routes.hpp"

#include <algorithm>
#include <functional>

#include "http/validation.hpp"
#include "logbook/database.hpp"
#include "radio/discovery.hpp"
#include "radio/radio_owner.hpp"
#include "radio_setup/catalog.hpp"
#include "radio_setup/guidance.hpp"
#include "radio_setup/setup_request.hpp"
#include "service/api_schemas.hpp"

namespace quillmere {
namespace {

struct CatReadings {
  std::optional<long long> frequency;
  std::optional<std::string> mode;
};

// The frequency, then the mode, through the rigctld client; each absent when the daemon
// does not answer.
CatReadings read_cat(const RadioSetupRoutesWiring& c) {
  return c.radio.run([](const RigctldClient& rig) { return CatReadings{rig.frequency(), rig.mode()}; });
}

std::filesystem::path setup_dir(const RadioSetupRoutesWiring& c) {
  return c.settings.data_dir / "radio-setup";
}

Json probe_with_fresh_readings(const RadioSetupRoutesWiring& c, const RadioSetupRequest& request,
                               const std::vector<HamlibRigModel>& rigs, const ConnectionCheck& connection) {
  const auto audio = discover_audio_devices(c.system.asound_cards);
  const auto cat = read_cat(c);
  return probe_setup_request(request, rigs, audio, cat.frequency, cat.mode, connection);
}

// Runs `job` on `lane`, or in line without one; false when the lane's line is full.
bool run_on(const std::shared_ptr<http::WorkLane>& lane, std::function<void()> job) {
  if (!lane) {
    job();
    return true;
  }
  return lane->try_post(std::move(job));
}

// Checks the request's connection on the lookup lane, then answers with `finish(check)` on
// the child-program lane: a name lookup that hangs holds neither the I/O thread nor the
// programs. Either lane being full answers 503.
void check_then_answer(const RadioSetupRoutesWiring& c, RadioSetupRequest setup, http::Reply reply,
                       std::function<http::Response(const RadioSetupRequest&, const ConnectionCheck&)> finish) {
  auto answer = [c, setup, reply, finish](const ConnectionCheck& connection) {
    const bool queued = run_on(c.programs_lane, [setup, reply, finish, connection] {
      reply(http::answer_guarded([&] { return finish(setup, connection); }));
    });
    if (!queued) reply(http::Response::busy(c.programs_lane->busy_detail()));
  };
  if (setup.connection_type != "network") return answer(check_connection(setup, c.system.dev_root));
  const bool queued = run_on(c.lookup_lane, [c, setup, reply, answer] {
    ConnectionCheck connection;
    try {
      connection = check_connection(setup, c.system.dev_root, c.endpoint_present);
    } catch (...) {
      connection = {false, "Network endpoint did not answer"};
    }
    answer(connection);
  });
  if (!queued) reply(http::Response::busy(c.lookup_lane->busy_detail()));
}

// The setup record of a request body; a broken rule answers 422 with every failure.
RadioSetupRequest read_setup(const http::Request& request) {
  http::BodyReader reader(request);
  reader.finish();  // not JSON, or not sent as JSON
  std::vector<RecordFailure> failures;
  std::optional<RadioSetupRequest> setup = RadioSetupRequest::from_json(reader.body(), failures);
  if (!setup) throw http::ValidationError(http::body_failures(failures));
  return std::move(*setup);
}

http::Response catalog(const RadioSetupRoutesWiring& c) {
  const auto serial = discover_serial_radios(c.system.dev_root);
  const auto audio = discover_audio_devices(c.system.asound_cards);
  return http::Response::json(catalog_payload(serial, audio));
}

http::Response guidance(const http::Request& request) {
  Json out = radio_guidance(request.args.at("manufacturer").get<std::string>(),
                            request.args.at("model").get<std::string>());
  mark_transmit_locked(out);
  return http::Response::json(out);
}

http::Response probe(const RadioSetupRoutesWiring& c, const RadioSetupRequest& setup, const ConnectionCheck& connection) {
  const auto rigs = list_hamlib_rigs();
  return http::Response::json(probe_with_fresh_readings(c, setup, rigs, connection));
}

// Checks the setup again with the catalog's own names for the model, records the event,
// then writes the queue files.
http::Response apply(const RadioSetupRoutesWiring& c, RadioSetupRequest setup, const ConnectionCheck& connection) {
  const auto rigs = list_hamlib_rigs();
  auto row = std::find_if(rigs.begin(), rigs.end(), [&](const HamlibRigModel& r) { return r.model_id == setup.model_id; });
  if (row == rigs.end()) {
    throw http::HttpError(400, "The selected radio is not available in this Hamlib installation");
  }
  setup.manufacturer = row->manufacturer;  // the catalog's own names, taken as they are
  setup.model_name = row->model;
  const Json checked = probe_with_fresh_readings(c, setup, rigs, connection);
  if (!checked.at("ready_to_apply").get<bool>()) {
    throw http::HttpError(400, "Complete the hardware checks before applying this radio setup");
  }
  Json detail = Json::object();
  detail["model_id"] = setup.model_id;
  detail["radio"] = setup.manufacturer + " " + setup.model_name;
  detail["connection_type"] = setup.connection_type;
  mark_transmit_locked(detail);
  // Recorded before the files are written.
  c.database.add_event("info", "radio_setup_queued", detail);
  return http::Response::json(queue_radio_setup(setup, setup_dir(c)));
}

http::Response status(const RadioSetupRoutesWiring& c) {
  Json out = setup_status(setup_dir(c), c.system.radio_config);
  const auto cat = read_cat(c);
  out["cat_frequency_hz"] = cat.frequency ? Json(*cat.frequency) : Json(nullptr);
  out["cat_mode"] = cat.mode ? Json(*cat.mode) : Json(nullptr);
  out["radio_name"] = c.settings.rig_name;
  return http::Response::json(out);
}

}  // namespace

void register_radio_setup_routes(http::Router& router, const RadioSetupRoutesWiring& wiring) {
  const RadioSetupRoutesWiring c = wiring;
  add_api_schemas(router);
  router.add({.method = "GET",
              .path = "/api/v1/radio/setup/catalog",
              .summary = "Hamlib rig models, model suggestions and detected hardware",
              .answers = {ok_answer("Catalog", "The catalog; without rigctl the model list is empty")},
              .handler = [c](const http::Request&) { return catalog(c); },
              .lane = c.programs_lane});
  router.add({.method = "GET",
              .path = "/api/v1/radio/setup/guidance",
              .summary = "Radio-side settings for a radio family",
              .params = {{.name = "manufacturer", .description = "Radio maker (may be empty)", .example = "Icom"},
                         {.name = "model", .description = "Radio model (may be empty)", .example = "IC-705"}},
              .answers = {ok_answer("GuidanceAnswer", "The family's settings")},
              .handler = [](const http::Request& request) { return guidance(request); },
              .non_blocking = true});
  // Both start on the I/O thread (reading the small record body), then hand over.
  router.add({.method = "POST",
              .path = "/api/v1/radio/setup/probe",
              .admin = true,
              .summary = "Check a proposed radio setup without touching the radio",
              .body = "json",
              .body_schema = "RadioSetupRequest",
              .request_example = api_example("RadioSetupRequest"),
              // The lookup and the programs lanes are asked by the handler itself.
              .answers = {ok_answer("SetupProbe", "The checks; nothing is written"), http::busy_answer("The service is busy")},
              .async_handler = [c](const http::Request& request, http::Reply reply) {
                check_then_answer(c, read_setup(request), std::move(reply),
                                  [c](const RadioSetupRequest& setup, const ConnectionCheck& connection) {
                                    return probe(c, setup, connection);
                                  });
              }});
  router.add({.method = "POST",
              .path = "/api/v1/radio/setup/apply",
              .admin = true,
              .summary = "Queue a checked radio setup for the privileged applier",
              .body = "json",
              .body_schema = "RadioSetupRequest",
              .request_example = api_example("RadioSetupRequest"),
              .answers = {ok_answer("SetupQueued", "Queued for the applier"),
                          http::refusal(400, "The installed Hamlib does not list the model",
                                        "The selected radio is not available in this Hamlib installation"),
                          http::refusal(400, "The hardware checks of the probe did not all pass",
                                        "Complete the hardware checks before applying this radio setup"),
                          http::refusal(500, "The queue files could not be written (the event is already recorded)",
                                        "Internal Server Error"),
                          database_busy_answer(), http::busy_answer("The service is busy")},
              .async_handler = [c](const http::Request& request, http::Reply reply) {
                check_then_answer(c, read_setup(request), std::move(reply),
                                  [c](const RadioSetupRequest& setup, const ConnectionCheck& connection) {
                                    return apply(c, setup, connection);
                                  });
              }});
  router.add({.method = "GET",
              .path = "/api/v1/radio/setup/status",
              .summary = "Progress of the last queued radio setup and the configuration in force",
              .answers = {ok_answer("SetupStatus", "The progress")},
              .handler = [c](const http::Request&) { return status(c); },
              .lane = c.radio.lane()});
}

}  // namespace quillmere
