// The HTTP server in-process with small limits, spoken to over raw sockets: connection
// count, idle and half-sent connections, the per-address cap, time-outs and the body floor
// rate, keep-alive, Host rules, requests from other sites, framing headers, HEAD,
// chunked-body faults, parser and WebSocket message limits, the live-feed cap and silent
// feed clients, one-at-a-time routes, answers at stop and the failure trace.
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
#include "support/temp_dir.hpp"

namespace quillmere::http {
namespace {

using Clock = std::chrono::steady_clock;

// A connection to the server on 127.0.0.1, from `from` (another loopback address) when given.
int connect_local(int port, int receive_timeout_seconds = 5, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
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

// True when the server has closed the connection (a read within `seconds` finds its end).
bool closed_by_server(int fd, int seconds = 2) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// The number of answers (status lines) in what a connection received.
size_t answer_count(const std::string& received) {
  size_t count = 0;
  for (size_t at = 0; (at = received.find("HTTP/1.", at)) != std::string::npos; at += 7) ++count;
  return count;
}

// Sends `filler` over and over after `start` until the server answers (or 8 MiB went out);
// answers what came back and how much was sent. The send buffer is kept small, so what was
// sent is close to what the server took in.
std::pair<std::string, size_t> send_until_answered(int port, const std::string& start, const std::string& filler) {
  int fd = connect_local(port);
  const int small_buffer = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
  send_text(fd, start);
  size_t sent = 0;
  std::string answer;
  char buffer[4096];
  while (sent < 8 * 1024 * 1024) {
    const size_t at = sent % filler.size();  // a short send goes on where it stopped
    const ssize_t out = ::send(fd, filler.data() + at, filler.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (out > 0) sent += static_cast<size_t>(out);
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      break;
    }
    if (n == 0) break;
  }
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  answer += read_all(fd);
  ::close(fd);
  return {answer, sent};
}

// A WebSocket client of the test server's live feed "/live".
std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> open_live_feed(boost::asio::io_context& ioc,
                                                                                            int port) {
  using tcp = boost::asio::ip::tcp;
  auto ws = std::make_unique<boost::beast::websocket::stream<tcp::socket>>(ioc);
  ws->next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws->handshake("127.0.0.1:" + std::to_string(port), "/live");
  return ws;
}

// The header lines that ask for a WebSocket upgrade.
const std::string UPGRADE_LINES =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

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

// What the streamed routes' sources did: how often they were asked for a piece, and whether
// any was asked or let go on the server's I/O thread.
struct StreamLog {
  std::atomic<int> pulls{0};
  std::atomic<int> destroyed{0};
  std::atomic<bool> touched_on_io{false};
  std::thread::id io_thread;
  void note() {
    if (std::this_thread::get_id() == io_thread) touched_on_io = true;
  }
};

// `pieces` pieces of `size` bytes of 'x' (endless when negative); with `gaps` every second
// piece is empty; the piece numbered `fail_at` throws instead.
class TestSource : public BodySource {
 public:
  TestSource(std::shared_ptr<StreamLog> log, long pieces, size_t size, bool gaps, long fail_at)
      : log_(std::move(log)), pieces_(pieces), size_(size), gaps_(gaps), fail_at_(fail_at) {}
  ~TestSource() override {
    log_->note();
    ++log_->destroyed;
  }
  bool next(std::string& out) override {
    log_->note();
    ++log_->pulls;
    const long n = made_++;
    if (n == fail_at_) throw std::runtime_error("the source failed");
    if (!(gaps_ && n % 2 == 1)) out.append(size_, 'x');
    return pieces_ < 0 || made_ < pieces_;
  }

 private:
  std::shared_ptr<StreamLog> log_;
  const long pieces_;
  const size_t size_;
  const bool gaps_;
  const long fail_at_;
  long made_ = 0;
};

long query_number(const Request& r, const std::string& name, long fallback) {
  const auto value = r.query_value(name);
  return value ? std::stol(*value) : fallback;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : router("") {
    router.add({.method = "GET",
                .path = "/stream",
                .one_at_a_time_detail = "A stream is already running",
                .handler =
                    [this](const Request& r) {
                      return Response::stream(
                          std::make_shared<TestSource>(stream_log, query_number(r, "pieces", 3),
                                                       static_cast<size_t>(query_number(r, "size", 4)),
                                                       query_number(r, "gaps", 0) != 0, query_number(r, "fail_at", -1)),
                          "text/plain");
                    },
                .lane = lane});
    router.add({.method = "GET", .path = "/lane-ping", .handler = [](const Request&) { return Response::json({{"ok", true}}); },
                .lane = lane});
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
    router.add({.method = "GET", .path = "/wait", .handler = [this](const Request&) {
                  gate.pass();
                  return Response::json({{"waited", true}});
                }});
    router.add({.method = "GET", .path = "/api/v1/work", .handler = [this](const Request&) {
                  ++works;
                  return Response::json({{"worked", true}});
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
    stream_log->io_thread = thread.get_id();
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
  std::atomic<int> works{0};
  std::shared_ptr<StreamLog> stream_log = std::make_shared<StreamLog>();
  std::shared_ptr<WorkLane> lane = std::make_shared<WorkLane>("test-lane", 1, 8, "The lane is busy");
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

// Connections that sent part of a header give way like idle ones, the oldest first, so a
// new request is served; connections whose request is being answered do not (503 then).
TEST_F(ServerTest, HalfSentHeadersGiveWayButRequestsBeingAnsweredDoNot) {
  start(small());
  int a = connect_local(port);
  send_text(a, "GET /ping HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int b = connect_local(port);
  send_text(b, "G");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(quillmere::test_support::http_request(port, "GET", "/ping").status, 200) << "the newcomer is served";
  EXPECT_TRUE(closed_by_server(a)) << "the oldest half-sent header gave way";
  send_text(b, "ET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(read_all(b)), "HTTP/1.1 200 OK") << "the younger one finishes its request";
  ::close(a);
  ::close(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::thread first([&] { EXPECT_EQ(quillmere::test_support::http_request(port, "GET", "/wait").status, 200); });
  gate.wait_entered();
  std::thread second([&] { EXPECT_EQ(quillmere::test_support::http_request(port, "GET", "/wait").status, 200); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int c = connect_local(port);
  EXPECT_EQ(status_line(read_all(c)), "HTTP/1.1 503 Service Unavailable") << "both are being answered";
  ::close(c);
  gate.release();
  first.join();
  second.join();
}

// One address holds a few connections with an unfinished header; beyond that its own
// oldest one is closed, the newcomer is not refused, and other addresses are untouched.
TEST_F(ServerTest, OneAddressHoldsFewHalfSentHeaders) {
  ServerOptions options = small();
  options.max_connections = 64;
  options.max_unfinished_per_address = 3;
  options.first_request_timeout = std::chrono::seconds(10);
  start(options);
  int other = connect_local(port, 5, "127.0.0.2");
  send_text(other, "GET /pi");
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(connect_local(port));
    send_text(fds.back(), "G");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_TRUE(closed_by_server(fds[0]));
  EXPECT_TRUE(closed_by_server(fds[1]));
  EXPECT_FALSE(closed_by_server(fds[2], 1)) << "within the cap";
  EXPECT_FALSE(closed_by_server(other, 1)) << "another address keeps its connection";
  send_text(fds[4], "ET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(read_all(fds[4])), "HTTP/1.1 200 OK") << "the newest was not refused";
  send_text(other, "ng HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(read_all(other)), "HTTP/1.1 200 OK");
  for (int fd : fds) ::close(fd);
  ::close(other);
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
    const auto [answer, sent] = send_until_answered(port, head + c.prefix, c.filler);
    EXPECT_LT(sent, 1024u * 1024u) << "the server answered within the first MiB";
    EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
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
  ServerOptions options = small();
  options.max_connections = 16;
  options.max_feed_clients = 2;
  start(options);
  boost::asio::io_context ioc;
  auto open_feed = [&] { return open_live_feed(ioc, port); };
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

// What a browser marks as coming from another site never reaches a handler, whatever the
// method; the page's own requests and clients without such headers (curl) are served.
TEST_F(ServerTest, RequestsFromOtherSitesAreRefusedBeforeAnyWork) {
  start(small());
  const std::string& upgrade = UPGRADE_LINES;
  struct Case {
    std::string request_line;
    std::string headers;
    const char* status;
    const char* why;
  };
  const Case cases[] = {
      {"GET /api/v1/work", "Sec-Fetch-Site: cross-site\r\n", "403", "an <img> on a foreign page"},
      {"GET /api/v1/work", "Sec-Fetch-Site: same-site\r\n", "403", "a page on another port of this machine"},
      {"GET /api/v1/work", "Origin: http://evil.example\r\n", "403", "a foreign Origin on a read"},
      {"GET /api/v1/work", "Origin: null\r\n", "403", "an opaque origin"},
      {"GET /api/v1/work", "Origin: http://127.0.0.1:1\r\n", "403", "the same machine on another port"},
      {"POST /echo", "Sec-Fetch-Site: cross-site\r\nContent-Length: 2\r\n", "403", "a form post without Origin"},
      {"GET /live", "Sec-Fetch-Site: cross-site\r\n" + upgrade, "403", "a live feed from a foreign page"},
      {"GET /api/v1/work", "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:PORT\r\n", "200", "the console"},
      {"GET /api/v1/work", "Sec-Fetch-Site: none\r\n", "200", "an address typed by the operator"},
      {"GET /api/v1/work", "", "200", "curl"},
  };
  int worked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string headers = c.headers;
    if (auto at = headers.find("PORT"); at != std::string::npos) headers.replace(at, 4, std::to_string(port));
    const std::string answer =
        round_trip(port, c.request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
                             "Connection: close\r\n\r\nhi");
    EXPECT_EQ(status_line(answer).substr(9, 3), c.status);
    if (std::string(c.status) == "403") {
      EXPECT_NE(answer.find(R"({"detail":"Cross-origin request refused"})"), std::string::npos);
    } else {
      ++worked;
    }
  }
  EXPECT_EQ(works, worked) << "only the allowed requests reached the handler";
  EXPECT_EQ(echoes, 0);
}

// Every answer forbids framing and carries the page's policy: API answers, static files,
// refusals, errors and the live feed's handshake and refusals.
TEST_F(ServerTest, EveryAnswerForbidsFraming) {
  quillmere::test_support::TempDir root;
  quillmere::test_support::write_file(root.path() / "index.html", "<!doctype html><title>t</title>");
  ServerOptions options = small();
  options.static_root = root.path();
  options.max_feed_clients = 0;
  start(options);
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string upgrade = "GET /live HTTP/1.1\r\n" + host + UPGRADE_LINES + "\r\n";
  const struct {
    std::string request;
    const char* why;
  } cases[] = {
      {"GET /ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "an API answer"},
      {"GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "the console's page"},
      {"GET /missing.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "404"},
      {"GET /api/v1/boom HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "500"},
      {"GET /ping HTTP/1.1\r\nHost: evil.example\r\n\r\n", "a refused Host"},
      {"GET /ping HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", "a cross-site refusal"},
      {"NONSENSE\r\n\r\n", "a malformed request"},
      {upgrade, "a live-feed refusal"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string answer = round_trip(port, c.request);
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nX-Frame-Options: DENY"), std::string::npos) << head;
    EXPECT_NE(head.find(std::string("\r\nContent-Security-Policy: ") + CONTENT_SECURITY_POLICY), std::string::npos)
        << head;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string(CONTENT_SECURITY_POLICY).find("frame-ancestors 'none'"), std::string::npos);

  // The handshake that opens a live feed carries them too.
  server->stop();
  thread.join();
  options.max_feed_clients = 2;
  start(options);
  int fd = connect_local(port);
  send_text(fd, upgrade);
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
  ::close(fd);
  EXPECT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
  EXPECT_NE(head.find("\r\nX-Frame-Options: DENY"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Security-Policy: "), std::string::npos) << head;
}

// A Transfer-Encoding whose body end is not certain is refused and the connection closed,
// so what follows is never taken for a second request.
TEST_F(ServerTest, TransferEncodingOtherThanChunkedAloneIsRefused) {
  start(small());
  const std::string smuggled = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  const struct {
    std::string framing;
    std::string version;
    const char* why;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n", "1.1", "a final coding other than chunked"},
      {"Transfer-Encoding: xchunked\r\n", "1.1", "a coding that only looks like chunked"},
      {"Transfer-Encoding: chunked, chunked\r\n", "1.1", "chunked twice in one field"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "1.1", "chunked twice in two fields"},
      {"Transfer-Encoding: gzip, chunked\r\n", "1.1", "a coding the server does not undo"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "1.1", "chunked before a length"},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "1.1", "a length before chunked"},
      {"Transfer-Encoding: chunked\r\n", "1.0", "chunked in HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string answer = round_trip(port, "POST /echo HTTP/" + c.version + "\r\nHost: 127.0.0.1\r\n" +
                                                    c.framing + "\r\n" + chunked_body + smuggled);
    EXPECT_EQ(status_line(answer).substr(9), "400 Bad Request");
    EXPECT_EQ(answer_count(answer), 1u) << "nothing after the refusal was answered";
  }
  EXPECT_EQ(echoes, 0);
  const std::string plain = round_trip(port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n"
                                             "Connection: close\r\n\r\n" + chunked_body);
  EXPECT_EQ(status_line(plain), "HTTP/1.1 200 OK") << "chunked alone, in any letter case";
  EXPECT_EQ(plain.substr(plain.size() - 5), "hello");
}

// A chunked body past its route's limit is refused while it arrives: the answer comes soon
// after the limit was read, and the route never sees the body.
TEST_F(ServerTest, AChunkedBodyPastItsLimitIsRefusedWhileItArrives) {
  start(small());
  const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
  std::string filler;
  for (int i = 0; i < 16; ++i) filler += chunk;
  const auto [answer, sent] = send_until_answered(
      port, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", filler);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
  EXPECT_LT(sent, 2u * 1024u * 1024u) << "answered soon after the 1 MiB limit";
  EXPECT_EQ(echoes, 0) << "the route never saw the body";
}

// A slow upload holds nobody out: the turn of a one-at-a-time route is taken when the body
// is whole, at most two bodies are read at once, and a body below the floor rate is cut.
TEST_F(ServerTest, ASlowUploadHoldsNoOneOut) {
  ServerOptions options = small();
  options.max_connections = 16;
  options.idle_timeout = std::chrono::seconds(30);
  options.body_rate_grace = std::chrono::milliseconds(1500);
  start(options);
  gate.release();  // uploads answer at once
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 500000\r\n\r\n";
  int slow = connect_local(port, 10);
  send_text(slow, head + "a few bytes");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(quillmere::test_support::http_request(port, "POST", "/upload", std::string(1000, 'x')).status, 200)
      << "a whole upload is not held out by a trickling one";

  int slower = connect_local(port, 10);
  send_text(slower, head);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string refused = round_trip(port, head);
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable") << "two bodies are already being read";
  EXPECT_NE(refused.find("Retry-After: "), std::string::npos);

  const auto begin = Clock::now();
  const std::string cut = read_all(slow);
  EXPECT_EQ(status_line(cut), "HTTP/1.1 408 Request Timeout");
  EXPECT_NE(cut.find(R"({"detail":"Request body arrives too slowly"})"), std::string::npos);
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5)) << "after the grace time, not the idle time";
  EXPECT_EQ(status_line(read_all(slower)), "HTTP/1.1 408 Request Timeout");
  ::close(slow);
  ::close(slower);
  EXPECT_EQ(quillmere::test_support::http_request(port, "POST", "/upload", "y").status, 200);
}

// A live-feed client that does not read (its pings go unanswered) is dropped and its place
// given to the next; one that reads keeps its feed.
TEST_F(ServerTest, ALiveFeedClientThatDoesNotReadIsDropped) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  ServerOptions options = small();
  options.max_connections = 16;
  options.max_feed_clients = 1;
  options.feed_read_timeout = std::chrono::milliseconds(1000);
  start(options);
  boost::asio::io_context ioc;
  auto open_feed = [&] { return open_live_feed(ioc, port); };
  {
    auto reader = open_feed();
    beast::flat_buffer buffer;
    const auto until = Clock::now() + std::chrono::milliseconds(2500);
    int messages = 0;
    while (Clock::now() < until) {
      reader->read(buffer);
      buffer.consume(buffer.size());
      ++messages;
    }
    EXPECT_GT(messages, 20) << "a client that reads is kept past the time-out";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  int silent = connect_local(port);
  send_text(silent, "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n" + UPGRADE_LINES + "\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto begin = Clock::now();
  decltype(open_feed()) next;
  while (!next && Clock::now() - begin < std::chrono::seconds(10)) {
    try {
      next = open_feed();
    } catch (const beast::system_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(next) << "the silent client still holds the only place";
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(4));
  ::close(silent);
}

// At stop a request being worked on gets its answer; connections that wait for a request
// or are still sending one are closed at once.
TEST_F(ServerTest, AtStopAnswersInFlightAreWrittenAndTheRestClosed) {
  ServerOptions options = small();
  options.max_connections = 8;
  start(options);
  int working = connect_local(port, 10);
  send_text(working, "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  gate.wait_entered();
  int idle = connect_local(port);
  int half = connect_local(port);
  send_text(half, "GET /pi");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server->stop();
  EXPECT_TRUE(closed_by_server(idle));
  EXPECT_TRUE(closed_by_server(half));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the moment stop ends the loop
  gate.release();
  const std::string answer = read_all(working);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(answer.find(R"({"waited":true})"), std::string::npos);
  thread.join();
  server.reset();
  ::close(working);
  ::close(idle);
  ::close(half);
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


// Waits (at most 5 s) until `count` sources have been let go.
bool sources_let_go(const StreamLog& log, int count) {
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (log.destroyed < count && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return log.destroyed == count;
}

// A streamed body goes out as it is produced: chunked for HTTP/1.1, unframed and closed for
// HTTP/1.0, no body for HEAD; an empty piece writes nothing (an empty chunk would end the
// body), and a source that fails cuts the body off before its final chunk. The source is
// asked for each piece, and let go, off the I/O thread.
TEST_F(ServerTest, StreamedBodiesGoOutPieceByPieceOffTheIoThread) {
  start(small());
  struct Case {
    std::string request;
    std::string status;
    std::string body;
    int pulls;
    const char* why;
  } cases[] = {
      {"GET /stream?pieces=3&size=4 HTTP/1.1", "HTTP/1.1 200 OK", "4\r\nxxxx\r\n4\r\nxxxx\r\n4\r\nxxxx\r\n0\r\n\r\n", 3,
       "three pieces, each a chunk, then the last chunk"},
      {"GET /stream?pieces=4&size=2&gaps=1 HTTP/1.1", "HTTP/1.1 200 OK", "2\r\nxx\r\n2\r\nxx\r\n0\r\n\r\n", 4,
       "empty pieces write nothing"},
      {"GET /stream?pieces=3&size=4 HTTP/1.0", "HTTP/1.0 200 OK", "xxxxxxxxxxxx", 3,
       "HTTP/1.0: the pieces unframed, the close ends the body"},
      {"HEAD /stream?pieces=3&size=4 HTTP/1.1", "HTTP/1.1 200 OK", "", 0, "HEAD: the header alone, nothing pulled"},
      {"GET /stream?pieces=5&size=4&fail_at=2 HTTP/1.1", "HTTP/1.1 200 OK", "4\r\nxxxx\r\n4\r\nxxxx\r\n", 3,
       "a failing source: the body is cut off without its last chunk"},
  };
  int answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int pulls_before = stream_log->pulls;
    const std::string answer = round_trip(port, c.request + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(answer), c.status);
    const size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = answer.substr(0, end);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.request.find("1.1") != std::string::npos)
        << head;
    EXPECT_EQ(answer.substr(end + 4), c.body);
    EXPECT_TRUE(sources_let_go(*stream_log, ++answered));
    EXPECT_EQ(stream_log->pulls - pulls_before, c.pulls);
  }
  EXPECT_FALSE(stream_log->touched_on_io) << "a source was asked for a piece or let go on the I/O thread";

  // Kept alive, the connection reads the next request once the body has been sent.
  const std::string both = round_trip(port,
                                      "GET /stream?pieces=2&size=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(both.find("3\r\nxxx\r\n3\r\nxxx\r\n0\r\n\r\nHTTP/1.1 200 OK"), std::string::npos) << both;
}

// A client that stops reading paces the source down to what the socket buffers hold; after
// the idle time it is dropped and the source let go. Meanwhile the source's lane serves
// others, and the route's one-at-a-time slot stays taken until the stream has ended.
TEST_F(ServerTest, AClientThatStopsReadingIsDroppedWithoutPinningMemoryOrTheLane) {
  ServerOptions options = small();
  options.max_connections = 8;
  start(options);
  const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small_buffer = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  send_text(stalled, "GET /stream?pieces=-1&size=65536 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_EQ(quillmere::test_support::http_request(port, "GET", "/lane-ping").status, 200) << "the lane is free";
  const auto second = quillmere::test_support::http_request(port, "GET", "/stream");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, R"({"detail":"A stream is already running"})");
  EXPECT_EQ(second.headers.count("retry-after"), 1u);

  EXPECT_TRUE(sources_let_go(*stream_log, 1)) << "the stalled client was not dropped";
  // The kernel's buffers on both sides take a few MB; the source was not asked beyond them.
  EXPECT_LT(stream_log->pulls, 200) << "pieces of 64 KiB pulled for a client that reads nothing";
  const auto after = quillmere::test_support::http_request(port, "GET", "/stream?pieces=1&size=2");
  EXPECT_EQ(after.status, 200) << "the slot is given back";
  EXPECT_EQ(after.body, "xx");
  ::close(stalled);
}
}  // namespace
}  // namespace quillmere::http
