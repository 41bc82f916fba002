// Hardware discovery: serial ports that may carry CAT and sound devices that may carry
// receive audio, with clues from their names. Opens nothing, keeps no state; every call
// enumerates afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models.hpp"

namespace quillmere {

struct SerialCandidate {
  std::string path;
  std::string likely_model;
  std::optional<std::string> manufacturer_hint;
  std::optional<std::string> model_hint;
  std::optional<std::string> interface_hint;
  bool stable_path = true;
};

struct AudioCandidate {
  long long card_index = 0;
  std::string device_id;
  std::string label;
  bool likely_radio_audio = false;
  std::string capture_device;
  std::string playback_device;
};

Json to_json(const SerialCandidate& candidate);
Json to_json(const AudioCandidate& candidate);

// Serial ports below `root` (its dev/serial/by-id entries, then dev/ttyUSB*, then
// dev/ttyACM*); `root` is "/" in the service. On Windows, the serial-port enumeration.
std::vector<SerialCandidate> discover_serial_radios(const std::filesystem::path& root = "/");

// Sound cards of the ALSA card list file; empty when the file does not exist.
// On Windows, PortAudio's input devices (the argument is ignored).
std::vector<AudioCandidate> discover_audio_devices(const std::filesystem::path& cards_path = "/proc/asound/cards");

}  // namespace quillmere
