#include "logbook/logbook_routes.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "band_plan.hpp"
#include "dxcc/dxcc_table.hpp"
#include "http/validation.hpp"
#include "logbook/database.hpp"
#include "logbook/logbook_export.hpp"
#include "platform_support.hpp"
#include "service/api_schemas.hpp"
#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace {

http::Response list_profiles(const Database& db) {
  Json out = Json::array();
  for (const auto& profile : db.list_profiles()) out.push_back(to_json(profile));
  return http::Response::json(out);
}

http::Response put_profile(const Database& db, const http::Request& request) {
  http::BodyReader reader(request);
  reader.finish();  // not JSON, not an object, or not application/json
  std::vector<ProfileFailure> failures;
  std::optional<StationProfile> profile = profile_from_json(reader.body(), failures);
  if (!profile) {
    std::vector<http::ValidationFailure> out;
    for (const auto& f : failures) {
      Json loc = Json::array({"body"});
      for (const auto& piece : f.loc) loc.push_back(piece);
      out.push_back(http::ValidationFailure{loc, f.msg, f.type});
    }
    throw http::ValidationError(std::move(out));
  }
  const std::string path_id = request.args.at("profile_id").get<std::string>();
  if (profile->id != path_id) throw http::HttpError(400, "Profile ID mismatch");
  db.save_profile(*profile);
  db.add_event("info", "profile_saved", Json{{"profile_id", profile->id}});
  return http::Response::json(to_json(*profile));
}

// The query's optional text: trimmed (and upper-cased for calls); null or blank gives "".
std::string optional_query_text(const Json& value, bool upper) {
  if (!value.is_string()) return {};
  return upper ? trim_upper(value.get<std::string>()) : trim(value.get<std::string>());
}

Json to_json(const QsoRow& row) {
  Json j = Json::object();
  j["id"] = row.id;
  j["call"] = row.call;
  j["qso_date"] = row.qso_date;
  j["time_on"] = row.time_on;
  j["band"] = row.band;
  j["mode"] = row.mode;
  j["gridsquare"] = row.gridsquare;
  j["source"] = row.source;
  j["created_at"] = row.created_at;
  return j;
}

http::Response list_qsos(const Database& db, const http::Request& request) {
  QsoQuery query;
  query.call_prefix = optional_query_text(request.args.at("call"), true);
  query.band = optional_query_text(request.args.at("band"), false);
  query.limit = request.args.at("limit").get<long long>();
  query.offset = request.args.at("offset").get<long long>();
  const QsoPage page = db.list_qsos(query);
  Json qsos = Json::array();
  for (const auto& row : page.qsos) qsos.push_back(to_json(row));
  Json out = Json::object();
  out["total"] = page.total;
  out["limit"] = query.limit;
  out["offset"] = query.offset;
  out["qsos"] = std::move(qsos);
  mark_transmit_locked(out);
  return http::Response::json(out);
}

Json watchlist_answer(const WatchList& list) {
  Json out = Json::object();
  out["entries"] = list.entries();
  mark_transmit_locked(out);
  return out;
}

http::Response get_watchlist(const Database& db) { return http::Response::json(watchlist_answer(*db.watchlist())); }

http::Response put_watchlist(const Database& db, const http::Request& request) {
  http::BodyReader reader(request);
  const std::vector<std::string> entries = read_watch_entries(reader);
  reader.finish();
  db.save_watchlist(entries);
  db.add_event("info", "watchlist_changed", Json{{"entry_count", entries.size()}});
  return http::Response::json(watchlist_answer(WatchList(entries)));
}

// The answer of GET /api/v1/log/worked, made once for each logbook index (a new index means
// the file has changed) and handed out until the next one: listing every call costs some
// 20 ms at 88,000 calls.
class WorkedAnswer {
 public:
  http::Response get(const Database& db) {
    std::shared_ptr<const LogbookIndex> index = db.logbook_index();
    std::lock_guard lock(mutex_);  // one request makes the text; the others wait and take it
    if (made_for_.owner_before(index) || index.owner_before(made_for_)) {
      Json out = Json::object();
      out["calls"] = Json(index->calls);  // a std::set iterates in byte order: code-point order in UTF-8
      out["count"] = index->calls.size();
      text_ = http::Response::json(out).body;
      made_for_ = index;
    }
    return http::Response::text(text_, "application/json");
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_. The index the text was made from, held weakly so that an old index
  // is not kept alive (its control block is, so it is never mistaken for a new one).
  std::weak_ptr<const LogbookIndex> made_for_;
  std::string text_;
};

const char* const NO_COUNTRY_FILE_DETAIL = "No country file is loaded";

// A band as the band table writes it ("20M" -> "20m"); a band the table lacks in lower case.
// Its place in band order: the table's, then the others by name.
struct NamedBand {
  size_t order = AMATEUR_BAND_PLAN.size();
  std::string name;
  bool operator<(const NamedBand& other) const {
    return order != other.order ? order < other.order : name < other.name;
  }
};

NamedBand band_named(const std::string& stored) {
  NamedBand band{.name = to_lower_ascii(stored)};
  for (size_t i = 0; i < AMATEUR_BAND_PLAN.size(); ++i) {
    if (band.name == AMATEUR_BAND_PLAN[i].name) band.order = i;
  }
  return band;
}

// GET /api/v1/log/awards: the award progress of the logbook index, entities by name.
Json awards_answer(const LogbookIndex& index) {
  const DxccTable& table = *index.dxcc_table;
  struct Worked {
    const DxccEntity* entity;
    std::vector<NamedBand> bands;
  };
  std::vector<Worked> worked;
  std::map<NamedBand, long long> by_band;
  for (const auto& [dxcc, stored_bands] : index.awards.entity_bands) {
    const DxccEntity* entity = entity_by_dxcc(table, dxcc);
    if (!entity) continue;
    Worked w{entity, {}};
    for (const auto& stored : stored_bands) w.bands.push_back(band_named(stored));
    std::sort(w.bands.begin(), w.bands.end());
    for (const auto& band : w.bands) ++by_band[band];
    worked.push_back(std::move(w));
  }
  std::sort(worked.begin(), worked.end(), [](const Worked& a, const Worked& b) {
    return a.entity->name != b.entity->name ? a.entity->name < b.entity->name : a.entity->dxcc < b.entity->dxcc;
  });
  Json dxcc = Json::object();
  dxcc["worked"] = worked.size();
  dxcc["by_band"] = Json::object();
  for (const auto& [band, n] : by_band) dxcc["by_band"][band.name] = n;
  dxcc["entities"] = Json::array();
  for (const auto& w : worked) {
    Json bands = Json::array();
    for (const auto& band : w.bands) bands.push_back(band.name);
    dxcc["entities"].push_back({{"dxcc", w.entity->dxcc}, {"entity", w.entity->name}, {"bands", std::move(bands)}});
  }
  Json continents = Json::array();
  for (const char* continent : {"AF", "AS", "EU", "NA", "OC", "SA"}) {
    continents.push_back({{"continent", continent}, {"worked", index.awards.continents.count(continent) > 0}});
  }
  Json zones = Json::array();
  for (size_t zone = 1; zone <= 40; ++zone) zones.push_back({{"zone", zone}, {"worked", index.awards.cq_zones.test(zone)}});
  Json out = Json::object();
  out["dxcc"] = std::move(dxcc);
  out["continents"] = std::move(continents);
  out["cq_zones"] = std::move(zones);
  mark_transmit_locked(out);
  return out;
}

http::Response get_awards(const Database& db) {
  const std::shared_ptr<const LogbookIndex> index = db.logbook_index();
  if (!index->dxcc_table) throw http::HttpError(503, NO_COUNTRY_FILE_DETAIL);
  return http::Response::json(awards_answer(*index));
}

// An upload without its one leading UTF-8 byte-order mark. A file that is valid UTF-8 is
// read as UTF-8; any other is read as the 8-bit text its writer made (lengths in bytes,
// Windows-1252 characters), so no byte is replaced or lost.
std::string_view upload_text(std::string_view bytes) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (bytes.substr(0, BOM.size()) == BOM) bytes.remove_prefix(BOM.size());
  return bytes;
}

http::Response import_adif(const Database& db, const http::Request& request, std::uintmax_t min_free_bytes) {
  // The server refuses larger bodies before handing them over; this guards in-process calls.
  if (request.body.size() > MAX_ADIF_UPLOAD_BYTES) throw http::HttpError(413, "ADIF file is larger than 10 MB");
  // Nothing is stored on a disk that is nearly full (an unknown free space is no refusal).
  const std::optional<std::uintmax_t> free = free_disk_bytes(db.path().parent_path());
  if (free && *free < min_free_bytes) throw http::HttpError(507, "Not enough free disk space");
  Json summary;
  try {
    const std::string_view text = upload_text(request.body);
    summary = db.import_adi(text, "import", upload_encoding(text));
  } catch (const InvalidValue& e) {
    throw http::HttpError(400, e.what());
  }
  return http::Response::json(summary);
}

// The export file as an answer's body, read piece by piece where the server pulls it.
class ExportBody : public http::BodySource {
 public:
  explicit ExportBody(std::unique_ptr<LogbookExport> exporter) : exporter_(std::move(exporter)) {}
  bool next(std::string& out) override { return exporter_->next(out); }

 private:
  std::unique_ptr<LogbookExport> exporter_;
};

http::Response export_adif(const Database& db) {
  http::Response response =
      http::Response::stream(std::make_shared<ExportBody>(db.open_export()), "text/plain; charset=utf-8");
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"quillmere-log.adi\"");
  return response;
}

}  // namespace

void register_logbook_routes(http::Router& router, const Database& database,
                             const std::shared_ptr<http::WorkLane>& lane, const LogbookRoutesOptions& options) {
  const Database* db = &database;
  add_api_schemas(router);
  auto worked = std::make_shared<WorkedAnswer>();
  const std::uintmax_t min_free_bytes = options.min_free_bytes;
  router.add({.method = "GET",
              .path = "/api/v1/profiles",
              .summary = "List the station profiles",
              .answers = {{.status = 200,
                           .description = "Every stored profile, in store order",
                           .schema = {{"type", "array"}, {"items", http::schema_ref("StoredStationProfile")}},
                           .example = Json::array({api_example("StoredStationProfile")})},
                          database_busy_answer()},
              .handler = [db](const http::Request&) { return list_profiles(*db); },
              .lane = lane});
  router.add({.method = "PUT",
              .path = "/api/v1/profiles/{profile_id}",
              .admin = true,
              .summary = "Save a station profile",
              .params = {http::Param{.name = "profile_id",
                                     .type = http::ParamType::String,
                                     .description = "identifier of the profile; must equal the body's id",
                                     .in_path = true,
                                     .example = "ic705-demo"}},
              .body = "json",
              .body_schema = "StationProfile",
              .request_example = api_example("StationProfile"),
              .answers = {ok_answer("StoredStationProfile", "The profile as stored"),
                          http::refusal(400, "The body's id is not the path's profile_id", "Profile ID mismatch"),
                          database_busy_answer()},
              .handler = [db](const http::Request& request) { return put_profile(*db, request); },
              .lane = lane});
  router.add({.method = "GET",
              .path = "/api/v1/log/worked",
              .summary = "Callsigns worked, from the logbook",
              .answers = {ok_answer("WorkedCalls", "The calls"), database_busy_answer()},
              .handler = [db, worked](const http::Request&) { return worked->get(*db); },
              .lane = lane});
  router.add({.method = "GET",
              .path = "/api/v1/log/qsos",
              .summary = "Browse the logbook, newest QSO first",
              .params = {http::Param{.name = "call",
                                     .default_value = Json(nullptr),
                                     .description = "only calls that begin with this text (trimmed, upper-cased)",
                                     .example = "DL1"},
                         http::Param{.name = "band",
                                     .default_value = Json(nullptr),
                                     .description = "only QSOs on this band (letter case ignored)",
                                     .example = "20m"},
                         http::Param{.name = "limit",
                                     .type = http::ParamType::Integer,
                                     .default_value = Json(DEFAULT_QSO_PAGE),
                                     .description = "most QSOs to return",
                                     .minimum = 1,
                                     .maximum = MAX_QSO_PAGE},
                         http::Param{.name = "offset",
                                     .type = http::ParamType::Integer,
                                     .default_value = Json(0),
                                     .description = "matching QSOs to skip",
                                     .minimum = 0}},
              .answers = {ok_answer("QsoPage", "One page of the matching QSOs"), database_busy_answer()},
              .handler = [db](const http::Request& request) { return list_qsos(*db, request); },
              .lane = lane});
  router.add({.method = "GET",
              .path = "/api/v1/log/awards",
              .summary = "Award progress: DXCC entities by band, continents and CQ zones worked",
              .answers = {ok_answer("LogAwards", "What the logbook table has reached; a QSO counts for the entity "
                                                 "of its ADIF DXCC field, else for that of its call, and for the "
                                                 "continent and CQ zone of its call"),
                          http::refusal(503, "The country file was missing or unreadable when the service started",
                                        NO_COUNTRY_FILE_DETAIL),
                          database_busy_answer()},
              .handler = [db](const http::Request&) { return get_awards(*db); },
              .lane = lane});
  router.add({.method = "POST",
              .path = "/api/v1/log/adif/import",
              .summary = "Import an ADIF (ADI) file into the logbook",
              .body = "raw",
              .request_example = "<ADIF_VER:5>3.1.7<EOH>\n<CALL:6>DL1XYZ<QSO_DATE:8>20260501<TIME_ON:4>1200"
                                 "<BAND:3>20m<MODE:3>FT8<EOR>\n",
              .answers = {ok_answer("ImportSummary", "The import's counts"),
                          http::refusal(400, "The text holds no ADIF record, or a field that cannot be read; "
                                             "nothing was imported",
                                        "No ADIF QSO records were found"),
                          http::refusal(507, "The data directory's disk has less free space than the floor "
                                             "(FT8_MIN_FREE_MB); nothing was imported",
                                        "Not enough free disk space"),
                          database_busy_answer()},
              .body_limit = MAX_ADIF_UPLOAD_BYTES,
              .body_too_large_detail = "ADIF file is larger than 10 MB",
              .one_at_a_time_detail = "An ADIF import is already running",
              .handler = [db, min_free_bytes](const http::Request& request) {
                return import_adif(*db, request, min_free_bytes);
              },
              .lane = lane});
  router.add({.method = "GET",
              .path = "/api/v1/log/adif/export",
              .summary = "Download the logbook as an ADIF file",
              .answers = {{.status = 200,
                           .description = "The logbook as ADI text, streamed (chunked) from the stored rows",
                           .schema = {{"type", "string"}},
                           .content_type = "text/plain; charset=utf-8",
                           .example = "Quillmere ADIF export\n<ADIF_VER:5>3.1.7<PROGRAMID:9>Quillmere<EOH>\n"
                                      "<CALL:6>DL1XYZ<QSO_DATE:8>20260501<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<EOR>\n",
                           .headers = {{"Content-Disposition",
                                        {{"description", "attachment; filename=\"quillmere-log.adi\""},
                                         {"required", true},
                                         {"schema", {{"type", "string"}}}}}}},
                          database_busy_answer()},
              .one_at_a_time_detail = "An ADIF export is already running",
              .handler = [db](const http::Request&) { return export_adif(*db); },
              .lane = lane});
  router.add({.method = "GET",
              .path = "/api/v1/watchlist",
              .summary = "The watch list: calls, prefixes and locators the operator wants to hear",
              .answers = {ok_answer("WatchList", "The watch list, in the operator's order"), database_busy_answer()},
              .handler = [db](const http::Request&) { return get_watchlist(*db); },
              .lane = lane});
  router.add({.method = "PUT",
              .path = "/api/v1/watchlist",
              .admin = true,
              .summary = "Replace the watch list",
              .body = "json",
              .body_schema = "WatchListChange",
              .request_example = api_example("WatchListChange"),
              .answers = {ok_answer("WatchList", "The new watch list, as stored (trimmed, upper-cased)"),
                          database_busy_answer()},
              .handler = [db](const http::Request& request) { return put_watchlist(*db, request); },
              .lane = lane});
}

}  // namespace quillmere
