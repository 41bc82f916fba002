#include "radio_setup/setup_request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>

#include "json_text.hpp"
#include "platform_support.hpp"
#include "radio/windows_ports.hpp"
#include "radio_setup/guidance.hpp"
#include "record_reader.hpp"
#include "tcp_exchange.hpp"
#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view text, const std::function<bool(char)>& allowed) {
  return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

bool all_digits(std::string_view text) { return all_of(text, is_digit); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

[[noreturn]] void refuse(std::string_view message) { throw InvalidValue(std::string(message)); }

// "COM" followed by digits, the letters in any case.
bool is_com_name(std::string_view text) {
  return text.size() > 3 && to_upper_ascii(text.substr(0, 3)) == "COM" && all_digits(text.substr(3));
}

// A serial device path below /dev that never leaves it.
bool is_device_path(std::string_view port) {
  std::string_view rest;
  if (starts_with(port, "/dev/serial/by-id/")) {
    rest = port.substr(18);
  } else if (starts_with(port, "/dev/tty")) {
    rest = port.substr(8);
  } else {
    return false;
  }
  const bool allowed = all_of(rest, [](char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '/' || c == ':' || c == '@' || c == '+' ||
           c == '-';
  });
  if (!allowed) return false;
  const bool climbs = port.find("/../") != std::string_view::npos ||
                      (port.size() >= 3 && port.substr(port.size() - 3) == "/..");
  return !climbs;
}

// Port number text (digits only) within 1..65535.
bool port_in_range(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return false;  // zero
  digits = digits.substr(first);
  if (digits.size() > 5) return false;
  long long value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value >= 1 && value <= 65535;
}

// Runs a field rule, recording its message for the field instead of throwing.
template <typename T, typename Rule>
std::optional<T> apply_rule(RecordReader& reader, const std::string& field, Rule rule) {
  try {
    return rule();
  } catch (const InvalidValue& error) {
    reader.fail(field, error.what());
    return std::nullopt;
  }
}

std::mutex& queue_mutex() {
  static std::mutex mutex;
  return mutex;
}

[[noreturn]] void throw_os_error(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

#ifdef _WIN32
// Windows: the same steps through the wide-character calls; the file inherits the data
// directory's access rules, and the rename replaces the earlier file in one step.
void write_queue_file(const fs::path& dir, const std::string& stem, const std::string& text) {
  const fs::path temporary = dir / (stem + "." + std::to_string(::_getpid()) + ".tmp");
  const fs::path final_path = dir / (stem + ".json");
  if (::_wunlink(temporary.c_str()) != 0 && errno != ENOENT) throw_os_error("cannot replace " + temporary.string());
  int fd = ::_wopen(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) throw_os_error("cannot create " + temporary.string());
  auto fail = [&](const std::string& what) {
    int saved = errno;
    ::_close(fd);
    ::_wunlink(temporary.c_str());
    errno = saved;
    throw_os_error(what);
  };
  size_t written = 0;
  while (written < text.size()) {
    const int n = ::_write(fd, text.data() + written, static_cast<unsigned>(text.size() - written));
    if (n < 0) fail("cannot write " + temporary.string());
    written += static_cast<size_t>(n);
  }
  if (::_commit(fd) != 0) fail("cannot flush " + temporary.string());
  if (::_close(fd) != 0) {
    ::_wunlink(temporary.c_str());
    throw_os_error("cannot write " + temporary.string());
  }
  if (!MoveFileExW(temporary.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    ::_wunlink(temporary.c_str());
    throw std::system_error(static_cast<int>(error), std::system_category(), "cannot replace " + final_path.string());
  }
}
#else
// Writes `text` to "{stem}.{pid}.tmp" in `dir` (a new file, mode 0640), then renames it
// over "{stem}.json" in one step.
void write_queue_file(const fs::path& dir, const std::string& stem, const std::string& text) {
  const fs::path temporary = dir / (stem + "." + std::to_string(::getpid()) + ".tmp");
  const fs::path final_path = dir / (stem + ".json");
  // A new file every time: an earlier file (or a link planted under that name) is removed,
  // never written through.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw_os_error("cannot replace " + temporary.string());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) throw_os_error("cannot create " + temporary.string());
  auto fail = [&](const std::string& what) {
    int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = saved;
    throw_os_error(what);
  };
  if (!is_windows() && ::fchmod(fd, 0640) != 0) fail("cannot set permissions of " + temporary.string());
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + temporary.string());
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush " + temporary.string());
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throw_os_error("cannot write " + temporary.string());
  }
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throw_os_error("cannot replace " + final_path.string());
  }
}
#endif

std::string file_text(const Json& value) {
  std::string text = queue_text(value);
  if (!is_windows()) return text;
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// The bytes of a regular file that is not a link (a link planted in the data directory
// must not show another file's contents); nothing otherwise.
std::optional<std::string> read_unlinked_file(const fs::path& path) {
#ifdef _WIN32
  // No O_NOFOLLOW here: the name is looked at first, as closely as the system allows.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec)) || !fs::is_regular_file(fs::symlink_status(path, ec))) {
    return std::nullopt;
  }
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
#endif
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string out;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[8192];
  while (ok) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// A regular file's JSON value; nothing when missing, a link, unreadable or not JSON.
std::optional<Json> read_json_file(const fs::path& path) {
  auto text = read_unlinked_file(path);
  if (!text) return std::nullopt;
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// True when `dir` is a directory and not a link to one.
bool real_directory(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(dir, ec));
}

}  // namespace

std::string normalize_name(std::string_view value) {
  const auto words = split_whitespace(value);
  if (words.empty()) refuse(NAME_REQUIRED_MESSAGE);
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string validate_baud(std::string_view value) {
  const std::string baud = to_lower_ascii(trim(value));
  for (auto allowed : ALLOWED_BAUD_RATES) {
    if (baud == allowed) return baud;
  }
  refuse(BAUD_MESSAGE);
}

std::string validate_ptt_type(std::string_view value) {
  const std::string ptt = to_upper(trim(value));
  for (auto allowed : ALLOWED_PTT_TYPES) {
    if (ptt == allowed) return ptt;
  }
  refuse(PTT_MESSAGE);
}

std::optional<std::string> validate_civ_address(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string text = trim(*value);
  if (text.empty()) return std::nullopt;
  long long number = 0;
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string_view digits = std::string_view(text).substr(2);
    if (digits.size() > 2 || !all_of(digits, is_hex)) refuse(CIV_FORM_MESSAGE);
    number = std::stoll(std::string(digits), nullptr, 16);
  } else {
    if (text.size() > 3 || !all_digits(text)) refuse(CIV_FORM_MESSAGE);
    number = std::stoll(text);
  }
  if (number > 255) refuse(CIV_RANGE_MESSAGE);
  return text;
}

std::string validate_audio_device(std::string_view value) {
  const std::string device = trim(value);
  std::string_view text = device;
  if (text == "default") return device;
  if (starts_with(text, "sd:") && all_digits(text.substr(3))) return device;
  std::string_view rest;
  if (starts_with(text, "hw:CARD=")) {
    rest = text.substr(8);
  } else if (starts_with(text, "plughw:CARD=")) {
    rest = text.substr(12);
  } else {
    refuse(AUDIO_DEVICE_MESSAGE);
  }
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) refuse(AUDIO_DEVICE_MESSAGE);
  const std::string_view name = rest.substr(0, comma);
  const std::string_view tail = rest.substr(comma);
  const bool name_ok =
      all_of(name, [](char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '-'; });
  if (!name_ok || !starts_with(tail, ",DEV=") || !all_digits(tail.substr(5))) refuse(AUDIO_DEVICE_MESSAGE);
  return device;
}

std::string validate_connection(std::string_view connection_type, std::string_view rig_port) {
  const std::string port = trim(rig_port);
  if (connection_type == "serial") {
    if (is_com_name(port)) return to_upper_ascii(port);
    if (starts_with(port, "\\\\.\\") && is_com_name(std::string_view(port).substr(4))) return port;
    if (is_device_path(port)) return port;
    refuse(SERIAL_PORT_MESSAGE);
  }
  if (connection_type == "network") {
    const size_t colon = port.rfind(':');
    if (colon == std::string::npos) refuse(NETWORK_FORM_MESSAGE);
    const std::string_view host = std::string_view(port).substr(0, colon);
    const std::string_view port_text = std::string_view(port).substr(colon + 1);
    if (host.empty() || !all_digits(port_text)) refuse(NETWORK_FORM_MESSAGE);
    if (!port_in_range(port_text)) refuse(NETWORK_PORT_MESSAGE);
    const bool host_ok =
        all_of(host, [](char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == ':' || c == '-'; });
    if (!host_ok) refuse(NETWORK_HOST_MESSAGE);
    return port;
  }
  throw InvalidValue("Unsupported connection type");
}

std::optional<RadioSetupRequest> RadioSetupRequest::from_json(const Json& body, std::vector<RecordFailure>& failures) {
  RecordReader reader(body);
  if (!reader.ok()) {  // not an object
    failures = reader.failures();
    return std::nullopt;
  }

  RadioSetupRequest out;
  auto model_id = reader.integer("model_id", std::nullopt, 1, 999999);
  if (model_id) out.model_id = *model_id;

  if (auto raw = reader.string("manufacturer", std::nullopt, 1, 80)) {
    if (auto value = apply_rule<std::string>(reader, "manufacturer", [&] { return normalize_name(*raw); })) {
      out.manufacturer = *value;
    }
  }
  if (auto raw = reader.string("model_name", std::nullopt, 1, 120)) {
    if (auto value = apply_rule<std::string>(reader, "model_name", [&] { return normalize_name(*raw); })) {
      out.model_name = *value;
    }
  }
  if (auto raw = reader.string("connection_type", std::string("serial"))) {
    if (*raw == "serial" || *raw == "network") {
      out.connection_type = *raw;
    } else {
      reader.fail("connection_type", "Input should be 'serial' or 'network'", "literal_error");
    }
  }
  auto rig_port = reader.string("rig_port", std::nullopt, 1, 300);
  if (auto raw = reader.string("baud", std::string("auto"))) {
    if (auto value = apply_rule<std::string>(reader, "baud", [&] { return validate_baud(*raw); })) out.baud = *value;
  }
  if (auto raw = reader.string("ptt_type", std::string("RIG"))) {
    if (auto value = apply_rule<std::string>(reader, "ptt_type", [&] { return validate_ptt_type(*raw); })) {
      out.ptt_type = *value;
    }
  }
  {
    const size_t before = reader.failures().size();
    auto raw = reader.nullable_string("civ_address", 12);
    if (reader.failures().size() == before) {
      auto value = apply_rule<std::optional<std::string>>(reader, "civ_address",
                                                          [&] { return validate_civ_address(raw); });
      if (value) out.civ_address = *value;
    }
  }
  if (auto raw = reader.string("audio_device", default_audio_device(), 1, 200)) {
    if (auto value = apply_rule<std::string>(reader, "audio_device", [&] { return validate_audio_device(*raw); })) {
      out.audio_device = *value;
    }
  }
  if (!reader.ok()) {
    failures = reader.failures();
    return std::nullopt;
  }

  try {
    out.rig_port = validate_connection(out.connection_type, *rig_port);
  } catch (const InvalidValue& error) {
    reader.fail("", error.what());
    failures = reader.failures();
    return std::nullopt;
  }
  return out;
}

Json to_json(const RadioSetupRequest& request) {
  Json out = Json::object();
  out["model_id"] = request.model_id;
  out["manufacturer"] = request.manufacturer;
  out["model_name"] = request.model_name;
  out["connection_type"] = request.connection_type;
  out["rig_port"] = request.rig_port;
  out["baud"] = request.baud;
  out["ptt_type"] = request.ptt_type;
  out["civ_address"] = request.civ_address ? Json(*request.civ_address) : Json(nullptr);
  out["audio_device"] = request.audio_device;
  return out;
}

bool serial_port_present(std::string_view rig_port, const fs::path& dev_root) {
  if (is_windows()) {
    try {
      auto ports = enumerate_serial_ports();
      if (!ports) return false;
      const std::string wanted = to_upper_ascii(rig_port);
      return std::any_of(ports->begin(), ports->end(),
                         [&](const PortInfo& port) { return to_upper_ascii(port.device) == wanted; });
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string_view relative = rig_port;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (relative.empty()) return false;
  std::error_code ec;
  return fs::exists(dev_root / fs::path(relative), ec);
}

bool network_endpoint_present(std::string_view host_port, double timeout_seconds) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(host_port.substr(0, colon));
  const std::string_view port_text = host_port.substr(colon + 1);
  if (host.empty() || port_text.empty() || port_text.size() > 5) return false;
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  if (port == 0 || port > 65535) return false;
  const auto timeout = std::chrono::milliseconds(std::max(1, static_cast<int>(timeout_seconds * 1000.0)));
  return tcp_accepts(host, port, timeout);
}

ConnectionCheck check_connection(const RadioSetupRequest& request, const fs::path& dev_root,
                                 const std::function<bool(const std::string& host_port)>& endpoint_present) {
  ConnectionCheck out;
  if (request.connection_type == "network") {
    out.present = endpoint_present ? endpoint_present(request.rig_port) : network_endpoint_present(request.rig_port);
    out.detail = out.present ? "Network endpoint accepted a connection" : "Network endpoint did not answer";
  } else {
    out.present = serial_port_present(request.rig_port, dev_root);
    out.detail = out.present ? "Serial device is present" : "Serial device is not currently present";
  }
  return out;
}

Json probe_setup_request(const RadioSetupRequest& request, const std::vector<HamlibRigModel>& available_models,
                         const std::vector<AudioCandidate>& audio_candidates,
                         std::optional<long long> current_frequency, const std::optional<std::string>& current_mode,
                         const fs::path& dev_root) {
  return probe_setup_request(request, available_models, audio_candidates, current_frequency, current_mode,
                             check_connection(request, dev_root));
}

Json probe_setup_request(const RadioSetupRequest& request, const std::vector<HamlibRigModel>& available_models,
                         const std::vector<AudioCandidate>& audio_candidates,
                         std::optional<long long> current_frequency, const std::optional<std::string>& current_mode,
                         const ConnectionCheck& connection) {
  const bool model_available =
      std::any_of(available_models.begin(), available_models.end(),
                  [&](const HamlibRigModel& row) { return row.model_id == request.model_id; });
  const bool connection_present = connection.present;
  const std::string& connection_detail = connection.detail;

  const bool audio_device_detected =
      std::any_of(audio_candidates.begin(), audio_candidates.end(),
                  [&](const AudioCandidate& candidate) { return candidate.capture_device == request.audio_device; });
  const bool current_cat_connected = current_frequency.has_value();

  Json checks = Json::object();
  checks["model_available"] = model_available;
  checks["connection_present"] = connection_present;
  checks["audio_device_detected"] = audio_device_detected;
  checks["current_cat_connected"] = current_cat_connected;

  Json out = Json::object();
  out["checks"] = std::move(checks);
  out["connection_detail"] = connection_detail;
  out["current_frequency_hz"] = current_frequency ? Json(*current_frequency) : Json(nullptr);
  out["current_mode"] = current_mode ? Json(*current_mode) : Json(nullptr);
  out["ready_to_apply"] = model_available && connection_present && audio_device_detected;
  mark_transmit_locked(out);
  out["ptt_test_performed"] = false;
  out["guidance"] = radio_guidance(request.manufacturer, request.model_name);
  return out;
}

Json queue_radio_setup(const RadioSetupRequest& request, const fs::path& setup_dir) {
  static constexpr const char* MESSAGE = "Receive-only radio configuration is being applied";
  std::lock_guard<std::mutex> lock(queue_mutex());
  fs::create_directories(setup_dir);
  if (!real_directory(setup_dir)) {
    throw std::runtime_error("the setup directory " + setup_dir.string() + " is not a directory of its own");
  }

  const std::string requested_at = utc_iso(now_seconds());
  Json pending = to_json(request);
  pending["requested_at_utc"] = requested_at;
  mark_transmit_locked(pending);
  write_queue_file(setup_dir, "pending", file_text(pending));

  Json status = Json::object();
  status["state"] = "applying";
  status["message"] = MESSAGE;
  status["requested_at_utc"] = requested_at;
  mark_transmit_locked(status);
  write_queue_file(setup_dir, "status", file_text(status));

  Json answer = Json::object();
  answer["queued"] = true;
  answer["state"] = "applying";
  mark_transmit_locked(answer);
  answer["message"] = MESSAGE;
  return answer;
}

Json setup_status(const fs::path& setup_dir, const fs::path& radio_config) {
  Json out = Json::object();
  out["state"] = "idle";
  mark_transmit_locked(out);
  out["current"] = nullptr;
  const bool own_dir = real_directory(setup_dir);  // a linked setup directory is not read
  if (auto status = own_dir ? read_json_file(setup_dir / "status.json") : std::nullopt; status && status->is_object()) {
    for (auto it = status->begin(); it != status->end(); ++it) out[it.key()] = it.value();
  }
  const fs::path current_path = is_windows() ? setup_dir / "current.json" : radio_config;
  if (auto current = (own_dir || !is_windows()) ? read_json_file(current_path) : std::nullopt) out["current"] = *current;
  mark_transmit_locked(out);
  return out;
}

}  // namespace quillmere
