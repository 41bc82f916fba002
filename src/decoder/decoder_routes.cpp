#include "decoder/decoder_routes.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>
#include <stdexcept>

#include "band_plan.hpp"
#include "decoder/decoder_service.hpp"
#include "logbook/database.hpp"
#include "text.hpp"

namespace quillmere {
namespace {

const Ft8DecoderService& decoder(const Components& components) {
  if (!components.decoder_service) throw std::logic_error("decoder service not constructed");
  return *components.decoder_service;
}

// The logbook's worked callsigns, shared rather than copied (it may hold many thousands).
std::shared_ptr<const std::set<std::string>> worked_calls(const Components& components) {
  if (!components.database) return std::make_shared<const std::set<std::string>>();
  return components.database->worked_calls_shared();
}

// The logbook's calls, bands and locators worked, and the watch list (both cached).
std::shared_ptr<const LogbookIndex> logbook_index(const Components& components) {
  if (!components.database) return std::make_shared<const LogbookIndex>();
  return components.database->logbook_index();
}

std::shared_ptr<const WatchList> watchlist(const Components& components) {
  if (!components.database) return std::make_shared<const WatchList>();
  return components.database->watchlist();
}

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Marks the roster from the logbook and the watch list (after `worked`: band, worked_on_band,
// new_grid, watched) and every decode record with `watched`. A station's band is that of the
// dial frequency of its newest record in `decodes`.
void mark_roster_and_records(Json& answer, const LogbookIndex& logbook, const WatchList& watch) {
  std::unordered_map<std::string, std::optional<long long>> newest_dial;
  for (auto& record : answer["decodes"]) {
    const std::string call = text_or_empty(record["station_call"]);
    if (!call.empty() && newest_dial.find(call) == newest_dial.end()) {
      const Json& dial = record["dial_frequency_hz"];
      newest_dial.emplace(call, dial.is_number_integer() ? std::optional<long long>(dial.get<long long>()) : std::nullopt);
    }
    record["watched"] = watch.matches(call, text_or_empty(record["grid"]));
  }
  for (auto& record : answer["latest_cycle"]) {
    record["watched"] = watch.matches(text_or_empty(record["station_call"]), text_or_empty(record["grid"]));
  }
  for (auto& entry : answer["roster"]) {
    const std::string call = entry["call"].get<std::string>();
    const std::string grid = text_or_empty(entry["grid"]);
    const auto dial = newest_dial.find(call);
    const std::optional<std::string> band = band_of_frequency(dial == newest_dial.end() ? std::nullopt : dial->second);
    entry["band"] = band ? Json(*band) : Json(nullptr);
    entry["worked_on_band"] = band.has_value() && logbook.worked_on_band(call, *band);
    entry["new_grid"] = !grid.empty() && !logbook.grid_logged(grid);
    entry["watched"] = watch.matches(call, grid);
  }
}

// The query's limit as an int, saturating; the snapshot clamps it to 1..200.
int snapshot_limit(const Json& value) {
  const long long limit = value.get<long long>();
  return static_cast<int>(std::clamp<long long>(limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

Json decoder_status(const Components& components) {
  Json status = decoder(components).snapshot(1)["status"];
  status["enabled"] = components.settings.decoder_enabled;
  return status;
}

Json decodes(const Components& components, int limit) {
  if (!components.settings.decoder_enabled) {
    Json status = Json::object();
    status["enabled"] = false;
    status["running"] = false;
    status["state"] = to_text(DecoderState::DISABLED);
    mark_transmit_locked(status);
    Json answer = Json::object();
    answer["status"] = std::move(status);
    answer["decodes"] = Json::array();
    answer["latest_cycle"] = Json::array();
    answer["roster"] = Json::array();
    answer["worked_count"] = worked_calls(components)->size();
    mark_transmit_locked(answer);
    return answer;
  }
  Json answer = decoder(components).snapshot(limit);
  const auto logbook = logbook_index(components);
  const std::set<std::string>& worked = logbook->calls;
  for (auto& entry : answer["roster"]) {
    entry["worked"] = worked.count(to_upper_ascii(entry["call"].get<std::string>())) > 0;
  }
  mark_roster_and_records(answer, *logbook, *watchlist(components));
  answer["status"]["enabled"] = true;
  answer["worked_count"] = worked.size();
  return answer;
}

}  // namespace

void register_decoder_routes(http::Router& router, const Components& components) {
  const Components* shared = &components;

  http::Route status;
  status.method = "GET";
  status.path = "/api/v1/decoder/status";
  status.summary = "FT8 decoder health: state, cycle counters, last error";
  status.handler = [shared](const http::Request&) { return http::Response::json(decoder_status(*shared)); };
  status.non_blocking = true;
  router.add(std::move(status));

  http::Route recent;
  recent.method = "GET";
  recent.path = "/api/v1/decodes";
  recent.summary = "Newest FT8 decodes, the latest cycle and the roster of stations heard";
  recent.params = {{.name = "limit",
                    .type = http::ParamType::Integer,
                    .default_value = Json(50),
                    .description = "Most records to return (1-200)"}};
  recent.handler = [shared](const http::Request& request) {
    return http::Response::json(decodes(*shared, snapshot_limit(request.args.at("limit"))));
  };
  recent.non_blocking = true;  // the snapshot and the cached worked calls are copied
  router.add(std::move(recent));

  http::Route clock;
  clock.method = "GET";
  clock.path = "/api/v1/decoder/clock";
  clock.summary = "Clock health: the median time offset of the newest decodes";
  clock.handler = [shared](const http::Request&) {
    return http::Response::json(to_json(decoder(*shared).clock_health()));
  };
  router.add(std::move(clock));
}

}  // namespace quillmere
