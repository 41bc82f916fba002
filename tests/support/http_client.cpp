#include "support/http_client.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/answer_contract.hpp"
#include "tcp_exchange.hpp"

namespace quillmere::test_support {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::chrono::milliseconds to_ms(double seconds) { return std::chrono::milliseconds(static_cast<long long>(seconds * 1000)); }

// Shuts a descriptor down at a deadline, so that a blocking read on it ends.
class Watchdog {
 public:
  Watchdog(int fd, std::chrono::milliseconds after)
      : thread_([this, fd, after] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, after, [this] { return done_; })) ::shutdown(fd, SHUT_RDWR);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

HttpResult http_request(int port, const std::string& method, const std::string& target, const std::string& body,
                        const std::map<std::string, std::string>& headers, double timeout_seconds) {
  const TcpDeadline deadline = deadline_after(to_ms(timeout_seconds));
  TcpConnection connection = TcpConnection::connect("127.0.0.1", port, deadline);

  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (lower(name) == "host") has_host = true;
    req.set(name, value);
  }
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  std::ostringstream text;
  text << req;
  try {
    connection.send_all(text.str(), deadline);
  } catch (const TcpError&) {
    // A server may answer (413, 503, ...) and close before the whole body is sent: read it.
  }

  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(method == "HEAD");
  std::string pending;
  beast::error_code ec;
  bool open = true;
  while (!parser.is_done()) {
    if (!pending.empty()) {
      const size_t used = parser.put(net::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        throw std::runtime_error("malformed answer: " + ec.message());
      }
      if (parser.is_done()) break;
      if (used > 0 && !pending.empty()) continue;
    }
    if (!open) {
      parser.put_eof(ec);
      if (ec) throw std::runtime_error("connection closed before the answer was complete");
      break;
    }
    try {
      open = connection.receive_some(pending, deadline);
    } catch (const TcpError& e) {
      throw std::runtime_error(std::string("no answer: ") + e.what());
    }
  }
  auto res = parser.release();

  HttpResult result;
  result.status = static_cast<int>(res.result_int());
  for (const auto& field : res) result.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  result.body = res.body();
  // A server whose API description the test registered: the answer must be a documented one.
  if (const auto document = document_of(port); !document.is_null()) {
    expect_documented(document, {method, target.substr(0, target.find('?')), result.status, result.headers, result.body});
  }
  return result;
}

std::vector<std::string> websocket_messages(int port, const std::string& target, int count, double timeout_seconds) {
  const auto timeout = to_ms(timeout_seconds);
  TcpConnection connection = TcpConnection::connect("127.0.0.1", port, deadline_after(timeout));
  net::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  const int fd = connection.release();
  ws.next_layer().assign(tcp::v4(), fd);
  Watchdog watchdog(fd, timeout);
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    messages.push_back(beast::buffers_to_string(buffer.data()));
  }
  if (const auto document = document_of(port); !document.is_null()) {
    for (const auto& message : messages) {
      const std::string problem = feed_message_problem(document, target.substr(0, target.find('?')), message);
      if (!problem.empty()) ADD_FAILURE() << "a live-feed message does not match the API description: " << problem;
    }
  }
  beast::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
  return messages;
}

}  // namespace quillmere::test_support
