// Endpoints of the radio setup wizard: catalog, guidance, probe, apply and status under
// /api/v1/radio/setup. Probe and apply need the administrator token (the probe opens
// connections to any host:port it is given; apply queues work for a privileged applier).
// Discovery reads the system paths it is given (tests point them at files of their own);
// the setup directory is "radio-setup" in the data directory.
//
// Threading: the probe's connection check (a name lookup has no time limit of its own)
// runs on the lookup lane, never on the I/O thread or the child-program lane; the catalog,
// discovery and the rest of the probe and apply run on the child-program lane.
#pragma once

#include <functional>
#include <memory>
#include <string>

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
  std::shared_ptr<http::WorkLane> lookup_lane;    // where the probe's connection check runs (none: in line)
  // Whether a network endpoint "host:port" accepts a connection; none: network_endpoint_present.
  std::function<bool(const std::string& host_port)> endpoint_present;
};

// Registers the five endpoints.
void register_radio_setup_routes(http::Router& router, const RadioSetupRoutesWiring& wiring);

}  // namespace quillmere
