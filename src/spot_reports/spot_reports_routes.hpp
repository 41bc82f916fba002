// Endpoint of the reception reports: GET /api/v1/spot-reports, what the reporter has sent and
// what waits. It copies the reporter's counters only (no network, no disk), records no event
// and has no error answers of its own.
#pragma once

#include "http/router.hpp"

namespace quillmere {

class SpotReporter;

// GET /api/v1/spot-reports, answered from `reporter` (which must outlive the router).
void register_spot_report_routes(http::Router& router, const SpotReporter& reporter);

}  // namespace quillmere
