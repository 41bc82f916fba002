// The HTTP server in-process with small limits, spoken to over raw sockets: connection
// count and idle connections, time-outs, keep-alive, Host rules, HEAD, chunked-body faults,
// parser and WebSocket message limits, the live-feed cap, one-at-a-time routes and the
// failure trace.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/http_client.hpp"

namespace quillmere::http {
namespace {

using Clock = std::chrono::steady_clock;

int connect_local(int port, int receive_timeout_seconds = 5) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{receive_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

std::string read_all(int fd) {
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  return answer;
}

// Sends `request` on a fresh connection and reads until the server closes.
std::string round_trip(int port, const std::string& request) {
  int fd = connect_local(port);
  send_text(fd, request);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A gate a handler waits on until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : router("") {
    router.add({.method = "GET", .path = "/ping", .handler = [](const Request&) { return Response::json({{"ok", true}}); }});
    router.add({.method = "GET", .path = "/api/v1/boom", .handler = [](const Request&) -> Response {
                  throw std::runtime_error("secret detail");
                }});
    router.add({.method = "POST",
                .path = "/upload",
                .body = "raw",
                .body_limit = 1024 * 1024,
                .one_at_a_time_detail = "An upload is already running",
                .handler = [this](const Request& r) {
                  gate.pass();
                  return Response::json({{"bytes", r.body.size()}});
                }});
    router.add({.method = "POST",
                .path = "/echo",
                .body = "raw",
                .body_limit = 1024 * 1024,
                .handler = [this](const Request& r) {
                  ++echoes;
                  return Response::text(r.body, "application/octet-stream");
                }});
    router.add_feed({.path = "/live", .message = [](http::FeedReply reply) { reply("tick"); },
                     .interval = std::chrono::milliseconds(50)});
  }
  ~ServerTest() override {
    gate.release();
    if (server) {
      server->stop();
      thread.join();
    }
  }

  void start(ServerOptions options) {
    server = std::make_unique<HttpServer>(router, options);
    port = server->listen("127.0.0.1", 0);
    thread = std::thread([this] { server->run(); });
  }
  static ServerOptions small() {
    ServerOptions options;
    options.max_connections = 2;
    options.idle_timeout = std::chrono::seconds(1);
    options.first_request_timeout = std::chrono::seconds(1);
    return options;
  }

  Gate gate;
  std::atomic<int> echoes{0};
  Router router;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::thread thread;
};

TEST_F(ServerTest, AtTheLimitTheOldestIdleConnectionGivesWay) {
  start(small());
  int oldest = connect_local(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int newer = connect_local(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(quillmere::test_support::http_request(port, "GET", "/ping").status, 200) << "a fresh request is served";
  EXPECT_EQ(read_all(oldest), "") << "the oldest idle connection was closed";
  send_text(newer, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(read_all(newer)), "HTTP/1.1 200 OK") << "the newer one still works";
  ::close(oldest);
  ::close(newer);
}

TEST_F(ServerTest, ConnectionsInTheMiddleOfARequestAreNotClosedAndBusyAnswers503) {
  start(small());
  int a = connect_local(port);
  int b = connect_local(port);
  send_text(a, "GET /ping HTTP/1.1\r\n");  // both have begun a request
  send_text(b, "GET /ping HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int c = connect_local(port);
  EXPECT_EQ(status_line(read_all(c)), "HTTP/1.1 503 Service Unavailable");
  ::close(c);
  send_text(a, "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(read_all(a)), "HTTP/1.1 200 OK");
  ::close(a);
  ::close(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(quillmere::test_support::http_request(port, "GET", "/ping").status, 200) << "slots are given back";
}

TEST_F(ServerTest, FirstRequestIdleAndUnfinishedRequestsTimeOut) {
  ServerOptions options = small();
  options.idle_timeout = std::chrono::seconds(30);
  start(options);
  auto begin = Clock::now();
  int silent = connect_local(port, 10);
  EXPECT_EQ(read_all(silent), "") << "a connection that never sends a request is closed";
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5)) << "after the first-request time, not the idle time";
  ::close(silent);

  int slow = connect_local(port, 10);
  send_text(slow, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(status_line(read_all(slow)), "HTTP/1.1 408 Request Timeout") << "a first request left unfinished";
  ::close(slow);
}

// A body of declared length arrives whole however it is cut into pieces, and the request
// behind it on the same connection is answered next. A body left unfinished is 408; one cut
// off by the client never reaches its route.
TEST_F(ServerTest, DeclaredBodiesArriveWholeWhateverTheirPieces) {
  start(small());
  std::string body;
  for (int i = 0; body.size() < 300 * 1024; ++i) body += std::to_string(i) + ",";
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string next = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string whole = head + body + next;
  const struct {
    const char* plan;
    std::vector<size_t> cuts;  // where the stream is cut into separate writes
  } cases[] = {
      {"all in one write", {}},
      {"the header alone, then the rest", {head.size()}},
      {"part of the body with the header, then two more pieces", {head.size() + 1000, head.size() + 201000}},
      {"the next request's first bytes with the body's last", {whole.size() - next.size() + 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    int fd = connect_local(port);
    size_t from = 0;
    for (size_t cut : c.cuts) {
      send_text(fd, whole.substr(from, cut - from));
      from = cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    send_text(fd, whole.substr(from));
    const std::string answer = read_all(fd);
    ::close(fd);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\r\n\r\n" + body + "HTTP/1.1 200 OK\r\n"), std::string::npos)
        << "the body echoed whole, then the next answer";
  }
  EXPECT_EQ(echoes, 4);

  int unfinished = connect_local(port);
  send_text(unfinished, head + body.substr(0, body.size() / 2));
  EXPECT_EQ(status_line(read_all(unfinished)), "HTTP/1.1 408 Request Timeout");
  ::close(unfinished);

  int cut_off = connect_local(port);
  send_text(cut_off, head + body.substr(0, body.size() / 2));
  ::shutdown(cut_off, SHUT_WR);
  EXPECT_EQ(read_all(cut_off), "");
  ::close(cut_off);
  EXPECT_EQ(echoes, 4) << "no route saw a body short of its declared length";
}

TEST_F(ServerTest, KeepsConnectionsAliveAcrossRequestsAndHeadHasNoBody) {
  start(small());
  int fd = connect_local(port);
  // HEAD of an API route, of an unknown API path and of a static path, then a GET: a HEAD
  // answer with a body would be read as the start of the next answer.
  send_text(fd,
            "HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            "HEAD /api/v1/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            "HEAD /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string answer = read_all(fd);
  ::close(fd);
  std::vector<std::string> status_lines;
  for (size_t at = 0; (at = answer.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
    status_lines.push_back(answer.substr(at, answer.find("\r\n", at) - at));
  }
  EXPECT_EQ(status_lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                                     "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}));
  EXPECT_NE(answer.find("Content-Length: 11\r\n"), std::string::npos) << "HEAD tells the length of the GET body";
  EXPECT_EQ(answer.substr(answer.size() - 11), R"({"ok":true})") << "only the GET carries a body";
  EXPECT_EQ(answer.find(R"({"ok":true})"), answer.size() - 11);
}

TEST_F(ServerTest, HostMustNameThisMachineAndAppearOnce) {
  start(small());
  struct Case {
    const char* host_lines;
    const char* status;
    const char* why;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1\r\n", "HTTP/1.1 200 OK", "a loopback literal"},
      {"Host: evil.example\r\n", "HTTP/1.1 400 Bad Request", "a rebinding name"},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "HTTP/1.1 400 Bad Request", "two Host headers"},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 400 Bad Request", "two equal Host headers"},
      {"", "HTTP/1.1 400 Bad Request", "no Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string answer =
        round_trip(port, std::string("GET /ping HTTP/1.1\r\n") + c.host_lines + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_line(answer), c.status);
    if (std::string(c.status) != "HTTP/1.1 200 OK") {
      EXPECT_NE(answer.find(R"({"detail":"Host not allowed"})"), std::string::npos);
    }
  }
}

TEST_F(ServerTest, ChunkedBodyFaultsAreAnsweredEarly) {
  start(small());
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(status_line(round_trip(port, head + "10000000000000000\r\n")), "HTTP/1.1 400 Bad Request")
      << "a chunk size beyond 64 bits";
  EXPECT_EQ(status_line(round_trip(port, head + "zz\r\n")), "HTTP/1.1 400 Bad Request") << "a chunk size not hex";

  // Endless chunk extensions and endless trailers: the answer comes after a bounded amount
  // of input, while the client is still sending.
  struct Case {
    std::string prefix;
    std::string filler;
    const char* why;
  };
  const Case cases[] = {
      {"5;ext=", std::string(4096, 'a'), "a chunk extension that never ends"},
      {"5\r\nhello\r\n0\r\n", "X-Trailer: " + std::string(4000, 'b') + "\r\n", "trailers that never end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int fd = connect_local(port);
    const int small_buffer = 64 * 1024;  // no send-buffer growth: what is sent was taken in
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
    send_text(fd, head + c.prefix);
    size_t sent = 0;
    std::string answer;
    char buffer[4096];
    while (sent < 8 * 1024 * 1024) {
      if (::send(fd, c.filler.data(), c.filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) sent += c.filler.size();
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buffer, static_cast<size_t>(n));
        break;
      }
      if (n == 0) break;
    }
    EXPECT_LT(sent, 1024u * 1024u) << "the server answered within the first MiB";
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    answer += read_all(fd);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
    ::close(fd);
  }
}

TEST_F(ServerTest, OneUploadAtATimeIsDecidedFromTheHeader) {
  start(small());
  std::thread first([&] {
    auto r = quillmere::test_support::http_request(port, "POST", "/upload", std::string(1000, 'x'));
    EXPECT_EQ(r.status, 200);
  });
  gate.wait_entered();
  // The second one sends only its header; the answer must not wait for the body.
  int fd = connect_local(port);
  send_text(fd, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 500000\r\n\r\n");
  const std::string answer = read_all(fd);
  ::close(fd);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(answer.find("Retry-After: "), std::string::npos);
  EXPECT_NE(answer.find(R"({"detail":"An upload is already running"})"), std::string::npos);
  gate.release();
  first.join();
  // The slot is given back once the first answered.
  std::thread again([&] { EXPECT_EQ(quillmere::test_support::http_request(port, "POST", "/upload", "y").status, 200); });
  again.join();
}

TEST_F(ServerTest, LiveFeedClientsAreCappedAndLargeMessagesClose1009) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = boost::asio::ip::tcp;
  ServerOptions options = small();
  options.max_connections = 16;
  options.max_feed_clients = 2;
  start(options);
  boost::asio::io_context ioc;
  auto open_feed = [&] {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws->handshake("127.0.0.1:" + std::to_string(port), "/live");
    return ws;
  };
  auto first = open_feed();
  auto second = open_feed();
  try {
    open_feed();
    FAIL() << "a third live-feed client was accepted";
  } catch (const beast::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
  }

  // The whole frame in one write: written in the client's default 4 KiB pieces, a later piece
  // can meet the connection the server has already closed (broken pipe).
  const std::string big(16 * 1024, 'x');
  first->write_buffer_bytes(64 * 1024);
  first->write(boost::asio::buffer(big));
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (int i = 0; i < 100 && !ec; ++i) first->read(buffer, ec);
  EXPECT_TRUE(ec) << "the session ended";
  EXPECT_EQ(first->reason().code, websocket::close_code::too_big);

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto third = open_feed();  // the closed client's place is free again
  buffer.clear();
  third->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "tick");
}

TEST_F(ServerTest, AnAnswer500LeavesOneLineWithMethodAndRouteOnly) {
  start(small());
  ::testing::internal::CaptureStderr();
  auto r = quillmere::test_support::http_request(port, "GET", "/api/v1/boom?token=abc", "",
                                            {{"Authorization", "Bearer secret-token"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(trace.find("quillmere: answer 500 (GET /api/v1/boom)\n"), std::string::npos) << trace;
  for (const char* hidden : {"secret", "token", "abc"}) EXPECT_EQ(trace.find(hidden), std::string::npos) << trace;
}

}  // namespace
}  // namespace quillmere::http
