#include "http/server.hpp"

#include <malloc.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "failure_trace.hpp"
#include "http/host_check.hpp"
#include "http/static_files.hpp"
#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace urls = boost::urls;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// A body at least this large is followed by giving freed memory back to the system.
constexpr size_t TRIM_AFTER_BODY_BYTES = 1024 * 1024;
// A declared body at least this large is read into memory that may use huge pages.
constexpr size_t LARGE_BODY_BYTES = 4 * 1024 * 1024;
// Seconds a client is asked to wait when a one-at-a-time route is busy.
constexpr const char* ONE_AT_A_TIME_RETRY_AFTER = "2";

// A connection the server can close on shutdown, or to make room for a new one.
class Closable {
 public:
  virtual ~Closable() = default;
  // Closes the connection now.
  virtual void close() = 0;
  // At stop: closes now, unless a request is being worked on; that one closes once its
  // answer is written.
  virtual void close_at_stop() { close(); }
  // Since when (steady clock ticks) the connection has waited for a request or received
  // only part of its header; nothing while a request is under way, and always for a feed.
  virtual std::optional<Clock::rep> evictable_since() const { return std::nullopt; }
  // True while part of a request header has come and the rest has not.
  virtual bool header_unfinished() const { return false; }
  // The address of the peer (HTTP connections).
  virtual std::optional<net::ip::address> peer() const { return std::nullopt; }
  // Closes the connection if it still waits for a request or for the rest of its header.
  virtual void evict() {}
};

void add_security_headers(bhttp::fields& fields) {
  fields.set(bhttp::field::x_frame_options, "DENY");
  fields.set("Content-Security-Policy", CONTENT_SECURITY_POLICY);
  fields.set("X-Content-Type-Options", "nosniff");
}

// Makes room for a body of `length` bytes and, where the system offers it, asks for huge
// pages for it: a first touch of each 4 KiB page is costly (on a virtual machine some
// 18 us), and a 10 MiB upload would touch 2,560 of them.
void reserve_large_body(std::string& body, size_t length) {
  body.reserve(length);
#ifdef __linux__
  constexpr uintptr_t HUGE_PAGE = 2 * 1024 * 1024;
  const auto start = reinterpret_cast<uintptr_t>(body.data());
  const uintptr_t begin = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t end = (start + length) & ~(HUGE_PAGE - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
#endif
}

// Errors that end a connection in the ordinary way (the peer went away, a time-out, our own
// close); anything else is worth a line in the failure trace.
bool ordinary_end(beast::error_code ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::operation_aborted || ec == net::error::not_connected || ec == net::error::bad_descriptor ||
         ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == websocket::error::closed;
}

// An Origin that is present must name the same host (and port) the request was sent to.
bool origin_matches(const std::string& origin, const std::string& host) {
  const std::string o = to_lower_ascii(trim(origin));
  const std::string h = to_lower_ascii(trim(host));
  return o == "http://" + h || o == "https://" + h;
}

// True when a browser says the request comes from a page of another site: Sec-Fetch-Site
// "cross-site" or "same-site" (another port or name of this machine is another origin), or
// an Origin (any of them) that is not this service.
bool from_another_site(const bhttp::request_header<>& header, const std::string& host) {
  for (auto [it, end] = header.equal_range("Sec-Fetch-Site"); it != end; ++it) {
    const std::string site = to_lower_ascii(trim(std::string(it->value())));
    if (site == "cross-site" || site == "same-site") return true;
  }
  for (auto [it, end] = header.equal_range(bhttp::field::origin); it != end; ++it) {
    if (!origin_matches(std::string(it->value()), host)) return true;
  }
  return false;
}

// The message framing a body may use: no Transfer-Encoding, or exactly one coding,
// "chunked", in an HTTP/1.1 request without Content-Length. Anything else cannot be read
// safely (its end is unknown, or two parties may see it end in different places).
bool framing_allowed(const bhttp::request_header<>& header) {
  auto [it, end] = header.equal_range(bhttp::field::transfer_encoding);
  if (it == end) return true;
  if (header.count(bhttp::field::content_length) > 0 || header.version() < 11) return false;
  std::vector<std::string> codings;
  for (; it != end; ++it) {
    const std::string value(it->value());
    size_t from = 0;
    while (from <= value.size()) {
      size_t comma = value.find(',', from);
      if (comma == std::string::npos) comma = value.size();
      const std::string coding = to_lower_ascii(trim(value.substr(from, comma - from)));
      if (!coding.empty()) codings.push_back(coding);
      from = comma + 1;
    }
  }
  return codings.size() == 1 && codings.front() == "chunked";
}

}  // namespace

struct HttpServer::Impl {
  const Router& router;
  ServerOptions options;
  HostCheck hosts;
  std::shared_ptr<net::io_context> ioc_holder;
  net::io_context& ioc;
  net::thread_pool workers;
  tcp::acceptor acceptor;
  std::atomic<size_t> connections{0};
  std::atomic<size_t> feed_clients{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> trim_pending{false};
  std::mutex sessions_mutex;  // guards sessions
  std::set<std::shared_ptr<Closable>> sessions;
  std::mutex running_mutex;  // guards running and receiving
  std::set<const Route*> running;  // one-at-a-time routes with a request under way
  std::map<const Route*, size_t> receiving;  // bodies of one-at-a-time routes being read
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  Impl(const Router& r, ServerOptions o)
      : router(r), options(std::move(o)), hosts(options.allowed_hosts),
        ioc_holder(options.io_context ? options.io_context : std::make_shared<net::io_context>(std::max(1, options.io_threads))),
        ioc(*ioc_holder),
        workers(static_cast<size_t>(std::max(1, options.worker_threads))), acceptor(net::make_strand(ioc)) {}

  void track(const std::shared_ptr<Closable>& s) {
    std::lock_guard lock(sessions_mutex);
    sessions.insert(s);
  }
  void untrack(const std::shared_ptr<Closable>& s) {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(s);
  }

  // Closes the connection, among those `chosen` accepts, that has waited longest for a
  // request or for the rest of its header; false when there is none.
  bool evict_oldest(const std::function<bool(const Closable&)>& chosen) {
    std::shared_ptr<Closable> oldest;
    Clock::rep oldest_since = 0;
    {
      std::lock_guard lock(sessions_mutex);
      for (const auto& s : sessions) {
        auto since = s->evictable_since();
        if (since && (!oldest || *since < oldest_since) && chosen(*s)) {
          oldest = s;
          oldest_since = *since;
        }
      }
    }
    if (!oldest) return false;
    oldest->evict();
    return true;
  }

  // Makes room for a connection from `peer`; false when every connection is busy.
  bool make_room(const std::optional<net::ip::address>& peer) {
    if (peer) {
      const auto unfinished_here = [&](const Closable& s) { return s.header_unfinished() && s.peer() == peer; };
      size_t unfinished = 0;
      {
        std::lock_guard lock(sessions_mutex);
        for (const auto& s : sessions) unfinished += unfinished_here(*s) ? 1 : 0;
      }
      if (unfinished >= options.max_unfinished_per_address) evict_oldest(unfinished_here);
    }
    if (++connections <= options.max_connections) return true;
    return evict_oldest([](const Closable&) { return true; });
  }

  // The route's slot for a one-at-a-time request; nullptr when another one holds it. The
  // slot is given back when the returned holder is destroyed.
  std::shared_ptr<void> hold(const Route* route) {
    std::lock_guard lock(running_mutex);
    if (!running.insert(route).second) return nullptr;
    return std::shared_ptr<void>(const_cast<Route*>(route), [this](void* r) {
      std::lock_guard lock(running_mutex);
      running.erase(static_cast<const Route*>(r));
    });
  }

  // A place to read a body of a one-at-a-time route; nullptr while a request of the route
  // runs or MAX_BODIES_RECEIVING bodies are being read. Given back with the holder.
  std::shared_ptr<void> admit_body(const Route* route) {
    std::lock_guard lock(running_mutex);
    if (running.count(route) > 0 || receiving[route] >= MAX_BODIES_RECEIVING) return nullptr;
    ++receiving[route];
    return std::shared_ptr<void>(const_cast<Route*>(route), [this](void* r) {
      std::lock_guard lock(running_mutex);
      --receiving[static_cast<const Route*>(r)];
    });
  }

  // Gives freed memory back to the system, once at a time, off the I/O threads.
  void trim_memory() {
    if (trim_pending.exchange(true)) return;
    net::post(workers, [this] {
#ifdef __GLIBC__
      malloc_trim(0);
#endif
      trim_pending = false;
    });
  }

  void accept();

  // Handlers handed over to a lane or the workers and not yet finished.
  void job_started() {
    std::lock_guard lock(jobs_mutex);
    ++jobs_in_flight;
  }
  void job_ended() {
    std::lock_guard lock(jobs_mutex);
    --jobs_in_flight;
  }
  bool jobs_answered() {
    std::lock_guard lock(jobs_mutex);
    return jobs_in_flight == 0;
  }
  // Runs the I/O context until every job has answered and every connection has ended (the
  // handlers and sessions refer to this server). A connection that outlasts its jobs by
  // SETTLE_LIMIT is left.
  void settle() {
    static constexpr auto SETTLE_LIMIT = std::chrono::seconds(10);
    // Kept busy, the context waits for what a lane posts instead of returning at once.
    const auto busy = net::make_work_guard(ioc);
    std::optional<Clock::time_point> answered_at;
    while (true) {
      const bool answered = jobs_answered();
      if (answered && connections == 0) return;
      if (answered && !answered_at) answered_at = Clock::now();
      if (answered_at && Clock::now() - *answered_at > SETTLE_LIMIT) return;
      if (ioc.stopped()) ioc.restart();
      ioc.run_for(std::chrono::milliseconds(10));
    }
  }
  std::mutex jobs_mutex;  // guards jobs_in_flight
  size_t jobs_in_flight = 0;
};

namespace {

using StringRequest = bhttp::request<bhttp::string_body>;
using StringResponse = bhttp::response<bhttp::string_body>;

// `head`: answer a HEAD request (the length of the body, without the body).
StringResponse to_beast(Response r, unsigned version, bool keep_alive, bool head = false) {
  StringResponse res{static_cast<bhttp::status>(r.status), version};
  res.set(bhttp::field::content_type, r.content_type);
  res.set(bhttp::field::cache_control, "no-store");
  add_security_headers(res);
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  if (head) {
    res.content_length(r.body.size());
  } else {
    res.body() = std::move(r.body);
    res.prepare_payload();
  }
  return res;
}

// The request as handlers see it; the body is moved out of `req`.
Request to_request(StringRequest& req, bool& target_ok) {
  Request out;
  out.method = std::string(req.method_string());
  target_ok = true;
  auto parsed = urls::parse_origin_form(req.target());
  if (!parsed) {
    target_ok = false;
    return out;
  }
  out.path = parsed->path();
  for (auto param : parsed->params()) out.query.emplace_back(param.key, param.value);
  for (const auto& field : req) {
    out.headers[to_lower_ascii(std::string(field.name_string()))] = std::string(field.value());
  }
  out.body = std::move(req.body());
  return out;
}

// A WebSocket live feed: one message, then a pause, until the client goes away.
class FeedSession : public Closable, public std::enable_shared_from_this<FeedSession> {
 public:
  // The caller has counted this client in `feed_clients`; the session gives it back.
  FeedSession(HttpServer::Impl& server, tcp::socket&& socket, const Feed& feed)
      : server_(server), ws_(std::move(socket)), feed_(feed), timer_(ws_.get_executor()) {}

  ~FeedSession() override {
    server_.connections--;
    server_.feed_clients--;
  }

  void start(StringRequest req) {
    server_.track(shared_from_this());
    // A client that reads answers the pings that go out when it is silent; one that does
    // not is dropped after the read time-out.
    websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.idle_timeout = server_.options.feed_read_timeout;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { add_security_headers(res); }));
    // The feed reads nothing from clients: a larger message closes the session with 1009.
    ws_.read_message_max(server_.options.websocket_message_limit);
    ws_.async_accept(req, beast::bind_front_handler(&FeedSession::on_accept, shared_from_this()));
  }

  void close() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      self->timer_.cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) {
      if (!ordinary_end(ec)) trace_failure("live feed handshake failed: " + ec.message(), "GET", feed_.path);
      return finish();
    }
    read_loop();
    produce();
  }

  // Client messages are not used, but reading keeps control frames (close, ping) flowing.
  void read_loop() {
    ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (!ordinary_end(ec) && ec != websocket::error::message_too_big) {
          trace_failure("live feed session error: " + ec.message(), "GET", self->feed_.path);
        }
        self->closed_ = true;
        self->timer_.cancel();
        return self->finish();
      }
      self->incoming_.consume(self->incoming_.size());
      self->read_loop();
    });
  }

  // The feed hands over its next message when it has one (every client of a feed gets
  // the same text; see the feed's source).
  void produce() {
    if (closed_) return finish();
    HttpServer::Impl& impl = server_;
    impl.job_started();
    FeedReply reply = [&impl, self = shared_from_this()](std::string message) mutable {
      net::post(self->ws_.get_executor(), [self, message = std::move(message)]() mutable {
        self->send(std::move(message));
      });
      self.reset();
      impl.job_ended();
    };
    try {
      feed_.message(reply);
    } catch (...) {
      trace_failure("live feed message failed", "GET", feed_.path);
      reply(std::string());
    }
  }

  void send(std::string message) {
    if (closed_) return finish();
    if (message.empty()) return wait_interval();
    outgoing_ = std::move(message);
    ws_.text(true);
    ws_.async_write(net::buffer(outgoing_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (!ordinary_end(ec)) trace_failure("live feed session error: " + ec.message(), "GET", self->feed_.path);
        self->closed_ = true;
        return self->finish();
      }
      self->wait_interval();
    });
  }

  void wait_interval() {
    timer_.expires_after(feed_.interval);
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->produce(); });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    server_.untrack(shared_from_this());
  }

  HttpServer::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  const Feed& feed_;
  net::steady_timer timer_;
  beast::flat_buffer incoming_;
  std::string outgoing_;
  bool closed_ = false;
  bool finished_ = false;
};

class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer::Impl& server, tcp::socket&& socket)
      : server_(server),
        peer_(peer_of(socket)),
        stream_(std::move(socket)),
        buffer_(server.options.header_limit + server.options.chunk_line_limit),
        read_timer_(stream_.get_executor()),
        rate_timer_(stream_.get_executor()),
        pull_timer_(stream_.get_executor()) {}

  ~HttpSession() override {
    if (!handed_over_) server_.connections--;
  }

  void start() {
    server_.track(shared_from_this());
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read_header, shared_from_this()));
  }

  void close() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close_socket(); });
  }

  void close_at_stop() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->in_flight_) return;  // the answer is written without keep-alive, then it closes
      self->close_socket();
    });
  }

  std::optional<Clock::rep> evictable_since() const override {
    const Clock::rep since = evictable_since_;
    if (since < 0) return std::nullopt;
    return since;
  }

  bool header_unfinished() const override { return header_unfinished_ && evictable_since_ >= 0; }

  std::optional<net::ip::address> peer() const override { return peer_; }

  void evict() override {
    if (evictable_since_.exchange(-1) < 0) return;  // claimed by a request or another close
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->in_header_) return;  // the header was finished meanwhile
      self->shutdown();
    });
  }

  // Answers a connection beyond the limit and closes it.
  void refuse_busy() {
    server_.track(shared_from_this());
    auto res = std::make_shared<StringResponse>(
        to_beast(Response::detail(503, "Too many open connections"), 11, false));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->shutdown();
    });
  }

 private:
  static std::optional<net::ip::address> peer_of(const tcp::socket& socket) {
    beast::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return endpoint.address();
  }

  void close_socket() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
    parser_->body_limit(boost::none);  // decided per route once the header is in
    head_ = false;
    one_route_ = nullptr;
    arm_read_timer(requests_ == 0 ? server_.options.first_request_timeout : server_.options.idle_timeout);
    // Until its header is whole the connection may give way to a newcomer.
    in_header_ = true;
    evictable_since_ = Clock::now().time_since_epoch().count();
    if (buffer_.size() > 0) {  // the next request is already here
      header_unfinished_ = true;
      return read_header_bytes();
    }
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->read_timer_.cancel();
        if (!self->timed_out_ && !ordinary_end(ec)) trace_failure("session error while waiting: " + ec.message());
        return self->shutdown();
      }
      self->header_unfinished_ = true;
      self->read_header_bytes();
    });
  }

  void read_header_bytes() {
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
  }

  // Reading runs against a timer of its own; when it fires, an unfinished request gets 408
  // and a connection that sent nothing is closed.
  void arm_read_timer(std::chrono::seconds limit) {
    stream_.expires_never();
    timed_out_ = false;
    read_timer_.expires_after(limit);
    read_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  bool read_timed_out(beast::error_code ec) const { return timed_out_ && ec == net::error::operation_aborted; }

  // A body is judged once its grace time is over, then every second: below the floor rate
  // (on average since the header) the read is cut off and answered 408.
  void watch_body_rate() {
    body_started_ = Clock::now();
    body_received_ = 0;
    too_slow_ = false;
    rate_timer_.expires_after(server_.options.body_rate_grace);
    rate_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->check_body_rate();
    });
  }

  void check_body_rate() {
    const double seconds = std::chrono::duration<double>(Clock::now() - body_started_).count();
    const size_t received = declared_body_ ? body_received_ : parser_ ? parser_->get().body().size() : 0;
    if (static_cast<double>(received) < static_cast<double>(server_.options.body_rate_floor) * seconds) {
      too_slow_ = true;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    rate_timer_.expires_after(std::chrono::seconds(1));
    rate_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->check_body_rate();
    });
  }

  void on_header(beast::error_code ec, size_t) {
    in_header_ = false;
    evictable_since_ = -1;
    header_unfinished_ = false;
    if (read_timed_out(ec)) {
      if (buffer_.size() > 0) return respond_and_close(Response::detail(408, "Request timed out"));
      return shutdown();
    }
    if (ec == bhttp::error::header_limit) {
      return respond_and_close(Response::detail(431, "Request header fields too large"));
    }
    if (ec) {
      if (ordinary_end(ec)) return shutdown();
      if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
        trace_failure("session error while reading a request: " + ec.message());
        return shutdown();
      }
      return respond_and_close(Response::detail(400, "Malformed request"));
    }
    ++requests_;
    const auto& header = parser_->get();
    head_ = header.method() == bhttp::verb::head;
    // Host, framing and where the request comes from are judged before anything else.
    if (header.count(bhttp::field::host) != 1 || !server_.hosts.allows(header[bhttp::field::host])) {
      return respond_and_close(Response::detail(400, "Host not allowed"));
    }
    if (!framing_allowed(header)) return respond_and_close(Response::detail(400, "Malformed request"));
    const std::string host(header[bhttp::field::host]);
    const auto target = urls::parse_origin_form(header.target());
    const std::optional<std::string> path = target ? std::optional<std::string>(target->path()) : std::nullopt;
    const bool upgrade = websocket::is_upgrade(header);
    const bool changes = header.method() != bhttp::verb::get && header.method() != bhttp::verb::head;
    if ((changes || upgrade || names_api(path)) && from_another_site(header, host)) {
      return respond_and_close(Response::detail(403, "Cross-origin request refused"));
    }

    // The body limit belongs to the route; a declared length beyond it is refused unread.
    const Route* route = route_of(header, path);
    const size_t limit = route ? route->body_limit : 64 * 1024;
    too_large_detail_ = route ? route->body_too_large_detail : "Request body is too large";
    if (auto length = parser_->content_length(); length && *length > limit) {
      return respond_and_close(Response::detail(413, too_large_detail_));
    }
    if (route && !route->one_at_a_time_detail.empty()) {
      // Refused from the header while one runs; the turn itself is taken once the body is whole.
      one_route_ = route;
      receiving_ = server_.admit_body(route);
      if (!receiving_) return respond_and_close(one_at_a_time_busy());
    }
    parser_->body_limit(limit);
    if (auto length = parser_->content_length(); length && *length >= LARGE_BODY_BYTES) {
      reserve_large_body(parser_->get().body(), static_cast<size_t>(*length));
    }
    // The body may take the idle time, however quickly the header had to come.
    arm_read_timer(server_.options.idle_timeout);
    // A client that waits for permission before sending its body (curl does for large
    // uploads) gets it at once instead of after its own time-out.
    if (to_lower_ascii(std::string(header[bhttp::field::expect])) == "100-continue" && !parser_->is_done()) {
      static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(CONTINUE), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->shutdown();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  Response one_at_a_time_busy() const {
    Response busy = Response::detail(503, one_route_->one_at_a_time_detail);
    busy.headers.emplace_back("Retry-After", ONE_AT_A_TIME_RETRY_AFTER);
    return busy;
  }

  // The route a request header names at `path` (HEAD looks up GET); nullptr when none.
  const Route* route_of(const bhttp::request_header<>& header, const std::optional<std::string>& path) const {
    if (!path) return nullptr;
    const std::string method = header.method() == bhttp::verb::head ? "GET" : std::string(header.method_string());
    return server_.router.match(method, *path);
  }

  // True when `path` is an API path (or one the router knows), or the target could not be read.
  bool names_api(const std::optional<std::string>& path) const {
    return !path || path->rfind("/api/", 0) == 0 || *path == "/api" || server_.router.has_path(*path);
  }

  void read_body() {
    const auto length = parser_->content_length();
    declared_body_ = length.has_value();
    if (!parser_->is_done()) watch_body_rate();
    if (length && !parser_->is_done()) return read_declared_body(static_cast<size_t>(*length));
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  // A body of declared length goes from the socket straight into the request, in reads as
  // large as what has arrived. Through the bounded buffer every read would be at most its
  // size: a 10 MiB upload took some 320 reads, each a wake-up of this thread.
  void read_declared_body(size_t length) {
    std::string& body = parser_->get().body();
    const size_t have = std::min(buffer_.size(), length);
    body.assign(static_cast<const char*>(buffer_.data().data()), have);
    buffer_.consume(have);
    body.resize(length);
    body_received_ = have;
    const auto all = [this, have](beast::error_code ec, size_t n) -> size_t {
      body_received_ = have + n;  // for the rate check, on this connection's strand
      return ec ? 0 : std::numeric_limits<size_t>::max();
    };
    net::async_read(stream_, net::buffer(body.data() + have, length - have), all,
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      // Short of its declared length, the request is cut off: the connection ends.
                      self->on_read(ec == net::error::eof ? bhttp::error::partial_message : ec, 0);
                    });
  }

  void on_read(beast::error_code ec, size_t) {
    read_timer_.cancel();
    rate_timer_.cancel();
    if (ec == bhttp::error::body_limit) return respond_and_close(Response::detail(413, too_large_detail_));
    if (too_slow_ && ec == net::error::operation_aborted) {
      return respond_and_close(Response::detail(408, "Request body arrives too slowly"));
    }
    if (read_timed_out(ec)) return respond_and_close(Response::detail(408, "Request timed out"));
    if (ec == bhttp::error::buffer_overflow) {
      return respond_and_close(Response::detail(413, "Chunk extensions or trailers are too large"));
    }
    if (ec) {
      if (ordinary_end(ec)) return shutdown();
      if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
        trace_failure("session error while reading a body: " + ec.message());
        return shutdown();
      }
      return respond_and_close(Response::detail(400, "Malformed request"));
    }
    StringRequest req = parser_->release();
    trim_after_ = req.body().size() >= TRIM_AFTER_BODY_BYTES;
    receiving_.reset();

    if (websocket::is_upgrade(req)) return upgrade(std::move(req));

    bool target_ok;
    Request request = to_request(req, target_ok);
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    in_flight_ = true;  // from here until the answer is written
    if (!target_ok) return write(Response::detail(400, "Malformed request target"), version, false);
    if (head_) request.method = "GET";  // answered as GET, without the body
    if (one_route_) {
      hold_ = server_.hold(one_route_);
      if (!hold_) return write(one_at_a_time_busy(), version, keep_alive);  // another body was whole first
    }

    const bool is_api = request.path.rfind("/api/", 0) == 0 || server_.router.has_path(request.path);
    if (!is_api && request.method == "GET") {
      return write(serve_static(server_.options.static_root, request.path), version, keep_alive);
    }
    dispatch(std::move(request), version, keep_alive);
  }

  // Handlers that only copy memory, refusals and asynchronous handlers answer here on the
  // I/O side; blocking handlers go to the lane of their resource (or the general workers).
  // A lane whose line is full answers 503 with its busy detail at once.
  void dispatch(Request request, unsigned version, bool keep_alive) {
    const Route* route = server_.router.match(request.method, request.path);
    trace_method_ = head_ ? "HEAD" : request.method;
    trace_route_ = route ? route->path : "(no route)";
    stream_lane_ = route ? route->lane : nullptr;
    Reply reply = [self = shared_from_this(), version, keep_alive](Response res) {
      net::post(self->stream_.get_executor(), [self, res = std::move(res), version, keep_alive]() mutable {
        self->write(std::move(res), version, keep_alive);
      });
    };
    // A lane may outlive the server: the server waits for the work it handed over, and
    // that work lets go of the session before it says it has ended.
    HttpServer::Impl& impl = server_;
    if (route && route->async_handler) {
      impl.job_started();
      return server_.router.dispatch_async(std::move(request), [&impl, reply](Response r) mutable {
        reply(std::move(r));
        reply = nullptr;
        impl.job_ended();
      });
    }
    if (!route || route->non_blocking) return write(server_.router.dispatch(std::move(request)), version, keep_alive);
    impl.job_started();
    auto job = [&impl, self = shared_from_this(), request = std::move(request), reply]() mutable {
      reply(impl.router.dispatch(std::move(request)));
      reply = nullptr;
      self.reset();
      impl.job_ended();
    };
    if (!route->lane) return net::post(server_.workers, std::move(job));
    if (!route->lane->try_post(std::move(job))) {
      impl.job_ended();
      write(Response::busy(route->lane->busy_detail()), version, keep_alive);
    }
  }

  // Hands the connection to a live feed; 404 for a path without one, 503 beyond the cap.
  void upgrade(StringRequest req) {
    auto parsed = urls::parse_origin_form(req.target());
    const Feed* feed = parsed ? server_.router.feed(parsed->path()) : nullptr;
    if (!feed) return respond_and_close(Response::detail(404, "Not Found"));
    if (server_.feed_clients.fetch_add(1) >= server_.options.max_feed_clients) {
      server_.feed_clients--;
      Response busy = Response::detail(503, "Too many live feed clients");
      busy.headers.emplace_back("Retry-After", "5");
      return respond_and_close(std::move(busy));
    }
    handed_over_ = true;
    auto session = std::make_shared<FeedSession>(server_, stream_.release_socket(), *feed);
    server_.untrack(shared_from_this());
    session->start(std::move(req));
  }

  void write(Response res, unsigned version, bool keep_alive) {
    if (res.source) return write_streamed(std::move(res), version, keep_alive);
    hold_.reset();
    if (res.status == 500) trace_failure("answer 500", trace_method_, trace_route_);
    trim_after_ = trim_after_ || res.body.size() >= TRIM_AFTER_BODY_BYTES;
    auto out = std::make_shared<StringResponse>(to_beast(std::move(res), version, keep_alive && !server_.stopping, head_));
    stream_.expires_after(server_.options.idle_timeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      self->in_flight_ = false;
      self->after_answer();
      if (ec && !ordinary_end(ec)) trace_failure("session error while answering: " + ec.message());
      if (ec || !out->keep_alive() || self->server_.stopping) return self->shutdown();
      self->read_header();
    });
  }

  // An answer whose body comes from its source: the header, then each piece as a chunk. The
  // next piece is asked for while one is written, never more, so the client's reading paces
  // the source and at most two pieces are held. HTTP/1.0 gets the pieces unframed and the
  // connection closes after them. The request keeps its one-at-a-time slot until the body
  // has been sent or cut off.
  void write_streamed(Response res, unsigned version, bool keep_alive) {
    streamed_ = Streamed{};
    streamed_.source = std::move(res.source);
    streamed_.chunked = version >= 11;
    StringResponse head = to_beast(std::move(res), version, keep_alive && streamed_.chunked && !server_.stopping, true);
    auto header = std::make_shared<bhttp::response<bhttp::empty_body>>(std::move(head.base()));
    header->content_length(boost::none);
    header->chunked(streamed_.chunked);
    streamed_.keep_alive = header->keep_alive();
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*header);
    stream_.expires_after(server_.options.idle_timeout);
    streamed_.writing = true;
    bhttp::async_write_header(stream_, *serializer,
                              [self = shared_from_this(), header, serializer](beast::error_code ec, size_t) {
                                self->streamed_.writing = false;
                                if (ec || self->head_) return self->end_streamed(ec);
                                self->pull();
                              });
  }

  // Asks the source for its next piece where the route's handler ran (its lane, or the
  // workers); a lane whose line is full is asked again shortly. The job holds the source
  // only while it runs, so the source is never let go on this thread.
  void pull() {
    streamed_.pulling = true;
    HttpServer::Impl& impl = server_;
    impl.job_started();
    auto job = [&impl, self = shared_from_this(), source = streamed_.source]() mutable {
      std::string piece;
      bool more = false;
      bool failed = false;
      try {
        more = source->next(piece);
      } catch (...) {
        failed = true;
      }
      source.reset();
      net::post(self->stream_.get_executor(), [self, piece = std::move(piece), more, failed]() mutable {
        self->pulled(std::move(piece), more, failed);
      });
      self.reset();
      impl.job_ended();
    };
    if (!stream_lane_) return net::post(server_.workers, std::move(job));
    if (stream_lane_->try_post(std::move(job))) return;
    impl.job_ended();
    pull_timer_.expires_after(std::chrono::milliseconds(10));
    pull_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->end_streamed(ec);
      if (self->streamed_.source) self->pull();
    });
  }

  void pulled(std::string piece, bool more, bool failed) {
    streamed_.pulling = false;
    if (!streamed_.source) return;  // the answer was cut off meanwhile
    if (failed) {
      trace_failure("streamed answer cut off: its source failed", trace_method_, trace_route_);
      return end_streamed(net::error::operation_aborted);
    }
    streamed_.ready = std::move(piece);
    streamed_.has_ready = true;
    streamed_.more = more;
    advance();
  }

  // Writes the piece that is ready once the one before has been written, and asks for the
  // next meanwhile; after the last piece, the last chunk.
  void advance() {
    while (!streamed_.writing && streamed_.has_ready) {
      streamed_.has_ready = false;
      if (streamed_.more && !streamed_.pulling) pull();
      if (streamed_.ready.empty()) continue;  // nothing to write: an empty chunk would end the body
      streamed_.writing_piece = std::move(streamed_.ready);
      streamed_.ready = std::string();
      streamed_.bytes += streamed_.writing_piece.size();
      streamed_.writing = true;
      stream_.expires_after(server_.options.idle_timeout);
      auto written = [self = shared_from_this()](beast::error_code ec, size_t) {
        self->streamed_.writing = false;
        if (ec) return self->end_streamed(ec);
        self->advance();
      };
      if (streamed_.chunked) {
        net::async_write(stream_, bhttp::make_chunk(net::buffer(streamed_.writing_piece)), std::move(written));
      } else {
        net::async_write(stream_, net::buffer(streamed_.writing_piece), std::move(written));
      }
      return;
    }
    if (streamed_.writing || streamed_.pulling || streamed_.more) return;
    if (!streamed_.chunked) return end_streamed({});
    streamed_.writing = true;
    stream_.expires_after(server_.options.idle_timeout);
    net::async_write(stream_, bhttp::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->streamed_.writing = false;
      self->end_streamed(ec);
    });
  }

  // The streamed answer is over: sent whole, or cut off by `ec` (a failed write, a client
  // that stopped reading past the idle time, a source that failed). The source is let go on
  // the workers, then the connection reads its next request or closes.
  void end_streamed(beast::error_code ec) {
    if (!streamed_.source) return;
    net::post(server_.workers, [source = std::move(streamed_.source)]() mutable { source.reset(); });
    const size_t sent = streamed_.bytes;
    const bool keep_alive = streamed_.keep_alive;
    streamed_.ready = std::string();
    streamed_.writing_piece = std::string();
    hold_.reset();
    trim_after_ = trim_after_ || sent >= TRIM_AFTER_BODY_BYTES;
    in_flight_ = false;
    after_answer();
    if (ec && !ordinary_end(ec)) trace_failure("session error while streaming an answer: " + ec.message());
    if (ec || !keep_alive || server_.stopping) return shutdown();
    read_header();
  }

  void respond_and_close(Response res) {
    read_timer_.cancel();
    rate_timer_.cancel();
    hold_.reset();
    receiving_.reset();
    auto out = std::make_shared<StringResponse>(to_beast(std::move(res), 11, false, head_));
    stream_.expires_after(std::chrono::seconds(5));
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code, size_t) {
      self->shutdown();
    });
  }

  void after_answer() {
    trace_method_.clear();
    trace_route_.clear();
    if (trim_after_) server_.trim_memory();
    trim_after_ = false;
  }

  void shutdown() {
    read_timer_.cancel();
    rate_timer_.cancel();
    hold_.reset();
    receiving_.reset();
    in_header_ = false;
    evictable_since_ = -1;
    header_unfinished_ = false;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    server_.untrack(shared_from_this());
  }

  HttpServer::Impl& server_;
  const std::optional<net::ip::address> peer_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // bounded: the header and one chunk line or the trailers
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string too_large_detail_;
  bool handed_over_ = false;
  net::steady_timer read_timer_;
  net::steady_timer rate_timer_;
  bool timed_out_ = false;
  bool in_header_ = false;  // waiting for a request or reading its header
  bool in_flight_ = false;  // a whole request is being answered (until its answer is written)
  bool head_ = false;       // the request under way is a HEAD
  bool trim_after_ = false;
  bool declared_body_ = false;  // the body under way has a Content-Length
  bool too_slow_ = false;       // the body fell below the floor rate
  Clock::time_point body_started_;
  size_t body_received_ = 0;  // of a declared body, for the rate check
  size_t requests_ = 0;
  std::string trace_method_, trace_route_;  // of the request under way, for the failure trace
  const Route* one_route_ = nullptr;        // the one-at-a-time route of the request under way
  std::shared_ptr<void> receiving_;         // its place among the bodies being read
  std::shared_ptr<void> hold_;              // its turn, taken once the body is whole
  // Read from the acceptor's strand: -1 when not evictable.
  std::atomic<Clock::rep> evictable_since_{-1};
  std::atomic<bool> header_unfinished_{false};
  // A streamed answer under way (none while `source` is empty): where its source is pulled
  // (none: the workers), the piece being written and the one ready after it.
  struct Streamed {
    std::shared_ptr<BodySource> source;
    bool chunked = true;
    bool keep_alive = false;
    bool writing = false;   // a write is in flight
    bool pulling = false;   // the source is being asked for a piece
    bool more = true;       // the source has more after the pieces it gave
    bool has_ready = false;
    std::string ready;          // a piece given, not yet written
    std::string writing_piece;  // the piece being written
    size_t bytes = 0;           // body bytes written or being written
  };
  std::shared_ptr<WorkLane> stream_lane_;
  net::steady_timer pull_timer_;
  Streamed streamed_;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<HttpSession>(*this, std::move(socket));
      // A connection that only waits for a request, or for the rest of its header, gives way.
      if (make_room(session->peer())) {
        session->start();
      } else {
        session->refuse_busy();
      }
    }
    accept();
  });
}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
  impl_->settle();
  impl_->workers.join();
}

int HttpServer::listen(const std::string& host, int port) {
  tcp::endpoint endpoint;
  if (host == "localhost") {
    endpoint = tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  } else {
    endpoint = tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port));
  }
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::run() {
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->accept();
  std::vector<std::thread> threads;
  for (int i = 1; i < std::max(1, impl_->options.io_threads); ++i) {
    threads.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  // What was under way when the server stopped ends now, with the I/O context still running
  // it: a radio read in flight holds the radio's turn until it ends.
  impl_->settle();
}

void HttpServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  net::post(impl_->acceptor.get_executor(), [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Closable>> open;
  {
    std::lock_guard lock(impl_->sessions_mutex);
    open.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  for (auto& s : open) s->close_at_stop();
  impl_->work.reset();
  // Give the closes a moment to run, then end the loop whatever is left.
  auto timer = std::make_shared<net::steady_timer>(impl_->ioc, std::chrono::milliseconds(200));
  timer->async_wait([this, timer](beast::error_code) { impl_->ioc.stop(); });
}

}  // namespace quillmere::http
