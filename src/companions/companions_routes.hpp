// GET /api/v1/companions: what the link to companion programs has sent and heard. Copies
// counters only, so it answers on the I/O thread.
#pragma once

#include "http/router.hpp"

namespace quillmere {

class CompanionLink;

// Registers GET /api/v1/companions, answered from `link` (which must outlive the router).
void register_companion_routes(http::Router& router, const CompanionLink& link);

}  // namespace quillmere
