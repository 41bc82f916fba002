#include "history/history_routes.hpp"

#include <algorithm>

#include "band_plan.hpp"
#include "history/spot_store.hpp"
#include "models.hpp"
#include "service/api_schemas.hpp"

namespace quillmere {

std::vector<std::string> history_band_names() {
  std::vector<std::string> out;
  for (const auto& band : AMATEUR_BAND_PLAN) out.emplace_back(band.name);
  return out;
}

namespace {

constexpr long long DEFAULT_SPOT_PAGE = 100;
constexpr long long MAX_SPOT_PAGE = 500;
constexpr long long DEFAULT_ACTIVITY_HOURS = 24;
constexpr long long MAX_ACTIVITY_HOURS = 168;
constexpr size_t MAX_CALL_PREFIX = 16;

// A time parameter: ISO 8601 UTC or epoch seconds, documented by this pattern.
constexpr const char* TIME_PATTERN =
    "^(?:[0-9]{1,12}(?:\\.[0-9]{1,9})?|[0-9]{4}-[0-9]{2}-[0-9]{2}(?:[Tt ][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\\.[0-9]{1,9})?)?)?"
    "(?:[Zz]|[+-]00:?00)?)$";
constexpr const char* CALL_PREFIX_PATTERN = "^[A-Za-z0-9/]{1,16}$";

using Failures = std::vector<http::ValidationFailure>;

void fail(Failures& failures, const char* name, std::string msg, const char* type) {
  failures.push_back({Json::array({"query", name}), std::move(msg), type});
}

// The call prefix, upper-cased: 1 to 16 of A-Z, 0-9 and "/".
std::string call_prefix(const Json& value, Failures& failures) {
  if (!value.is_string()) return {};
  std::string prefix = value.get<std::string>();
  const bool valid = !prefix.empty() && prefix.size() <= MAX_CALL_PREFIX &&
                     std::all_of(prefix.begin(), prefix.end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/';
                     });
  if (!valid) {
    fail(failures, "call", "Should be 1 to 16 letters, digits or \"/\"", "string_pattern_mismatch");
    return {};
  }
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  return prefix;
}

// A band of the band plan, as its name is written ("20m"); letter case ignored.
std::optional<std::string> band_choice(const Json& value, Failures& failures) {
  if (!value.is_string()) return std::nullopt;
  std::string band = value.get<std::string>();
  std::transform(band.begin(), band.end(), band.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  for (const auto& name : history_band_names()) {
    if (band == name) return name;
  }
  fail(failures, "band", "Should be a band of the band plan (\"20m\", \"6m\", ...)", "enum");
  return std::nullopt;
}

std::optional<double> time_value(const Json& value, const char* name, Failures& failures) {
  if (!value.is_string()) return std::nullopt;
  const auto seconds = parse_utc_time(value.get<std::string>());
  if (!seconds) fail(failures, name, "Should be an ISO 8601 UTC time or seconds since the Unix epoch", "datetime_parsing");
  return seconds;
}

SpotQuery spot_query(const http::Request& request) {
  Failures failures;
  SpotQuery query;
  query.call_prefix = call_prefix(request.args.at("call"), failures);
  query.band = band_choice(request.args.at("band"), failures).value_or("");
  query.since = time_value(request.args.at("since"), "since", failures);
  query.until = time_value(request.args.at("until"), "until", failures);
  if (query.since && query.until && *query.since > *query.until) {
    fail(failures, "until", "Should not be before since", "value_error");
  }
  query.limit = request.args.at("limit").get<long long>();
  query.offset = request.args.at("offset").get<long long>();
  if (!failures.empty()) throw http::ValidationError(std::move(failures));
  return query;
}

http::Response spots(const SpotStore& store, const http::Request& request) {
  const SpotQuery query = spot_query(request);
  const SpotPage page = store.find(query);
  Json list = Json::array();
  for (const auto& spot : page.spots) list.push_back(to_json(spot));
  Json out = Json::object();
  out["total"] = page.total;
  out["limit"] = query.limit;
  out["offset"] = query.offset;
  out["spots"] = std::move(list);
  mark_transmit_locked(out);
  return http::Response::json(out);
}

http::Response activity(const SpotStore& store, const http::Request& request) {
  Failures failures;
  const std::optional<std::string> band = band_choice(request.args.at("band"), failures);
  if (!failures.empty()) throw http::ValidationError(std::move(failures));
  return http::Response::json(to_json(store.activity(request.args.at("hours").get<long long>(), band, now_seconds())));
}

http::Param band_param(const char* description) {
  return {.name = "band",
          .default_value = Json(nullptr),
          .description = description,
          .choices = history_band_names(),
          .example = "20m"};
}

http::Param time_param(const char* name, const char* description) {
  return {.name = name,
          .default_value = Json(nullptr),
          .description = description,
          .pattern = TIME_PATTERN,
          .example = "2026-05-01T12:00:00Z"};
}

}  // namespace

void register_history_routes(http::Router& router, const HistoryRoutesWiring& wiring) {
  add_api_schemas(router);
  const SpotStore* store = &wiring.spots;
  router.add({.method = "GET",
              .path = "/api/v1/spots",
              .summary = "The band history: every stored decode, newest first",
              .params = {{.name = "call",
                          .default_value = Json(nullptr),
                          .description = "only stations whose call begins with this (1-16 of A-Z, 0-9, \"/\"; letter "
                                         "case ignored)",
                          .pattern = CALL_PREFIX_PATTERN,
                          .example = "JA"},
                         band_param("only spots on this band"),
                         time_param("since", "only cycles that began at or after this time: ISO 8601 UTC "
                                             "(2026-05-01T12:00:00Z; no offset reads as UTC) or seconds since the "
                                             "Unix epoch"),
                         time_param("until", "only cycles that began at or before this time (the same forms)"),
                         {.name = "limit",
                          .type = http::ParamType::Integer,
                          .default_value = Json(DEFAULT_SPOT_PAGE),
                          .description = "most spots to return",
                          .minimum = 1,
                          .maximum = MAX_SPOT_PAGE},
                         {.name = "offset",
                          .type = http::ParamType::Integer,
                          .default_value = Json(0),
                          .description = "matching spots to skip",
                          .minimum = 0}},
              .answers = {ok_answer("SpotPage", "One page of the matching spots"), database_busy_answer()},
              .handler = [store](const http::Request& request) { return spots(*store, request); },
              .lane = wiring.database_lane});
  router.add({.method = "GET",
              .path = "/api/v1/activity",
              .summary = "Each band's activity by UTC hour, from the band history",
              .params = {{.name = "hours",
                          .type = http::ParamType::Integer,
                          .default_value = Json(DEFAULT_ACTIVITY_HOURS),
                          .description = "UTC hours to cover, the current one last",
                          .minimum = 1,
                          .maximum = MAX_ACTIVITY_HOURS},
                         band_param("only this band")},
              .answers = {ok_answer("BandActivity", "The figures of every band heard in the window"),
                          database_busy_answer()},
              .handler = [store](const http::Request& request) { return activity(*store, request); },
              .lane = wiring.database_lane});
}

}  // namespace quillmere
