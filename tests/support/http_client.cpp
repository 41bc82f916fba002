#include "support/http_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <stdexcept>

namespace quillmere::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

HttpResult http_request(int port, const std::string& method, const std::string& target, const std::string& body,
                        const std::map<std::string, std::string>& headers, double timeout_seconds) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  stream.expires_after(timeout);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));

  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (lower(name) == "host") has_host = true;
    req.set(name, value);
  }
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();

  bhttp::write(stream, req);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(method == "HEAD");
  bhttp::read(stream, buffer, parser);
  auto res = parser.release();

  HttpResult result;
  result.status = static_cast<int>(res.result_int());
  for (const auto& field : res) result.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  result.body = res.body();
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return result;
}

std::vector<std::string> websocket_messages(int port, const std::string& target, int count, double timeout_seconds) {
  net::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000)));
  lowest.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    messages.push_back(beast::buffers_to_string(buffer.data()));
  }
  beast::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
  return messages;
}

}  // namespace quillmere::testing
