// Endpoints of the band history: the stored spots, filtered and paged (GET /api/v1/spots),
// and the bands' activity by UTC hour (GET /api/v1/activity). Both read the station database
// on its lane and change nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace quillmere {

class SpotStore;

// What the endpoints read; the store must outlive the router.
struct HistoryRoutesWiring {
  const SpotStore& spots;
  std::shared_ptr<http::WorkLane> database_lane;
};

// Registers the two endpoints.
void register_history_routes(http::Router& router, const HistoryRoutesWiring& wiring);

// The band plan's band names, in order: the values the band parameters take.
std::vector<std::string> history_band_names();

}  // namespace quillmere
