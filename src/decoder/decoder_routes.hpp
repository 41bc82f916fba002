// Endpoints of the FT8 decoder: its health (GET /api/v1/decoder/status) and the recent
// decodes with the call roster, each station marked as worked from the logbook
// (GET /api/v1/decodes). Both only read copies; neither records events or changes anything.
#pragma once

#include "http/router.hpp"
#include "service/components.hpp"

namespace quillmere {

// Registers both endpoints, answered from components.decoder_service (constructed even when
// decoding is disabled) and components.database; `components` must outlive the router.
void register_decoder_routes(http::Router& router, const Components& components);

}  // namespace quillmere
