// The HTTP server in-process with small limits: connection count, idle time and the worker
// pool hand-over.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/http_client.hpp"

namespace quillmere::http {
namespace {

int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string read_all(int fd) {
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  return answer;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : router("") {
    router.add({.method = "GET", .path = "/ping", .handler = [](const Request&) { return Response::json({{"ok", true}}); }});
    ServerOptions options;
    options.max_connections = 2;
    options.idle_timeout = std::chrono::seconds(1);
    server = std::make_unique<HttpServer>(router, options);
    port = server->listen("127.0.0.1", 0);
    thread = std::thread([this] { server->run(); });
  }
  ~ServerTest() override {
    server->stop();
    thread.join();
  }
  Router router;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::thread thread;
};

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreRefusedWith503) {
  int a = connect_local(port);
  int b = connect_local(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int c = connect_local(port);
  EXPECT_EQ(read_all(c).rfind("HTTP/1.1 503", 0), 0u);
  ::close(c);
  ::close(a);
  ::close(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(quillmere::testing::http_request(port, "GET", "/ping").status, 200) << "slots are given back";
}

TEST_F(ServerTest, IdleAndUnfinishedRequestsTimeOut) {
  int idle = connect_local(port);
  EXPECT_EQ(read_all(idle), "") << "an idle connection is closed without an answer";
  ::close(idle);

  int slow = connect_local(port);
  const std::string partial = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ::send(slow, partial.data(), partial.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_all(slow).rfind("HTTP/1.1 408", 0), 0u) << "a request left unfinished";
  ::close(slow);
}

TEST_F(ServerTest, KeepsConnectionsAliveAcrossRequests) {
  int fd = connect_local(port);
  const std::string two = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  std::string answer = read_all(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(answer.find("HTTP/1.1 200", 10), std::string::npos) << "both answered on one connection";
  ::close(fd);
}

}  // namespace
}  // namespace quillmere::http
