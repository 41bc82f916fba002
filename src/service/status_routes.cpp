#include "radio/rigctld_client.hpp"
#include "service/service_core.hpp"
#include "service/station_status.hpp"

namespace quillmere {

void register_status_routes(http::Router& router, const Components& components) {
  const Components* c = &components;
  router.add({.method = "GET",
              .path = "/api/v1/status",
              .summary = "Station status: radio link state, dial frequency and meters",
              .handler = [c](const http::Request&) {
                return http::Response::json(to_json(station_status(*c->rig, c->settings.rig_name)));
              }});
  router.add_feed({.path = "/api/v1/live",
                   .message = [c] { return to_json(station_status(*c->rig, c->settings.rig_name)).dump(); },
                   .interval = std::chrono::milliseconds(1000),
                   .summary = "The station status once a second"});
}

}  // namespace quillmere
