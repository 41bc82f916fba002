#include "audio/audio_routes.hpp"

#include "audio/audio_service.hpp"
#include "service/api_schemas.hpp"

namespace quillmere {

void register_audio_routes(http::Router& router, const AudioSpectrumService& audio) {
  const AudioSpectrumService* service = &audio;
  add_api_schemas(router);
  router.add({.method = "GET",
              .path = "/api/v1/audio/spectrum",
              .summary = "Latest receive-audio spectrum (256 bins of 100-3500 Hz) and levels",
              .answers = {ok_answer("Spectrum", "The latest spectrum; no audio samples")},
              .handler = [service](const http::Request&) { return http::Response::json(to_json(service->snapshot())); },
              .non_blocking = true});
  router.add({.method = "GET",
              .path = "/api/v1/audio/clear-frequency",
              .summary = "Recommended quiet audio offset from the latest spectrum",
              .answers = {ok_answer("ClearFrequency", "The recommendation")},
              .handler = [service](const http::Request&) { return http::Response::json(service->clear_frequency()); },
              .non_blocking = true});
}

}  // namespace quillmere
