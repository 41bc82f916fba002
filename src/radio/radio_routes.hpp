// The radio control endpoints: hardware detection, the meter reading, the mode and band
// changes from the fixed tables (each confirmed by reading the radio back), and the
// emergency de-key. None of them ever keys the transmitter.
#pragma once

#include <memory>

#include "http/router.hpp"
#include "service/components.hpp"

namespace quillmere {

// What the radio endpoints use; everything named must outlive the router.
struct RadioRoutesWiring {
  const Settings& settings;
  const SystemPaths& system;
  const RadioOwner& radio;
  const Database& database;                    // the events of the changes
  const Ft8DecoderService& decoder;            // its status in the detection answer
  std::shared_ptr<http::WorkLane> dekey_lane;  // the de-key's own lane (none: the server's workers)
};

// Registers GET /api/v1/radio/detect, GET /api/v1/radio/meters, POST /api/v1/radio/mode,
// POST /api/v1/radio/frequency and POST /api/v1/tx/stop (administrator).
void register_radio_routes(http::Router& router, const RadioRoutesWiring& wiring);

}  // namespace quillmere
