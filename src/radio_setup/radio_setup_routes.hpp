// Endpoints of the radio setup wizard: catalog, guidance, probe, apply and status under
// /api/v1/radio/setup. None needs the administrator token. Discovery reads the system
// paths it is given (tests point them at files of their own); the setup directory is
// "radio-setup" in the data directory.
#pragma once

#include <memory>

#include "http/router.hpp"
#include "service/components.hpp"

namespace quillmere {

// What the setup endpoints use; everything named must outlive the router.
struct RadioSetupRoutesWiring {
  const Settings& settings;
  const SystemPaths& system;
  const RadioOwner& radio;                        // the CAT readings of the probe and the status
  const Database& database;                       // the event of a queued setup
  std::shared_ptr<http::WorkLane> programs_lane;  // where rigctl and discovery run (none: the server's workers)
};

// Registers the five endpoints.
void register_radio_setup_routes(http::Router& router, const RadioSetupRoutesWiring& wiring);

}  // namespace quillmere
