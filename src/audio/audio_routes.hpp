// Endpoints of the receive-audio service: the waterfall spectrum and the clear-frequency
// recommendation. Both only read the audio service's snapshot; neither records events,
// touches the radio or has error answers of its own.
#pragma once

#include "http/router.hpp"

namespace quillmere {

class AudioSpectrumService;

// GET /api/v1/audio/spectrum and GET /api/v1/audio/clear-frequency, answered from `audio`
// (which must outlive the router).
void register_audio_routes(http::Router& router, const AudioSpectrumService& audio);

}  // namespace quillmere
