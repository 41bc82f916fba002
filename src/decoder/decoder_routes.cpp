#include "decoder/decoder_routes.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include "band_plan.hpp"
#include "decoder/decoder_service.hpp"
#include "dxcc/dxcc_table.hpp"
#include "history/spot_store.hpp"
#include "json_text.hpp"
#include "logbook/database.hpp"
#include "service/api_schemas.hpp"
#include "text.hpp"

namespace quillmere {
namespace {

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Where a call belongs in the country file the logbook's entities were found with; nothing
// without a file.
std::optional<DxccMatch> entity_of(const LogbookIndex& logbook, std::string_view call) {
  if (!logbook.dxcc_table || call.empty()) return std::nullopt;
  return lookup_dxcc(*logbook.dxcc_table, call);
}

// A decode record's last members: dxcc, entity, continent (null without an entity).
void mark_record_entity(Json& record, const LogbookIndex& logbook) {
  const auto match = entity_of(logbook, text_or_empty(record["station_call"]));
  record["dxcc"] = match ? Json(match->entity->dxcc) : Json(nullptr);
  record["entity"] = match ? Json(match->entity->name) : Json(nullptr);
  record["continent"] = match ? Json(match->continent) : Json(nullptr);
}

// A roster entry's members after `watched`: the entity, its continent and zones (null
// without one), and whether the logbook lacks that entity at all and on the entry's band.
void mark_roster_entity(Json& entry, const LogbookIndex& logbook, const std::optional<std::string>& band) {
  const auto match = entity_of(logbook, entry["call"].get<std::string>());
  entry["dxcc"] = match ? Json(match->entity->dxcc) : Json(nullptr);
  entry["entity"] = match ? Json(match->entity->name) : Json(nullptr);
  entry["continent"] = match ? Json(match->continent) : Json(nullptr);
  entry["cq_zone"] = match ? Json(match->cq_zone) : Json(nullptr);
  entry["itu_zone"] = match ? Json(match->itu_zone) : Json(nullptr);
  entry["new_dxcc"] = match.has_value() && !logbook.entity_worked(match->entity->dxcc);
  entry["new_dxcc_on_band"] =
      match.has_value() && band.has_value() && !logbook.entity_worked_on_band(match->entity->dxcc, *band);
}

// Marks the roster from the logbook and the watch list (after `worked`: band, worked_on_band,
// new_grid, watched, then the DXCC entity and whether it is new) and every decode record with
// `watched` and its entity. A station's band is that of the dial frequency of its newest
// record in `decodes`.
void mark_roster_and_records(Json& answer, const LogbookIndex& logbook, const WatchList& watch) {
  std::unordered_map<std::string, std::optional<long long>> newest_dial;
  for (auto& record : answer["decodes"]) {
    const std::string call = text_or_empty(record["station_call"]);
    if (!call.empty() && newest_dial.find(call) == newest_dial.end()) {
      const Json& dial = record["dial_frequency_hz"];
      newest_dial.emplace(call, dial.is_number_integer() ? std::optional<long long>(dial.get<long long>()) : std::nullopt);
    }
    record["watched"] = watch.matches(call, text_or_empty(record["grid"]));
    mark_record_entity(record, logbook);
  }
  for (auto& record : answer["latest_cycle"]) {
    record["watched"] = watch.matches(text_or_empty(record["station_call"]), text_or_empty(record["grid"]));
    mark_record_entity(record, logbook);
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
    mark_roster_entity(entry, logbook, band);
  }
}

// Most bands of a roster entry's `last_heard_other_bands`.
constexpr int MAX_OTHER_BANDS = 5;

// Adds to each roster entry (after its band is set) the other bands the band history heard
// the call on, newest first.
void mark_other_bands(Json& roster, const SpotStore* spots) {
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  for (const auto& entry : roster) {
    const Json& band = entry["band"];
    calls.emplace_back(entry["call"].get<std::string>(), band.is_string() ? std::optional(band.get<std::string>()) : std::nullopt);
  }
  std::vector<std::vector<BandHeard>> heard(calls.size());
  if (spots) heard = spots->other_bands(calls, MAX_OTHER_BANDS);
  for (size_t i = 0; i < calls.size(); ++i) {
    Json list = Json::array();
    for (const auto& band : heard[i]) {
      Json item = Json::object();
      item["band"] = band.band;
      item["last_heard_utc"] = utc_iso(band.last_heard_at);
      list.push_back(std::move(item));
    }
    roster[i]["last_heard_other_bands"] = std::move(list);
  }
}

// The query's limit as an int, saturating; the snapshot clamps it to 1..200.
int snapshot_limit(const Json& value) {
  const long long limit = value.get<long long>();
  return static_cast<int>(std::clamp<long long>(limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

Json decoder_status(const DecoderRoutesWiring& w) {
  Json status = w.decoder.snapshot(1)["status"];
  status["enabled"] = w.decoder_enabled;
  return status;
}

Json decodes(const DecoderRoutesWiring& w, int limit) {
  if (!w.decoder_enabled) {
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
    answer["worked_count"] = w.database.worked_calls_shared()->size();
    mark_transmit_locked(answer);
    return answer;
  }
  Json answer = w.decoder.snapshot(limit);
  const auto logbook = w.database.logbook_index();
  const std::set<std::string>& worked = logbook->calls;
  for (auto& entry : answer["roster"]) {
    entry["worked"] = worked.count(to_upper_ascii(entry["call"].get<std::string>())) > 0;
  }
  mark_roster_and_records(answer, *logbook, *w.database.watchlist());
  mark_other_bands(answer["roster"], w.spots);
  answer["status"]["enabled"] = true;
  answer["worked_count"] = worked.size();
  return answer;
}

}  // namespace

void register_decoder_routes(http::Router& router, const DecoderRoutesWiring& wiring) {
  const DecoderRoutesWiring w = wiring;
  add_api_schemas(router);
  router.add({.method = "GET",
              .path = "/api/v1/decoder/status",
              .summary = "FT8 decoder health: state, cycle counters, last error",
              .answers = {ok_answer("DecoderHealth", "The decoder's status")},
              .handler = [w](const http::Request&) { return http::Response::json(decoder_status(w)); },
              .non_blocking = true});
  router.add({.method = "GET",
              .path = "/api/v1/decodes",
              .summary = "Newest FT8 decodes, the latest cycle and the roster of stations heard",
              .params = {{.name = "limit",
                          .type = http::ParamType::Integer,
                          .default_value = Json(50),
                          .description = "Most records to return: below 1 counts as 1, above 200 as 200"}},
              .answers = {ok_answer("Decodes", "The decodes and the roster, marked from the logbook and the watch "
                                               "list"),
                          database_busy_answer()},
              .handler =
                  [w](const http::Request& request) {
                    return http::Response::json(decodes(w, snapshot_limit(request.args.at("limit"))));
                  },
              // The logbook index is read again after another connection's commit, which
              // takes a while with a large logbook: never on the I/O thread.
              .lane = w.database_lane});
  router.add({.method = "GET",
              .path = "/api/v1/decoder/clock",
              .summary = "Clock health: the median time offset of the newest decodes",
              .answers = {ok_answer("ClockHealth", "The judgement")},
              .handler = [w](const http::Request&) { return http::Response::json(to_json(w.decoder.clock_health())); }});
}

}  // namespace quillmere
