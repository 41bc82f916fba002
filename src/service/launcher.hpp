// The desktop launcher's steps: environment defaults and the wait until the service
// answers. The desktop program (src/desktop/main.cpp) runs them around the service host
// (service/host.hpp), which takes its port from the system when it binds.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quillmere {

// Sets FT8_LIVE_RADIO "0", FT8_FAIL_CLOSED "1", FT8_DATA_DIR (the platform default),
// FT8_AUDIO_DEVICE "default" and FT8_DECODER_ENABLED ("1" when jt9 can be found, else "0"),
// each only when the environment does not hold the key at all (an empty value counts as set).
// `jt9_found` answers whether the decoder program exists.
void prepare_environment(const std::function<bool()>& jt9_found);

// Sends GET {address}/api/v1/status with a 1-second limit per attempt until an attempt
// succeeds (a 2xx answer) or `timeout_seconds` pass, sleeping 0.2 s between attempts.
// Throws std::runtime_error("Quillmere did not start: {last error}") at the deadline.
void wait_until_ready(const std::string& address, double timeout_seconds = 20.0);

}  // namespace quillmere
