// Hardware discovery: serial ports that may carry CAT and sound devices that may carry
// receive audio, with clues from their names. Opens nothing, keeps no state; every call
// enumerates afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.hpp"
#include "platform_support.hpp"
#include "radio/windows_ports.hpp"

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

// The clues a port's name gives: the likely-model text and the maker, model and USB
// interface hints (each absent when the name does not carry it).
struct SerialHints {
  std::string likely_model;
  std::optional<std::string> manufacturer_hint;
  std::optional<std::string> model_hint;
  std::optional<std::string> interface_hint;
};

// Clues from a device path, or on Windows from a port's clue text. Only the last component
// counts ("/" separates components; on Windows a backslash does too). Pure text processing.
SerialHints serial_hints(std::string_view text, Platform platform = current_platform());

// A port name with every run of "_" and "-" turned into one blank.
std::string readable_name(std::string_view name);

// The first model token of a readable name (no "_" or "-" left in it), upper-cased with its
// blank turned into "-": "ic705" gives "IC705", "FT 991A" gives "FT-991A", "TS 480/HX/"
// gives "TS-480/HX". Nothing when the name holds no token ("K3", "K3S", "Xiegu").
std::optional<std::string> model_hint_in(std::string_view readable);

// The sound cards of an ALSA card list text, in text order; lines that are not card lines
// are skipped.
std::vector<AudioCandidate> parse_asound_cards(std::string_view text);

// Windows: the clue text of a port (device name, description, manufacturer, product,
// interface text, hardware id; those present and not empty, joined by single blanks).
std::string port_clue_text(const PortInfo& port);

// Windows: candidates for the enumerated ports, in ascending order of port name as text
// ("COM10" before "COM2").
std::vector<SerialCandidate> serial_candidates_from_ports(std::vector<PortInfo> ports);

// Windows: candidates for PortAudio's devices that can capture, in list order.
std::vector<AudioCandidate> audio_candidates_from_devices(const std::vector<AudioDeviceInfo>& devices);

}  // namespace quillmere
