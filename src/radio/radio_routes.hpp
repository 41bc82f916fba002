// The radio control endpoints: hardware detection, the meter reading, the mode and band
// changes from the fixed tables (each confirmed by reading the radio back), and the
// emergency de-key. None of them ever keys the transmitter.
#pragma once

#include "http/router.hpp"
#include "service/components.hpp"

namespace quillmere {

// Registers GET /api/v1/radio/detect, GET /api/v1/radio/meters, POST /api/v1/radio/mode,
// POST /api/v1/radio/frequency and POST /api/v1/tx/stop (administrator). The handlers keep
// a pointer to `components`, which must outlive the router.
void register_radio_routes(http::Router& router, const Components& components);

}  // namespace quillmere
