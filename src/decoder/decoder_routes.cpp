#include "decoder/decoder_routes.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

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
    status["state"] = "disabled";
    status["transmit_locked"] = true;
    Json answer = Json::object();
    answer["status"] = std::move(status);
    answer["decodes"] = Json::array();
    answer["latest_cycle"] = Json::array();
    answer["roster"] = Json::array();
    answer["worked_count"] = worked_calls(components)->size();
    answer["transmit_locked"] = true;
    return answer;
  }
  Json answer = decoder(components).snapshot(limit);
  const auto worked = worked_calls(components);
  for (auto& entry : answer["roster"]) {
    entry["worked"] = worked->count(to_upper_ascii(entry["call"].get<std::string>())) > 0;
  }
  answer["status"]["enabled"] = true;
  answer["worked_count"] = worked->size();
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
