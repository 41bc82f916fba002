// The embedded HTTP/1.1 + WebSocket server (Boost.Beast over Asio).
//
// Asio runs accept/read/write on `io_threads` threads; every connection lives on its own
// strand with at most one write in flight. Handlers that only copy memory (`non_blocking`)
// and asynchronous handlers answer on the I/O side. Blocking handlers (rigctld, SQLite,
// child programs) run on the lane of their resource (or, without one, the general worker
// pool), and their responses are posted back to the connection; a lane whose line is full
// answers 503 with `Retry-After: 1` at once.
//
// Limits, so that memory stays bounded whatever a client sends: header size (431), body
// size per route (413), the parser's buffer beyond the header — chunk extensions and
// trailers — (413), WebSocket messages from clients (closed with 1009), open connections
// (the oldest idle keep-alive connection is closed to make room; 503 when none is idle),
// live-feed clients (503), one request at a time for routes that ask for it (503 with
// Retry-After, decided from the header before the body is read). A new connection must send
// its first request within `first_request_timeout`; a request must be read whole within the
// idle time (408). After a large body the freed memory is given back to the system.
//
// Every request must name this service in its Host header (see HostCheck), on every bound
// address; a request that changes something (any method but GET/HEAD) or a WebSocket
// upgrade that carries an Origin must come from that same host. This keeps other web pages
// and DNS rebinding from driving the radio through the operator's browser.
//
// HEAD is answered as GET without a body on every route. Unexpected failures (an answer
// 500, a session error other than a normal close) leave one line on standard error through
// the failure trace.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace boost::asio {
class io_context;
}

namespace quillmere::http {

struct ServerOptions {
  std::optional<std::filesystem::path> static_root;  // served at "/" when present
  // One: a request and the work it waits on in the I/O context (the radio's status reads)
  // stay on one thread from the request to the answer. With two, their steps hop between the
  // threads: a status read cost 1.21-1.30x its bare rigctld exchanges against 1.07-1.15x with
  // one, and one thread also served more requests a second on a two-core machine.
  int io_threads = 1;
  int worker_threads = 16;
  size_t max_connections = 256;
  size_t max_feed_clients = 200;  // the operator's tabs and screens; each costs a little memory
  size_t header_limit = 16 * 1024;
  // What the parser may hold beyond the header: a chunk header line with its extensions,
  // or the trailer fields.
  size_t chunk_line_limit = 16 * 1024;
  size_t websocket_message_limit = 4 * 1024;
  std::chrono::seconds idle_timeout{60};
  std::chrono::seconds first_request_timeout{10};
  // Host names accepted besides IP literals, localhost and this machine's name.
  std::vector<std::string> allowed_hosts;
  // The I/O context to serve on; none: one of the server's own. Shared, it lets other work
  // (the radio's status reads) run on the I/O threads beside the connections.
  std::shared_ptr<boost::asio::io_context> io_context;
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

  // Serves until stop() is called (from any thread or a signal handler thread), then runs the
  // I/O context until every connection has ended and every handed-out request has answered.
  void run();
  // Stops accepting, closes every connection and ends run(). Safe to call more than once.
  void stop();
  // The destructor stops the server and, when run() has not done it, finishes as run() does.

  struct Impl;  // connection state shared with the sessions

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::http
