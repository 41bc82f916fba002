// Endpoints of the FT8 decoder: its health (GET /api/v1/decoder/status), the recent decodes
// with the call roster, each station marked as worked from the logbook (GET /api/v1/decodes),
// and the station clock judged from the decodes (GET /api/v1/decoder/clock). All only read
// copies; none records events or changes anything.
#pragma once

#include "http/router.hpp"
#include "service/components.hpp"

namespace quillmere {

// Registers the three endpoints, answered from components.decoder_service (constructed even when
// decoding is disabled) and components.database; `components` must outlive the router.
void register_decoder_routes(http::Router& router, const Components& components);

}  // namespace quillmere
