// A small blocking HTTP/1.1 and WebSocket client for tests, talking to 127.0.0.1: the
// connection and its deadline come from tcp_exchange, the message forms from Boost.Beast.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere::test_support {

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

// One request on its own connection. `headers` are added as given (a "Host" of
// 127.0.0.1:{port} is sent unless given). The whole exchange ends by `timeout_seconds`.
// Throws std::runtime_error on network failure, time-out or a malformed answer.
HttpResult http_request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                        const std::map<std::string, std::string>& headers = {}, double timeout_seconds = 30.0);

// Opens a WebSocket to `target` and returns the first `count` text messages; throws when
// they have not all come within `timeout_seconds`.
std::vector<std::string> websocket_messages(int port, const std::string& target, int count,
                                            double timeout_seconds = 10.0);

}  // namespace quillmere::test_support
