#include "companions/companions_routes.hpp"

#include "companions/companion_link.hpp"

namespace quillmere {
namespace {

// {"type": "object", "properties": {name: integer, ...}} with every name required.
template <class Names>
Json counts_schema(const Names& names, const std::string& description) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const char* name : names) {
    properties[name] = {{"type", "integer"}, {"minimum", 0}};
    required.push_back(name);
  }
  return {{"type", "object"},
          {"description", description},
          {"properties", properties},
          {"required", required},
          {"additionalProperties", false}};
}

Json program_schema() {
  return {{"type", "object"},
          {"properties",
           {{"id", {{"type", "string"}, {"description", "The id the program addressed (ours)"}}},
            {"address", {{"type", "string"}, {"description", "Where it sent from: address:port"}}},
            {"last_heard_utc", {{"type", "string"}, {"format", "date-time"}}},
            {"schema", {{"type", "integer"}, {"description", "The schema number of its last datagram"}}},
            {"datagrams", {{"type", "integer"}, {"minimum", 1}}}}},
          {"required", {"id", "address", "last_heard_utc", "schema", "datagrams"}},
          {"additionalProperties", false}};
}

Json highlight_schema() {
  const Json colour = {{"type", "string"},
                       {"pattern", "^#[0-9a-f]{6}$"},
                       {"description", "An RGB colour as #rrggbb (the top 8 bits of each 16-bit component; alpha is not kept)"}};
  Json background = colour;
  background["description"] = "The row's background: " + colour["description"].get<std::string>();
  Json foreground = colour;
  foreground["description"] = "The row's text colour: " + colour["description"].get<std::string>();
  return {{"type", "object"},
          {"properties",
           {{"call", {{"type", "string"}, {"pattern", "^[A-Z0-9/]{1,16}$"}, {"description", "The call, upper case"}}},
            {"background", background},
            {"foreground", foreground},
            {"last_only",
             {{"type", "boolean"},
              {"description", "Only the call's decodes of the newest cycle it was heard in are meant, not all of them"}}},
            {"set_at", {{"type", "string"}, {"format", "date-time"}, {"description", "When it was asked for (UTC)"}}}}},
          {"required", {"call", "background", "foreground", "last_only", "set_at"}},
          {"additionalProperties", false}};
}

Json answer_schema() {
  return {
      {"type", "object"},
      {"properties",
       {{"enabled", {{"type", "boolean"}, {"description", "FT8_UDP_SERVER is set"}}},
        {"server", {{"type", "string"}, {"description", "FT8_UDP_SERVER as configured (empty: off)"}}},
        {"id", {{"type", "string"}, {"description", "FT8_UDP_ID: the id Quillmere goes by"}}},
        {"schema", {{"type", "integer"}, {"enum", {2, 3}}, {"description", "The schema number datagrams are sent with"}}},
        {"sent", counts_schema(CompanionLink::SENT_NAMES, "Datagrams sent, by message")},
        {"received", counts_schema(CompanionLink::RECEIVED_NAMES, "Datagrams taken, by message ('other': unknown types)")},
        {"dropped", {{"type", "integer"}, {"minimum", 0}, {"description", "Datagrams dropped: malformed, foreign, or unusable"}}},
        {"send_errors", {{"type", "integer"}, {"minimum", 0}}},
        {"last_error", {{"type", Json::array({"string", "null"})}, {"description", "The last failure to send or receive"}}},
        {"programs", {{"type", "array"}, {"items", program_schema()}, {"description", "Programs heard from, newest first"}}},
        {"transmit_locked", {{"const", true}}},
        {"highlights",
         {{"type", "array"},
          {"items", highlight_schema()},
          {"maxItems", HighlightBook::MAXIMUM_CALLS},
          {"description",
           "The callsign highlights companion programs asked for (HighlightCallsign), one per call, sorted by call; "
           "a request with an invalid colour clears that call's highlight"}}}}},
      {"required",
       {"enabled", "server", "id", "schema", "sent", "received", "dropped", "send_errors", "last_error", "programs",
        "transmit_locked", "highlights"}},
      {"additionalProperties", false}};
}

Json answer_example() {
  return {{"enabled", true},
          {"server", "127.0.0.1:2237"},
          {"id", "Quillmere"},
          {"schema", 3},
          {"sent", {{"heartbeat", 4}, {"status", 9}, {"decode", 17}, {"clear", 0}, {"close", 0}}},
          {"received",
           {{"heartbeat", 4}, {"clear", 0}, {"reply", 0}, {"close", 0}, {"replay", 1}, {"halt_tx", 0}, {"free_text", 0},
            {"location", 0}, {"highlight_callsign", 2}, {"switch_configuration", 0}, {"configure", 0}, {"other", 0}}},
          {"dropped", 0},
          {"send_errors", 0},
          {"last_error", nullptr},
          {"programs",
           {{{"id", "Quillmere"},
             {"address", "127.0.0.1:2237"},
             {"last_heard_utc", "2024-06-01T12:00:27.250000+00:00"},
             {"schema", 3},
             {"datagrams", 7}}}},
          {"transmit_locked", true},
          {"highlights",
           {{{"call", "K1ABC"},
             {"background", "#ffff00"},
             {"foreground", "#000000"},
             {"last_only", false},
             {"set_at", "2024-06-01T12:00:20.500000+00:00"}}}}};
}

}  // namespace

void register_companion_routes(http::Router& router, const CompanionLink& link) {
  const CompanionLink* l = &link;
  router.add({.method = "GET",
              .path = "/api/v1/companions",
              .summary = "Companion programs: the UDP message protocol's datagrams sent and received, programs heard",
              .answers = {{.status = 200,
                           .description = "What the link has sent and heard since start",
                           .schema = answer_schema(),
                           .example = answer_example()}},
              .handler = [l](const http::Request&) { return http::Response::json(l->stats()); },
              .non_blocking = true});
}

}  // namespace quillmere
