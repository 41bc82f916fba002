// The service core: loads the configuration once, creates the components, defines the route
// table, and runs the start and stop sequences around serving.
//
// Loading touches no disk, network or audio device apart from creating the data directory
// (done by the configuration). start() and stop() each run once, before the first and after
// the last request.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decoder_routes.hpp"
#include "http/router.hpp"
#include "radio/radio_routes.hpp"
#include "radio_setup/radio_setup_routes.hpp"
#include "safety/safety_routes.hpp"
#include "service/components.hpp"

namespace quillmere {

// (method, path) of every endpoint in registration order; "WS" marks the live feed.
const std::vector<std::pair<std::string, std::string>>& route_table();

class ServiceCore {
 public:
  explicit ServiceCore(Settings settings, SystemPaths system = {});
  ~ServiceCore();

  Components& components() { return components_; }
  const Components& components() const { return components_; }
  const http::Router& router() const { return *router_; }
  // The static user-interface directory, when it existed at load.
  const std::optional<std::filesystem::path>& static_root() const { return static_root_; }

  // Start sequence; throws on the first failing step (later steps are not run).
  void start();
  // Stop sequence. A failed de-key does not prevent the rest; its failure is rethrown after.
  void stop();

 private:
  Components components_;
  std::unique_ptr<http::Router> router_;
  std::optional<std::filesystem::path> static_root_;
};

// The references a routes file is given, taken from the components; a missing component
// throws std::logic_error naming it. The service's wiring uses these, and so do tests that
// register one routes file on components of their own.
SafetyRoutesWiring safety_routes_wiring(const Components& components);
RadioRoutesWiring radio_routes_wiring(const Components& components);
RadioSetupRoutesWiring radio_setup_routes_wiring(const Components& components);
DecoderRoutesWiring decoder_routes_wiring(const Components& components);

// Registers GET /api/v1/status and the WebSocket feed /api/v1/live, read through `radio`
// (not null; shared with the status reads still in flight). `country` (may be null) tells
// the status what became of the country file.
void register_status_routes(http::Router& router, const std::shared_ptr<RadioOwner>& radio, const std::string& rig_name,
                            std::shared_ptr<const CountryData> country = nullptr);
// The same, sharing the reads of `status` (not null) with its other readers.
void register_status_routes(http::Router& router, const std::shared_ptr<SharedStatus>& status);

}  // namespace quillmere
