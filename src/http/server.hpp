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
// size per route (413, also while a chunked body arrives), the parser's buffer beyond the
// header — chunk extensions and trailers — (413), WebSocket messages from clients (closed
// with 1009), open connections, live-feed clients (503), one request at a time for routes
// that ask for it. A new connection must send its first request within
// `first_request_timeout`; a request must be read whole within the idle time (408), and a
// body must keep up a floor rate once its grace time is over (408). After a large body the
// freed memory is given back to the system.
//
// Making room: at `max_connections` the connection that has waited longest for a request,
// or whose request header is still unfinished, is closed for the newcomer (503 only when
// every connection is busy with a request). One address holds at most
// `max_unfinished_per_address` connections with an unfinished header: beyond that its own
// oldest one is closed. A live-feed client that does not read (it leaves the feed's pings
// unanswered for `feed_read_timeout`) is dropped.
//
// One-at-a-time routes: a request that comes while one runs answers 503 with Retry-After
// from its header, before its body is read. The route's turn is taken only once the body is
// whole, so a slow upload holds nobody out; at most MAX_BODIES_RECEIVING bodies of such a
// route are read at once (503 beyond).
//
// Framing: a Transfer-Encoding other than exactly "chunked", or one sent together with a
// Content-Length, is answered 400 and the connection closed (the body is never read as a
// second request).
//
// Browsers: every request must name this service in its Host header (see HostCheck), on
// every bound address. A request to the API or the live feed that a browser marks as coming
// from another site (`Sec-Fetch-Site` "cross-site" or "same-site", or an `Origin` that is not
// this service, whatever the method) is refused with 403 {"detail": "Cross-origin request
// refused"} before any work; so is a changing request to any other path with such an
// Origin. Clients that send neither header (curl, scripts) are not affected. Every answer,
// refusals and the WebSocket handshake included, carries `X-Frame-Options: DENY` and the
// `Content-Security-Policy` below, so no other page can frame the console.
//
// Stop: connections waiting for or sending a request are closed at once; one whose request
// is being worked on stays open until its answer is written, then closes.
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

// The policy every answer carries: the console's own scripts, styles, images and
// connections (the live feed included), nothing from elsewhere, and no framing.
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Bodies of one one-at-a-time route read at the same time.
inline constexpr size_t MAX_BODIES_RECEIVING = 2;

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
  // Connections of one address whose request header is unfinished (at least one byte of it
  // received); beyond it the address's oldest such connection is closed.
  size_t max_unfinished_per_address = 32;
  size_t header_limit = 16 * 1024;
  // What the parser may hold beyond the header: a chunk header line with its extensions,
  // or the trailer fields.
  size_t chunk_line_limit = 16 * 1024;
  size_t websocket_message_limit = 4 * 1024;
  std::chrono::seconds idle_timeout{60};
  std::chrono::seconds first_request_timeout{10};
  // A request body must arrive at `body_rate_floor` bytes a second on average, judged once
  // it has taken `body_rate_grace` (a small body is simply due by then).
  size_t body_rate_floor = 16 * 1024;
  std::chrono::milliseconds body_rate_grace{5000};
  // A live-feed client that answers no ping for this long is dropped (pings go out at half
  // of it when the client sends nothing).
  std::chrono::milliseconds feed_read_timeout{30000};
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
  // Stops accepting, closes every connection that has no request being worked on (those
  // close once their answer is written) and ends run(). Safe to call more than once.
  void stop();
  // The destructor stops the server and, when run() has not done it, finishes as run() does.

  struct Impl;  // connection state shared with the sessions

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::http
