#include "audio/audio_routes.hpp"

#include <stdexcept>

#include "audio/audio_service.hpp"

namespace quillmere {
namespace {

const AudioSpectrumService& audio_service(const Components& components) {
  if (!components.audio_service) throw std::logic_error("audio service not constructed");
  return *components.audio_service;
}

}  // namespace

void register_audio_routes(http::Router& router, const Components& components) {
  const Components* shared = &components;

  http::Route spectrum;
  spectrum.method = "GET";
  spectrum.path = "/api/v1/audio/spectrum";
  spectrum.summary = "Latest receive-audio spectrum (256 bins of 100-3500 Hz) and levels";
  spectrum.handler = [shared](const http::Request&) {
    return http::Response::json(to_json(audio_service(*shared).snapshot()));
  };
  spectrum.non_blocking = true;
  router.add(std::move(spectrum));

  http::Route clear;
  clear.method = "GET";
  clear.path = "/api/v1/audio/clear-frequency";
  clear.summary = "Recommended quiet audio offset from the latest spectrum";
  clear.handler = [shared](const http::Request&) {
    return http::Response::json(audio_service(*shared).clear_frequency());
  };
  clear.non_blocking = true;
  router.add(std::move(clear));
}

}  // namespace quillmere
