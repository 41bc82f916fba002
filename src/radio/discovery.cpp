#include "radio/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "radio/radio_tables.hpp"
#include "text.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace fs = std::filesystem;

namespace {

struct Family {
  std::string_view token;
  std::string_view display;
};

// Searched in order; the first token found in the lower-cased name wins. The last three
// make USB serial adapter chips, not radios.
constexpr std::array<Family, 9> FAMILIES{{
    {"icom", "Icom"},
    {"yaesu", "Yaesu"},
    {"kenwood", "Kenwood"},
    {"elecraft", "Elecraft"},
    {"flexradio", "FlexRadio"},
    {"xiegu", "Xiegu"},
    {"silicon labs", "Silicon Labs"},
    {"ftdi", "FTDI"},
    {"prolific", "Prolific"},
}};

// Model prefixes, tried in this order after the Icom form.
constexpr std::array<std::string_view, 9> MODEL_PREFIXES{{"FTDX", "FT", "TS", "TM", "TH", "KX", "K3", "K4", "X"}};

constexpr std::array<std::string_view, 6> RADIO_AUDIO_WORDS{{"icom", "yaesu", "kenwood", "usb audio", "usb sound", "codec"}};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
bool is_run(char c) { return is_letter(c) || is_digit(c) || c == '/'; }

bool starts_with_nocase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  return to_upper_ascii(text.substr(at, prefix.size())) == prefix;
}

// The run of a token begins at `run_start` (after the prefix and its optional blank). Picks
// the longest end that leaves no "/" at the end, stands before a token boundary and keeps
// the form's own rule (`valid`); 0 when there is none.
template <typename Valid>
size_t token_end(std::string_view text, size_t run_start, Valid valid) {
  size_t longest = run_start;
  while (longest < text.size() && is_run(text[longest])) ++longest;
  for (size_t end = longest; end > run_start; --end) {
    if (text[end - 1] == '/') continue;
    if (end < text.size() && is_word(text[end])) continue;
    if (valid(run_start, end)) return end;
  }
  return 0;
}

size_t after_optional_blank(std::string_view text, size_t at) {
  return (at < text.size() && text[at] == ' ') ? at + 1 : at;
}

// Icom form: "IC", at most one blank, two or more digits, then letters, digits and "/".
size_t icom_token_end(std::string_view text, size_t start) {
  if (!starts_with_nocase(text, start, "IC")) return 0;
  size_t run = after_optional_blank(text, start + 2);
  return token_end(text, run, [&](size_t from, size_t end) {
    return end - from >= 2 && is_digit(text[from]) && is_digit(text[from + 1]);
  });
}

// Prefix form: a prefix, at most one blank, then letters, digits and "/" with at least one
// digit before the first "/".
size_t prefix_token_end(std::string_view text, size_t start, std::string_view prefix) {
  if (!starts_with_nocase(text, start, prefix)) return 0;
  size_t run = after_optional_blank(text, start + prefix.size());
  return token_end(text, run, [&](size_t from, size_t end) {
    for (size_t i = from; i < end && text[i] != '/'; ++i) {
      if (is_digit(text[i])) return true;
    }
    return false;
  });
}

std::string last_component(std::string_view text, Platform platform) {
  size_t cut = platform == Platform::Windows ? text.find_last_of("/\\") : text.find_last_of('/');
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

std::optional<std::string> manufacturer_in(std::string_view readable) {
  const std::string lower = to_lower_ascii(readable);
  for (const auto& family : FAMILIES) {
    if (lower.find(family.token) != std::string::npos) return std::string(family.display);
  }
  return std::nullopt;
}

// "if" in any letter case followed by two decimal digits, anywhere in the name.
std::optional<std::string> interface_in(std::string_view name) {
  for (size_t i = 0; i + 3 < name.size(); ++i) {
    if ((name[i] == 'i' || name[i] == 'I') && (name[i + 1] == 'f' || name[i + 1] == 'F') && is_digit(name[i + 2]) &&
        is_digit(name[i + 3])) {
      return "USB interface " + std::to_string((name[i + 2] - '0') * 10 + (name[i + 3] - '0'));
    }
  }
  return std::nullopt;
}

bool likely_radio_audio(std::string_view text) {
  const std::string lower = to_lower_ascii(text);
  return std::any_of(RADIO_AUDIO_WORDS.begin(), RADIO_AUDIO_WORDS.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// Entry names of `dir` accepted by `keep`, sorted by text; nothing when the directory
// cannot be listed.
template <typename Keep>
std::vector<std::string> sorted_names(const fs::path& dir, Keep keep) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (keep(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

SerialCandidate candidate_for(const std::string& path, bool stable, Platform platform) {
  SerialHints hints = serial_hints(path, platform);
  return SerialCandidate{path,
                         std::move(hints.likely_model),
                         std::move(hints.manufacturer_hint),
                         std::move(hints.model_hint),
                         std::move(hints.interface_hint),
                         stable};
}

std::vector<SerialCandidate> discover_posix_serial(const fs::path& root) {
  std::vector<SerialCandidate> out;
  const auto by_id = sorted_names(root / "dev" / "serial" / "by-id", [](const std::string& n) { return n.empty() || n[0] != '.'; });
  for (const auto& name : by_id) {
    out.push_back(candidate_for("/dev/serial/by-id/" + sanitize_utf8(name), true, Platform::Posix));
  }
  for (std::string_view prefix : {"ttyUSB", "ttyACM"}) {
    const auto ttys = sorted_names(root / "dev", [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    for (const auto& name : ttys) {
      out.push_back(candidate_for("/dev/" + sanitize_utf8(name), false, Platform::Posix));
    }
  }
  return out;
}

// " 1 [CODEC          ]: USB-Audio - USB Audio CODEC"
std::optional<AudioCandidate> parse_card_line(const std::u32string& line) {
  size_t i = 0;
  while (i < line.size() && is_white_space(line[i])) ++i;
  size_t digits = i;
  while (i < line.size() && line[i] >= U'0' && line[i] <= U'9') ++i;
  if (i == digits) return std::nullopt;
  long long number = 0;
  if (!parse_integer(u32_to_utf8(std::u32string_view(line).substr(digits, i - digits)), number)) return std::nullopt;
  size_t blanks = i;
  while (i < line.size() && is_white_space(line[i])) ++i;
  if (i == blanks || i >= line.size() || line[i] != U'[') return std::nullopt;
  size_t id_start = ++i;
  while (i < line.size() && line[i] != U']') ++i;
  if (i == id_start || i + 1 >= line.size() || line[i + 1] != U':') return std::nullopt;
  const std::u32string_view raw_id = std::u32string_view(line).substr(id_start, i - id_start);
  i += 2;
  if (i >= line.size()) return std::nullopt;  // the label needs at least one character
  while (i + 1 < line.size() && is_white_space(line[i])) ++i;
  const std::u32string_view raw_label = std::u32string_view(line).substr(i);

  AudioCandidate card;
  card.card_index = number;
  card.device_id = trim(u32_to_utf8(raw_id));
  card.label = trim(u32_to_utf8(raw_label));
  card.likely_radio_audio = likely_radio_audio(u32_to_utf8(raw_id) + " " + u32_to_utf8(raw_label));
  card.capture_device = "plughw:CARD=" + card.device_id + ",DEV=0";
  card.playback_device = card.capture_device;
  return card;
}

}  // namespace

Json to_json(const SerialCandidate& c) {
  Json j = Json::object();
  j["path"] = c.path;
  j["likely_model"] = c.likely_model;
  j["manufacturer_hint"] = or_null(c.manufacturer_hint);
  j["model_hint"] = or_null(c.model_hint);
  j["interface_hint"] = or_null(c.interface_hint);
  j["stable_path"] = c.stable_path;
  return j;
}

Json to_json(const AudioCandidate& c) {
  Json j = Json::object();
  j["card_index"] = c.card_index;
  j["device_id"] = c.device_id;
  j["label"] = c.label;
  j["likely_radio_audio"] = c.likely_radio_audio;
  j["capture_device"] = c.capture_device;
  j["playback_device"] = c.playback_device;
  return j;
}

std::string readable_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    if (c == '_' || c == '-') {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

std::optional<std::string> model_hint_in(std::string_view readable) {
  for (size_t start = 0; start < readable.size(); ++start) {
    if (start > 0 && is_word(readable[start - 1])) continue;
    size_t end = icom_token_end(readable, start);
    for (size_t p = 0; end == 0 && p < MODEL_PREFIXES.size(); ++p) {
      end = prefix_token_end(readable, start, MODEL_PREFIXES[p]);
    }
    if (end == 0) continue;
    std::string token = to_upper_ascii(readable.substr(start, end - start));
    std::replace(token.begin(), token.end(), ' ', '-');
    return token;
  }
  return std::nullopt;
}

SerialHints serial_hints(std::string_view text, Platform platform) {
  const std::string name = last_component(text, platform);
  const std::string readable = readable_name(name);
  SerialHints hints;
  hints.manufacturer_hint = manufacturer_in(readable);
  hints.model_hint = model_hint_in(readable);
  hints.interface_hint = interface_in(name);
  if (hints.manufacturer_hint && hints.model_hint) {
    hints.likely_model = *hints.manufacturer_hint + " " + *hints.model_hint;
  } else if (hints.manufacturer_hint) {
    hints.likely_model = *hints.manufacturer_hint + " radio or interface";
  } else {
    hints.likely_model = "USB serial CAT device";
  }
  return hints;
}

std::vector<AudioCandidate> parse_asound_cards(std::string_view text) {
  std::vector<AudioCandidate> cards;
  for (const auto& line : split_lines(sanitize_utf8(text))) {
    if (auto card = parse_card_line(utf8_to_u32(line))) cards.push_back(std::move(*card));
  }
  return cards;
}

std::string port_clue_text(const PortInfo& port) {
  std::string clue;
  auto add = [&](const std::optional<std::string>& part) {
    if (!part || part->empty()) return;
    if (!clue.empty()) clue += ' ';
    clue += *part;
  };
  add(port.device);
  add(port.description);
  add(port.manufacturer);
  add(port.product);
  add(port.interface);
  add(port.hwid);
  return clue;
}

std::vector<SerialCandidate> serial_candidates_from_ports(std::vector<PortInfo> ports) {
  std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
  std::vector<SerialCandidate> out;
  for (const auto& port : ports) {
    SerialHints hints = serial_hints(port_clue_text(port), Platform::Windows);
    SerialCandidate candidate;
    candidate.path = port.device;
    candidate.likely_model = std::move(hints.likely_model);
    candidate.manufacturer_hint = std::move(hints.manufacturer_hint);
    candidate.model_hint = std::move(hints.model_hint);
    candidate.interface_hint = (port.description && !port.description->empty()) ? port.description : port.interface;
    candidate.stable_path = port.serial_number && !port.serial_number->empty();
    out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<AudioCandidate> audio_candidates_from_devices(const std::vector<AudioDeviceInfo>& devices) {
  std::vector<AudioCandidate> out;
  for (const auto& device : devices) {
    if (device.max_input_channels.value_or(0) < 1) continue;
    const std::string index = std::to_string(device.index);
    AudioCandidate candidate;
    candidate.card_index = device.index;
    candidate.device_id = index;
    candidate.label = (device.name && !device.name->empty()) ? *device.name : "Windows audio device " + index;
    candidate.likely_radio_audio = likely_radio_audio(candidate.label);
    candidate.capture_device = "sd:" + index;
    candidate.playback_device = device.max_output_channels.value_or(0) > 0 ? candidate.capture_device : "";
    out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<SerialCandidate> discover_serial_radios(const fs::path& root) {
  if (is_windows()) {
    auto ports = enumerate_serial_ports();
    return ports ? serial_candidates_from_ports(std::move(*ports)) : std::vector<SerialCandidate>{};
  }
  return discover_posix_serial(root);
}

std::vector<AudioCandidate> discover_audio_devices(const fs::path& cards_path) {
  if (is_windows()) {
    auto devices = enumerate_portaudio_devices();
    return devices ? audio_candidates_from_devices(*devices) : std::vector<AudioCandidate>{};
  }
  std::error_code ec;
  if (!fs::exists(cards_path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      throw fs::filesystem_error("cannot read the sound card list", cards_path, ec);
    }
    return {};
  }
  if (fs::is_directory(cards_path, ec)) {
    throw fs::filesystem_error("cannot read the sound card list", cards_path,
                               std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(cards_path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot read the sound card list", cards_path,
                               std::error_code(errno, std::generic_category()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_asound_cards(text.str());
}

}  // namespace quillmere
