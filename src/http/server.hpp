// The embedded HTTP/1.1 + WebSocket server (Boost.Beast over Asio).
//
// Asio runs accept/read/write on `io_threads` threads; every connection lives on its own
// strand with at most one write in flight. Handlers may block (rigctld, SQLite, child
// programs), so they run on a separate bounded worker pool and their responses are posted
// back to the connection. Limits: header size (431), body size per route (413), idle time
// (408 / close), open connections (503).
//
// While bound to a loopback address, requests must name a loopback Host (localhost,
// 127.0.0.1, [::1], any port); a request that changes something (any method but GET/HEAD)
// or a WebSocket upgrade that carries an Origin must come from that same host. This keeps
// other web pages and DNS rebinding from driving the radio through the operator's browser.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace quillmere::http {

struct ServerOptions {
  std::optional<std::filesystem::path> static_root;  // served at "/" when present
  int io_threads = 2;
  int worker_threads = 16;
  size_t max_connections = 256;
  size_t header_limit = 16 * 1024;
  std::chrono::seconds idle_timeout{60};
};

class HttpServer {
 public:
  HttpServer(const Router& router, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; returns the bound port (a free one when `port` is 0).
  // Throws std::system_error when the address cannot be bound.
  int listen(const std::string& host, int port);

  // Serves until stop() is called (from any thread or a signal handler thread).
  void run();
  // Stops accepting, closes every connection and ends run(). Safe to call more than once.
  void stop();

  struct Impl;  // connection state shared with the sessions

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::http
