// Endpoints of the FT8 decoder: its health (GET /api/v1/decoder/status), the recent decodes
// with the call roster, each station marked as worked from the logbook (GET /api/v1/decodes),
// and the station clock judged from the decodes (GET /api/v1/decoder/clock). All only read
// copies; none records events or changes anything.
#pragma once

#include <memory>

#include "http/router.hpp"

namespace quillmere {

class Database;
class Ft8DecoderService;
class SpotStore;

// What the decoder endpoints read; both components must outlive the router.
struct DecoderRoutesWiring {
  const Ft8DecoderService& decoder;  // constructed even when decoding is disabled
  const Database& database;          // worked calls, logbook index and watch list
  bool decoder_enabled;
  // Where GET /api/v1/decodes runs: it reads the logbook (none: the server's workers).
  std::shared_ptr<http::WorkLane> database_lane = nullptr;
  // The band history, for each roster entry's other bands (none: every list empty).
  const SpotStore* spots = nullptr;
};

// Registers the three endpoints.
void register_decoder_routes(http::Router& router, const DecoderRoutesWiring& wiring);

}  // namespace quillmere
