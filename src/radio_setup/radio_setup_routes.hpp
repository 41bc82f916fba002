// Endpoints of the radio setup wizard: catalog, guidance, probe, apply and status under
// /api/v1/radio/setup. None needs the administrator token. Discovery reads the system
// paths of the Components (tests point them at files of their own); the setup directory is
// "radio-setup" in the data directory.
#pragma once

#include "http/router.hpp"
#include "service/components.hpp"

namespace quillmere {

// Registers the five endpoints; handlers keep `components` by reference, so it must outlive
// the router.
void register_radio_setup_routes(http::Router& router, const Components& components);

}  // namespace quillmere
