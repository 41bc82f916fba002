#include "service/service_core.hpp"

#include <boost/asio/io_context.hpp>
#include <exception>
#include <stdexcept>

#include "audio/audio_routes.hpp"
#include "audio/audio_service.hpp"
#include "companions/companion_link.hpp"
#include "companions/companions_routes.hpp"
#include "decoder/decoder_routes.hpp"
#include "decoder/decoder_service.hpp"
#include "dxcc/country_data.hpp"
#include "dxcc/dxcc_routes.hpp"
#include "failure_trace.hpp"
#include "history/history_routes.hpp"
#include "history/spot_recorder.hpp"
#include "history/spot_store.hpp"
#include "logbook/database.hpp"
#include "logbook/event_pruner.hpp"
#include "logbook/logbook_routes.hpp"
#include "platform_support.hpp"
#include "radio/radio_routes.hpp"
#include "http/work_lane.hpp"
#include "radio/radio_owner.hpp"
#include "radio_setup/radio_setup_routes.hpp"
#include "safety/safety.hpp"
#include "safety/safety_routes.hpp"
#include "service/api_schemas.hpp"
#include "service/shared_status.hpp"
#include "spot_reports/spot_reporter.hpp"
#include "spot_reports/spot_reports_routes.hpp"

namespace quillmere {

const std::vector<std::pair<std::string, std::string>>& route_table() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"GET", "/api/v1/status"},
      {"GET", "/api/v1/profiles"},
      {"PUT", "/api/v1/profiles/{profile_id}"},
      {"GET", "/api/v1/radio/detect"},
      {"GET", "/api/v1/radio/setup/catalog"},
      {"GET", "/api/v1/radio/setup/guidance"},
      {"POST", "/api/v1/radio/setup/probe"},
      {"POST", "/api/v1/radio/setup/apply"},
      {"GET", "/api/v1/radio/setup/status"},
      {"GET", "/api/v1/radio/meters"},
      {"POST", "/api/v1/radio/mode"},
      {"POST", "/api/v1/radio/frequency"},
      {"POST", "/api/v1/tx/stop"},
      {"GET", "/api/v1/tx/readiness"},
      {"POST", "/api/v1/tx/preflight"},
      {"GET", "/api/v1/audio/spectrum"},
      {"GET", "/api/v1/audio/clear-frequency"},
      {"GET", "/api/v1/decoder/status"},
      {"GET", "/api/v1/decodes"},
      {"GET", "/api/v1/decoder/clock"},
      {"GET", "/api/v1/spots"},
      {"GET", "/api/v1/activity"},
      {"GET", "/api/v1/spot-reports"},
      {"GET", "/api/v1/log/worked"},
      {"GET", "/api/v1/log/qsos"},
      {"GET", "/api/v1/log/awards"},
      {"POST", "/api/v1/log/adif/import"},
      {"GET", "/api/v1/log/adif/export"},
      {"GET", "/api/v1/watchlist"},
      {"PUT", "/api/v1/watchlist"},
      {"GET", "/api/v1/dxcc"},
      {"GET", "/api/v1/companions"},
      {"WS", "/api/v1/live"},
      {"GET", "/api/v1/openapi.json"},
  };
  return table;
}

namespace {

// The work lanes of blocking handlers: threads, and requests that may wait beyond them before
// the next is refused with 503. The database takes many short requests at once (SQLite's
// readers do not block each other); child programs are few and slow; the de-key has a thread
// of its own so that it never waits behind anything else.
struct LaneSize {
  size_t threads;
  size_t max_waiting;
};
constexpr LaneSize DATABASE_LANE{4, 256};
constexpr LaneSize PROGRAMS_LANE{2, 32};
constexpr LaneSize DEKEY_LANE{1, 64};
// A name lookup has no time limit of its own: those of the setup probe wait here, apart
// from the child programs.
constexpr LaneSize LOOKUP_LANE{2, 8};

std::shared_ptr<http::WorkLane> make_lane(const char* name, LaneSize size, const char* busy_detail) {
  return std::make_shared<http::WorkLane>(name, size.threads, size.max_waiting, busy_detail);
}

// The reception reporter, hearing every stored cycle of the decoder when reports are on (the
// listener is added before the decoder starts). The listener keeps the reporter alive: a
// decode still running after the stop sequence stores its records later, possibly while the
// components go.
std::shared_ptr<SpotReporter> make_spot_reporter(const Settings& s, Ft8DecoderService& decoder) {
  auto reporter = std::make_shared<SpotReporter>(
      spot_report_settings(s),
      s.spot_reports ? std::make_unique<UdpDatagramSender>(s.spot_report_host, static_cast<uint16_t>(s.spot_report_port))
                     : nullptr);
  if (s.spot_reports) {
    decoder.add_listener(
        {.cycle_stored = [reporter](const std::vector<DecodeRecord>& records) { reporter->cycle_stored(records); },
         .state_changed = [reporter](DecoderState state) { reporter->decoder_state(state); }});
  }
  return reporter;
}

// The link to companion programs. It learns the dial frequency from the status texts read
// for others and asks for one status a cycle at most; a HaltTx de-keys on the de-key lane and
// records the event the API's de-key records, naming the program.
std::shared_ptr<CompanionLink> make_companion_link(const Components& c) {
  CompanionLink::Hooks hooks;
  std::shared_ptr<RadioOwner> radio = c.radio;
  std::shared_ptr<Database> database = c.database;
  hooks.dekey = [radio, database](const CompanionProgram& program) {
    radio->stop_tx();
    Json detail = Json::object();
    detail["source"] = "companion";
    detail["program"] = program.id;
    detail["address"] = program.address;
    try {
      database->add_event("warning", "stop_all_tx", detail);
    } catch (const std::exception& e) {
      trace_failure(std::string("lost event stop_all_tx: ") + e.what());
    }
  };
  hooks.dekey_lane = c.lanes.dekey;
  std::shared_ptr<SharedStatus> status = c.shared_status;
  hooks.latest_status_text = [status] { return status->last_text(); };
  hooks.status_text = [status](std::chrono::milliseconds max_age,
                               std::function<void(const std::optional<std::string>&)> done) {
    status->get(max_age, std::move(done));
  };
  return std::make_shared<CompanionLink>(c.settings, std::move(hooks));
}

// The band history in the station database's file: the recorder hears every stored cycle (the
// listener keeps it alive, as the reporter's does) and a pruner keeps it to its retention.
void add_band_history(Components& c) {
  const Settings& s = c.settings;
  c.spots = std::make_shared<SpotStore>(c.database->path());
  std::shared_ptr<CountryData> country = c.country;
  c.spot_recorder = std::make_shared<SpotRecorder>(
      c.database->path(), s.station_grid, [country] { return country->table(); }, s.spot_retention_days > 0);
  std::shared_ptr<SpotRecorder> recorder = c.spot_recorder;
  c.decoder_service->add_listener(
      {.cycle_stored = [recorder](const std::vector<DecodeRecord>& records) { recorder->cycle_stored(records); }});
  c.spot_pruner = std::make_shared<EventPruner>(spot_pruning_step(*c.spots, s.spot_retention_days, now_seconds),
                                                "band history", EventPruner::Timing{.batch = SPOT_PRUNE_BATCH});
}

Components make_components(Settings settings, SystemPaths system) {
  Components c;
  c.settings = std::move(settings);
  c.system = std::move(system);
  const Settings& s = c.settings;
  c.database = std::make_shared<Database>(s.data_dir / "quillmere.db");
  c.event_pruner = std::make_shared<EventPruner>(*c.database, s.event_retention_days);
  c.safety = std::make_shared<SafetyController>(SafetyThresholds{}, s.fail_closed);
  c.io = std::make_shared<boost::asio::io_context>(1);  // run by the server's one I/O thread
  c.radio = std::make_shared<RadioOwner>(RigctldClient(s.rigctld_host, s.rigctld_port, s.live_radio, s.rigctld_timeout_seconds),
                                         c.io->get_executor());
  c.lanes.database = make_lane("quillmere-db", DATABASE_LANE, "The station database is busy");
  c.lanes.programs = make_lane("quillmere-progs", PROGRAMS_LANE, "The service is busy");
  c.lanes.dekey = make_lane("quillmere-dekey", DEKEY_LANE, "The service is busy");
  c.lanes.lookups = make_lane("quillmere-look", LOOKUP_LANE, "The service is busy");
  c.country = std::make_shared<CountryData>(s.country_file);
  c.shared_status = std::make_shared<SharedStatus>(c.radio, s.rig_name, c.country, read_station_status, s.data_dir);
  c.companions = make_companion_link(c);
  std::shared_ptr<RadioOwner> radio = c.radio;
  std::shared_ptr<CompanionLink> companions = c.companions;
  // The decoder notes the dial frequency of each cycle (and tells companion programs); a busy
  // radio leaves it unknown.
  auto dial_frequency = [radio, companions]() -> std::optional<long long> {
    std::optional<long long> frequency;
    try {
      frequency = radio->run([](const RigctldClient& rig) { return rig.frequency(); });
    } catch (const ResourceBusy&) {
    }
    companions->note_dial_frequency(frequency);
    return frequency;
  };
  c.decoder_service = std::make_shared<Ft8DecoderService>(s.data_dir, CAPTURE_SAMPLE_RATE, dial_frequency, s.station_call,
                                                          s.station_grid);
  c.decoder_service->set_jt9_time_limit(s.jt9_time_limit_seconds);
  c.spot_reporter = make_spot_reporter(s, *c.decoder_service);
  if (c.companions->enabled()) c.decoder_service->add_listener(c.companions->decoder_listener());
  add_band_history(c);
  AudioSpectrumService::FrameCallback on_frame;
  AudioSpectrumService::DisconnectCallback on_disconnect;
  if (s.decoder_enabled && c.decoder_service) {
    std::shared_ptr<Ft8DecoderService> decoder = c.decoder_service;
    on_frame = [decoder](const std::string& frame, double captured_at) { decoder->feed(frame, captured_at); };
    on_disconnect = [decoder](const std::optional<std::string>& message) { decoder->mark_capture_disconnected(message); };
  }
  c.audio_service = std::make_shared<AudioSpectrumService>(s.audio_device, CAPTURE_SAMPLE_RATE, SPECTRUM_FFT_SIZE, on_frame, on_disconnect);
  return c;
}

// A component the routes need; a service wired without it is a fault of the wiring, found
// when the service is loaded rather than at the first request.
template <typename T>
T& wired(const std::shared_ptr<T>& component, const char* name) {
  if (!component) throw std::logic_error(std::string("the service is wired without its ") + name);
  return *component;
}

}  // namespace

SafetyRoutesWiring safety_routes_wiring(const Components& c) {
  return {.settings = c.settings,
          .system = c.system,
          .safety = wired(c.safety, "safety controller"),
          .database = wired(c.database, "database"),
          .radio = wired(c.radio, "radio owner"),
          .database_lane = c.lanes.database};
}

RadioRoutesWiring radio_routes_wiring(const Components& c) {
  return {.settings = c.settings,
          .system = c.system,
          .radio = wired(c.radio, "radio owner"),
          .database = wired(c.database, "database"),
          .decoder = wired(c.decoder_service, "decoder"),
          .dekey_lane = c.lanes.dekey};
}

RadioSetupRoutesWiring radio_setup_routes_wiring(const Components& c) {
  return {.settings = c.settings,
          .system = c.system,
          .radio = wired(c.radio, "radio owner"),
          .database = wired(c.database, "database"),
          .programs_lane = c.lanes.programs,
          .lookup_lane = c.lanes.lookups};
}

DecoderRoutesWiring decoder_routes_wiring(const Components& c) {
  return {.decoder = wired(c.decoder_service, "decoder"),
          .database = wired(c.database, "database"),
          .decoder_enabled = c.settings.decoder_enabled,
          .database_lane = c.lanes.database,
          .spots = c.spots.get()};
}

namespace {

void register_all_routes(http::Router& router, const Components& c) {
  wired(c.shared_status, "shared status");  // the status routes share its reads
  register_status_routes(router, c.shared_status);
  register_safety_routes(router, safety_routes_wiring(c));
  register_radio_routes(router, radio_routes_wiring(c));
  register_audio_routes(router, wired(c.audio_service, "audio service"));
  register_radio_setup_routes(router, radio_setup_routes_wiring(c));
  register_decoder_routes(router, decoder_routes_wiring(c));
  register_history_routes(router, {.spots = wired(c.spots, "band history"), .database_lane = c.lanes.database});
  register_spot_report_routes(router, wired(c.spot_reporter, "spot reporter"));
  register_logbook_routes(router, wired(c.database, "database"), c.lanes.database,
                          {.min_free_bytes = static_cast<std::uintmax_t>(c.settings.min_free_mb) * 1024 * 1024});
  register_dxcc_routes(router, wired(c.country, "country file"));
  register_companion_routes(router, wired(c.companions, "companion link"));
  // The route table is fixed once loading ends, so its description is made once.
  auto description = std::make_shared<std::string>();
  router.add({.method = "GET",
              .path = "/api/v1/openapi.json",
              .summary = "This API's machine-readable description",
              .answers = {ok_answer("ApiDescription", "This document")},
              .handler =
                  [description](const http::Request&) {
                    http::Response r;
                    r.body = *description;
                    return r;
                  },
              .non_blocking = true});
  router.order_by(route_table());
  *description = router.openapi().dump();
}

}  // namespace

ServiceCore::ServiceCore(Settings settings, SystemPaths system)
    : components_(make_components(std::move(settings), std::move(system))),
      router_(std::make_unique<http::Router>(components_.settings.admin_token)) {
  register_all_routes(*router_, components_);
  std::error_code ec;
  const auto static_dir = resource_root() / "static";
  if (std::filesystem::is_directory(static_dir, ec)) static_root_ = static_dir;
}

ServiceCore::~ServiceCore() = default;

void ServiceCore::start() {
  const Components& c = components_;
  if (c.country) c.country->load();  // never fails: without the file calls have no entity
  c.database->initialize();
  if (c.country) c.database->use_dxcc_table(c.country->table());  // logged QSOs' entities
  c.database->seed_profiles({default_705(), default_7300()});
  c.spots->initialize();
  c.spot_reporter->start();  // before the decoder, whose cycles it reports
  c.companions->start();
  c.event_pruner->start();
  c.spot_pruner->start();
  if (c.settings.decoder_enabled) c.decoder_service->start();
  c.audio_service->start();
  c.database->add_event("info", "service_started",
                        Json{{"live_radio", c.settings.live_radio}, {"decoder_enabled", c.settings.decoder_enabled}});
}

void ServiceCore::stop() {
  const Components& c = components_;
  std::exception_ptr dekey_failure;
  try {
    c.radio->stop_tx();
  } catch (...) {
    dekey_failure = std::current_exception();
  }
  c.audio_service->stop();
  if (c.settings.decoder_enabled) c.decoder_service->stop();
  c.spot_reporter->stop();  // sends what the decoder's last cycles left pending
  c.companions->stop();
  c.event_pruner->stop();
  c.spot_pruner->stop();
  c.database->add_event("info", "service_stopped", Json::object());
  if (dekey_failure) std::rethrow_exception(dekey_failure);
}

}  // namespace quillmere
