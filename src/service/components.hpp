// The service's components, created once when the service core is loaded and shared by
// every endpoint. Settings are immutable; each component protects itself (see its header).
#pragma once

#include <filesystem>
#include <memory>

#include "config.hpp"

namespace quillmere {

class Database;
class SafetyController;
class RigctldClient;
class Ft8DecoderService;
class AudioSpectrumService;

// System files the service reads. The defaults are the real ones; tests point them at
// files of their own.
struct SystemPaths {
  std::filesystem::path dev_root = "/";                              // holds dev/serial/by-id, dev/ttyUSB*
  std::filesystem::path asound_cards = "/proc/asound/cards";
  std::filesystem::path asound_pcm = "/proc/asound/pcm";
  std::filesystem::path radio_config = "/etc/quillmere/radio.json";  // applier's current configuration
};

struct Components {
  Settings settings;
  SystemPaths system;
  std::shared_ptr<Database> database;
  std::shared_ptr<SafetyController> safety;
  std::shared_ptr<RigctldClient> rig;
  std::shared_ptr<Ft8DecoderService> decoder_service;
  std::shared_ptr<AudioSpectrumService> audio_service;
};

}  // namespace quillmere
