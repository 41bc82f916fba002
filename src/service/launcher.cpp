#include "service/launcher.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform_support.hpp"
#ifdef _WIN32
#include "platform/win_text.hpp"
#endif
#include "tcp_exchange.hpp"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

bool env_present(const char* key) { return process_env()(key).has_value(); }

void set_default(const char* key, const std::string& value) {
  if (env_present(key)) return;
#ifdef _WIN32
  _wputenv_s(win::widen(key).c_str(), win::widen(value).c_str());  // the C runtime's copy and the system's
#else
  ::setenv(key, value.c_str(), 0);
#endif
}

// One GET of /api/v1/status on 127.0.0.1:port within `timeout`; throws with the reason.
void probe_status(int port, std::chrono::milliseconds timeout) {
  const std::string request = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  const std::string answer = tcp_exchange("127.0.0.1", port, request, timeout);
  if (answer.empty()) throw std::runtime_error("connection closed without an answer");
  const std::string status_line = answer.substr(0, answer.find("\r\n"));
  if (status_line.size() < 12 || status_line[9] != '2') throw std::runtime_error("HTTP error: " + status_line);
}

int port_of(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("address without a port: " + address);
  return std::stoi(address.substr(colon + 1));
}

}  // namespace

void prepare_environment(const std::function<bool()>& jt9_found) {
  set_default("FT8_LIVE_RADIO", "0");
  set_default("FT8_FAIL_CLOSED", "1");
  if (!env_present("FT8_DATA_DIR")) set_default("FT8_DATA_DIR", default_data_dir().string());
  set_default("FT8_AUDIO_DEVICE", "default");
  if (!env_present("FT8_DECODER_ENABLED")) set_default("FT8_DECODER_ENABLED", jt9_found() ? "1" : "0");
}

void wait_until_ready(const std::string& address, double timeout_seconds) {
  const int port = port_of(address);
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  std::string last_error = "no attempt was made";
  while (Clock::now() < deadline) {
    try {
      probe_status(port, std::chrono::seconds(1));
      return;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("Quillmere did not start: " + last_error);
}

}  // namespace quillmere
