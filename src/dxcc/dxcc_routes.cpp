#include "dxcc/dxcc_routes.hpp"

#include "decoder/messages.hpp"
#include "dxcc/country_data.hpp"
#include "models.hpp"
#include "service/api_schemas.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace {

const char* const NO_ENTITY_DETAIL = "No DXCC entity for this call";
const char* const NO_FILE_DETAIL = "No country file is loaded";

// The call as the decoder writes a station's call: blanks, and "<", ">" and ";" at its ends,
// removed, upper case. Empty or longer than a call can be: 422.
std::string requested_call(const http::Request& request) {
  std::string call = normalize_token(trim_view(request.args.at("call").get<std::string>()));
  const size_t length = utf8_length(call);
  if (length == 0) {
    throw http::ValidationError(
        {{Json::array({"query", "call"}), "String should have at least 1 character", "string_too_short"}});
  }
  if (length > MAX_CALL_LENGTH) {
    throw http::ValidationError({{Json::array({"query", "call"}),
                                  "String should have at most " + std::to_string(MAX_CALL_LENGTH) + " characters",
                                  "string_too_long"}});
  }
  return call;
}

Json answer(const std::string& call, const DxccMatch& match) {
  Json out = Json::object();
  out["call"] = call;
  out["entity"] = match.entity->name;
  out["dxcc"] = match.entity->dxcc;
  out["prefix"] = match.entity->prefix;
  out["continent"] = match.continent;
  out["cq_zone"] = match.cq_zone;
  out["itu_zone"] = match.itu_zone;
  out["latitude"] = match.latitude;
  out["longitude"] = match.longitude;
  mark_transmit_locked(out);
  return out;
}

http::Response lookup(const CountryData& country, const http::Request& request) {
  const std::string call = requested_call(request);
  const auto table = country.table();
  if (!table) throw http::HttpError(503, NO_FILE_DETAIL);
  const auto match = lookup_dxcc(*table, call);
  if (!match) throw http::HttpError(404, NO_ENTITY_DETAIL);
  return http::Response::json(answer(call, *match));
}

Json answer_schema() {
  Json properties = Json::object();
  properties["call"] = {{"type", "string"}, {"description", "the call as looked up: trimmed, upper case, without angle brackets"}};
  properties["entity"] = {{"type", "string"}, {"description", "the DXCC entity's name in the country file"}};
  properties["dxcc"] = {{"type", "integer"}, {"minimum", 1}, {"description", "ADIF entity number"}};
  properties["prefix"] = {{"type", "string"}, {"description", "the entity's primary prefix in the country file"}};
  properties["continent"] = {{"type", "string"}, {"enum", {"AF", "AN", "AS", "EU", "NA", "OC", "SA"}}};
  properties["cq_zone"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 40}};
  properties["itu_zone"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 90}};
  properties["latitude"] = {{"type", "number"}, {"minimum", -90}, {"maximum", 90}, {"description", "degrees, north positive"}};
  properties["longitude"] = {{"type", "number"}, {"minimum", -180}, {"maximum", 180}, {"description", "degrees, east positive"}};
  properties["transmit_locked"] = {{"type", "boolean"}, {"const", true}};
  Json required = Json::array();
  for (const auto& [name, _] : properties.items()) required.push_back(name);
  return {{"type", "object"}, {"required", required}, {"properties", properties}, {"additionalProperties", false}};
}

}  // namespace

void register_dxcc_routes(http::Router& router, const CountryData& country) {
  const Json example = {{"call", "W1AW/6"},  {"entity", "United States"}, {"dxcc", 291},
                        {"prefix", "K"},     {"continent", "NA"},         {"cq_zone", 3},
                        {"itu_zone", 6},     {"latitude", 37.6},          {"longitude", -91.87},
                        {"transmit_locked", true}};
  router.add({.method = "GET",
              .path = "/api/v1/dxcc",
              .summary = "The DXCC entity, continent and zones of a callsign, from the country file",
              .params = {http::Param{.name = "call",
                                     .description = "a callsign, portable forms included (EA8/DL1ABC, W1AW/P); "
                                                    "letter case, blanks and angle brackets at its ends are ignored; "
                                                    "1 to 15 characters",
                                     .pattern = call_pattern(MAX_CALL_LENGTH),
                                     .example = "EA8/DL1ABC"}},
              .answers = {{.status = 200, .description = "Where the call belongs", .schema = answer_schema(), .example = example},
                          http::refusal(404, "The call names no entity: not a callsign, a hashed call, /MM or /AM, "
                                             "or no prefix of the file",
                                        NO_ENTITY_DETAIL),
                          http::refusal(503, "The country file was missing or unreadable when the service started",
                                        NO_FILE_DETAIL)},
              .handler = [&country](const http::Request& request) { return lookup(country, request); },
              .non_blocking = true});
}

}  // namespace quillmere
