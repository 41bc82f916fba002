#include "spot_reports/spot_reports_routes.hpp"

#include "spot_reports/spot_reporter.hpp"

namespace quillmere {
namespace {

Json count_schema(const char* description) {
  return Json{{"type", "integer"}, {"minimum", 0}, {"description", description}};
}

Json status_schema() {
  Json properties = Json::object();
  properties["enabled"] = {{"type", "boolean"}, {"description", "Reception reports are turned on (FT8_SPOT_REPORTS)"}};
  properties["server"] = {{"type", "string"}, {"description", "The reporter's address, host:port"}};
  properties["spots_sent"] = count_schema("Stations reported since the service started");
  properties["datagrams_sent"] = count_schema("Datagrams sent since the service started");
  properties["last_datagram_utc"] = {{"type", Json::array({"string", "null"})},
                                     {"format", "date-time"},
                                     {"description", "When the last datagram left; null before the first"}};
  properties["next_datagram_in_seconds"] = {
      {"type", Json::array({"integer", "null"})},
      {"minimum", 0},
      {"description", "Seconds until the timer next lets a datagram go; null when reporting is off or the decoder is stopped"}};
  properties["spots_pending"] = count_schema("Stations waiting for the next datagram");
  properties["last_error"] = {{"type", Json::array({"string", "null"})},
                              {"description", "Why the last send failed (it is tried again); null once a datagram went out"}};
  properties["transmit_locked"] = {{"type", "boolean"}, {"const", true}};
  Json required = Json::array();
  for (const auto& [name, schema] : properties.items()) required.push_back(name);
  return Json{{"type", "object"}, {"required", required}, {"properties", properties}, {"additionalProperties", false}};
}

Json status_example() {
  Json example = Json::object();
  example["enabled"] = true;
  example["server"] = "report.pskreporter.info:4739";
  example["spots_sent"] = 132;
  example["datagrams_sent"] = 9;
  example["last_datagram_utc"] = "2024-06-01T12:04:41+00:00";
  example["next_datagram_in_seconds"] = 174;
  example["spots_pending"] = 11;
  example["last_error"] = nullptr;
  example["transmit_locked"] = true;
  return example;
}

}  // namespace

void register_spot_report_routes(http::Router& router, const SpotReporter& reporter) {
  const SpotReporter* r = &reporter;
  router.add({.method = "GET",
              .path = "/api/v1/spot-reports",
              .summary = "Reception reports to the propagation reporter: spots and datagrams sent, what waits, the last error",
              .answers = {{.status = 200,
                           .description = "The reporter's counters",
                           .schema = status_schema(),
                           .example = status_example()}},
              .handler = [r](const http::Request&) { return http::Response::json(r->status()); },
              .non_blocking = true});  // copies the reporter's counters
}

}  // namespace quillmere
