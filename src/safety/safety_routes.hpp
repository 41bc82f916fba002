// Endpoints of the transmit safety module: POST /api/v1/tx/preflight (administrator only)
// judges a transmit request against the station profile's bands and the safety policy and
// records the outcome; GET /api/v1/tx/readiness answers the first-transmit readiness report.
// Neither keys the radio or changes a setting.
#pragma once

#include <memory>

#include "http/router.hpp"
#include "service/components.hpp"

namespace quillmere {

// What the safety endpoints use; everything named must outlive the router.
struct SafetyRoutesWiring {
  const Settings& settings;
  const SystemPaths& system;
  const SafetyController& safety;
  const Database& database;                       // the profiles and the preflight's event
  const RadioOwner& radio;                        // the meters and the readiness readings
  std::shared_ptr<http::WorkLane> database_lane;  // where the preflight runs (none: the server's workers)
};

// Adds both routes.
void register_safety_routes(http::Router& router, const SafetyRoutesWiring& wiring);

}  // namespace quillmere
