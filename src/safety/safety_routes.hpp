// Endpoints of the transmit safety module: POST /api/v1/tx/preflight (administrator only)
// judges a transmit request against the station profile's bands and the safety policy and
// records the outcome; GET /api/v1/tx/readiness answers the first-transmit readiness report.
// Neither keys the radio or changes a setting.
#pragma once

#include "http/router.hpp"
#include "service/components.hpp"

namespace quillmere {

// Adds both routes. Handlers keep a pointer to `components`, which must outlive the router.
void register_safety_routes(http::Router& router, const Components& components);

}  // namespace quillmere
