#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url.hpp>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "http/static_files.hpp"
#include "text.hpp"

namespace quillmere::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace urls = boost::urls;
using tcp = net::ip::tcp;

namespace {

// Something the server can close on shutdown.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void close() = 0;
};

bool is_loopback_host(const std::string& host_header) {
  std::string host = to_lower_ascii(trim(host_header));
  if (host.empty()) return false;
  std::string name;
  if (host.front() == '[') {
    auto end = host.find(']');
    if (end == std::string::npos) return false;
    name = host.substr(0, end + 1);
    std::string rest = host.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    name = host.substr(0, host.find(':'));
  }
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// An Origin that is present must name the same host (and port) the request was sent to.
bool origin_matches(const std::string& origin, const std::string& host) {
  const std::string o = to_lower_ascii(trim(origin));
  const std::string h = to_lower_ascii(trim(host));
  return o == "http://" + h || o == "https://" + h;
}

}  // namespace

struct HttpServer::Impl {
  const Router& router;
  ServerOptions options;
  net::io_context ioc;
  net::thread_pool workers;
  tcp::acceptor acceptor;
  bool loopback = true;
  std::atomic<size_t> connections{0};
  std::atomic<bool> stopping{false};
  std::mutex sessions_mutex;  // guards sessions
  std::set<std::shared_ptr<Closable>> sessions;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  Impl(const Router& r, ServerOptions o)
      : router(r), options(std::move(o)), workers(static_cast<size_t>(std::max(1, options.worker_threads))),
        acceptor(net::make_strand(ioc)) {}

  void track(const std::shared_ptr<Closable>& s) {
    std::lock_guard lock(sessions_mutex);
    sessions.insert(s);
  }
  void untrack(const std::shared_ptr<Closable>& s) {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(s);
  }
  void accept();
};

namespace {

using StringRequest = bhttp::request<bhttp::string_body>;
using StringResponse = bhttp::response<bhttp::string_body>;

// `head`: answer a HEAD request (the length of the body, without the body).
StringResponse to_beast(const Response& r, unsigned version, bool keep_alive, bool head = false) {
  StringResponse res{static_cast<bhttp::status>(r.status), version};
  res.set(bhttp::field::content_type, r.content_type);
  res.set(bhttp::field::cache_control, "no-store");
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  if (head) {
    res.content_length(r.body.size());
  } else {
    res.body() = r.body;
    res.prepare_payload();
  }
  return res;
}

Request to_request(const StringRequest& req, bool& target_ok) {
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
  out.body = req.body();
  return out;
}

// A WebSocket live feed: one message, then a pause, until the client goes away.
class FeedSession : public Closable, public std::enable_shared_from_this<FeedSession> {
 public:
  FeedSession(HttpServer::Impl& server, tcp::socket&& socket, const Feed& feed)
      : server_(server), ws_(std::move(socket)), feed_(feed), timer_(ws_.get_executor()) {}

  ~FeedSession() override { server_.connections--; }

  void start(StringRequest req) {
    server_.track(shared_from_this());
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, beast::bind_front_handler(&FeedSession::on_accept, shared_from_this()));
  }

  void close() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      self->timer_.cancel();
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return finish();
    read_loop();
    produce();
  }

  // Client messages are not used, but reading keeps control frames (close, ping) flowing.
  void read_loop() {
    ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->closed_ = true;
        self->timer_.cancel();
        return self->finish();
      }
      self->incoming_.consume(self->incoming_.size());
      self->read_loop();
    });
  }

  void produce() {
    if (closed_) return finish();
    net::post(server_.workers, [self = shared_from_this()] {
      std::string message;
      try {
        message = self->feed_.message();
      } catch (...) {
        message.clear();
      }
      net::post(self->ws_.get_executor(), [self, message = std::move(message)]() mutable {
        self->send(std::move(message));
      });
    });
  }

  void send(std::string message) {
    if (closed_) return finish();
    outgoing_ = std::move(message);
    ws_.text(true);
    ws_.async_write(net::buffer(outgoing_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->closed_ = true;
        return self->finish();
      }
      self->timer_.expires_after(self->feed_.interval);
      self->timer_.async_wait([self](beast::error_code) { self->produce(); });
    });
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
      : server_(server), stream_(std::move(socket)), read_timer_(stream_.get_executor()) {}

  ~HttpSession() override {
    if (!handed_over_) server_.connections--;
  }

  void start() {
    server_.track(shared_from_this());
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read_header, shared_from_this()));
  }

  void close() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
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
  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
    parser_->body_limit(boost::none);  // decided per route once the header is in
    arm_read_timer();
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
  }

  // Reading a request may take at most the idle time; an unfinished request then gets 408,
  // a connection that sent nothing is closed.
  void arm_read_timer() {
    stream_.expires_never();
    timed_out_ = false;
    read_timer_.expires_after(server_.options.idle_timeout);
    read_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  bool read_timed_out(beast::error_code ec) const { return timed_out_ && ec == net::error::operation_aborted; }

  void on_header(beast::error_code ec, size_t) {
    if (read_timed_out(ec)) {
      if (buffer_.size() > 0) return respond_and_close(Response::detail(408, "Request timed out"));
      return shutdown();
    }
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof) return shutdown();
    if (ec == bhttp::error::header_limit) {
      return respond_and_close(Response::detail(431, "Request header fields too large"));
    }
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::connection_reset) return shutdown();
      return respond_and_close(Response::detail(400, "Malformed request"));
    }
    const auto& header = parser_->get();
    // Host and Origin checks come before anything else is looked at.
    const std::string host(header[bhttp::field::host]);
    if (server_.loopback && !is_loopback_host(host)) {
      return respond_and_close(Response::detail(400, "Host not allowed"));
    }
    const bool upgrade = websocket::is_upgrade(header);
    const bool changes = header.method() != bhttp::verb::get && header.method() != bhttp::verb::head;
    if ((changes || upgrade) && header.find(bhttp::field::origin) != header.end() &&
        !origin_matches(std::string(header[bhttp::field::origin]), host)) {
      return respond_and_close(Response::detail(403, "Cross-origin request refused"));
    }

    // The body limit belongs to the route; a declared length beyond it is refused unread.
    size_t limit = 64 * 1024;
    std::string too_large = "Request body is too large";
    {
      bool ok;
      StringRequest probe{header.method(), header.target(), header.version()};
      Request r = to_request(probe, ok);
      if (ok) {
        if (const Route* route = server_.router.match(std::string(header.method_string()), r.path)) {
          limit = route->body_limit;
          too_large = route->body_too_large_detail;
        }
      }
    }
    if (auto length = parser_->content_length(); length && *length > limit) {
      return respond_and_close(Response::detail(413, too_large));
    }
    too_large_detail_ = too_large;
    parser_->body_limit(limit);
    // A client that waits for permission before sending its body (curl does for large
    // uploads) gets it at once instead of after its own time-out.
    if (to_lower_ascii(std::string(header[bhttp::field::expect])) == "100-continue" && !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->shutdown();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, size_t) {
    read_timer_.cancel();
    if (ec == bhttp::error::body_limit) return respond_and_close(Response::detail(413, too_large_detail_));
    if (read_timed_out(ec)) return respond_and_close(Response::detail(408, "Request timed out"));
    if (ec) return shutdown();
    StringRequest req = parser_->release();

    if (websocket::is_upgrade(req)) {
      bool ok;
      Request r = to_request(req, ok);
      const Feed* feed = ok ? server_.router.feed(r.path) : nullptr;
      if (!feed) return respond_and_close(Response::detail(404, "Not Found"));
      handed_over_ = true;
      auto session = std::make_shared<FeedSession>(server_, stream_.release_socket(), *feed);
      server_.untrack(shared_from_this());
      session->start(std::move(req));
      return;
    }

    bool target_ok;
    Request request = to_request(req, target_ok);
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    if (!target_ok) return write(Response::detail(400, "Malformed request target"), version, false);

    const bool is_api = server_.router.has_path(request.path) || request.path.rfind("/api/", 0) == 0;
    if (!is_api && (request.method == "GET" || request.method == "HEAD")) {
      return write(serve_static(server_.options.static_root, request.path), version, keep_alive,
                   request.method == "HEAD");
    }
    const Route* route = server_.router.match(request.method, request.path);
    if (route && route->non_blocking) {
      return write(server_.router.dispatch(std::move(request)), version, keep_alive);
    }
    net::post(server_.workers, [self = shared_from_this(), request = std::move(request), version, keep_alive]() mutable {
      Response res = self->server_.router.dispatch(std::move(request));
      net::post(self->stream_.get_executor(), [self, res = std::move(res), version, keep_alive]() mutable {
        self->write(std::move(res), version, keep_alive);
      });
    });
  }

  void write(Response res, unsigned version, bool keep_alive, bool head = false) {
    auto out = std::make_shared<StringResponse>(to_beast(res, version, keep_alive && !server_.stopping, head));
    stream_.expires_after(server_.options.idle_timeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      if (ec || !out->keep_alive()) return self->shutdown();
      self->read_header();
    });
  }

  void respond_and_close(Response res) {
    read_timer_.cancel();
    auto out = std::make_shared<StringResponse>(to_beast(res, 11, false));
    stream_.expires_after(std::chrono::seconds(5));
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code, size_t) {
      self->shutdown();
    });
  }

  void shutdown() {
    read_timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    server_.untrack(shared_from_this());
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string too_large_detail_;
  bool handed_over_ = false;
  net::steady_timer read_timer_;
  bool timed_out_ = false;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<HttpSession>(*this, std::move(socket));
      if (++connections > options.max_connections) {
        session->refuse_busy();
      } else {
        session->start();
      }
    }
    accept();
  });
}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
  impl_->workers.join();
}

int HttpServer::listen(const std::string& host, int port) {
  tcp::endpoint endpoint;
  if (host == "localhost") {
    endpoint = tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  } else {
    endpoint = tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port));
  }
  impl_->loopback = endpoint.address().is_loopback();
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
  for (auto& s : open) s->close();
  impl_->work.reset();
  // Give the closes a moment to run, then end the loop whatever is left.
  auto timer = std::make_shared<net::steady_timer>(impl_->ioc, std::chrono::milliseconds(200));
  timer->async_wait([this, timer](beast::error_code) { impl_->ioc.stop(); });
}

}  // namespace quillmere::http
