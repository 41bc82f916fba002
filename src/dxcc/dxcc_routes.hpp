// The DXCC lookup endpoint: GET /api/v1/dxcc?call=CALL answers where a call belongs (entity,
// ADIF number, primary prefix, continent, zones, position) from the country file read at the
// start. It only reads the immutable table, so it answers on the I/O thread.
#pragma once

#include "http/router.hpp"

namespace quillmere {

class CountryData;

// Registers the endpoint; `country` must outlive the router.
void register_dxcc_routes(http::Router& router, const CountryData& country);

}  // namespace quillmere
