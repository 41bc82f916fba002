// The route table: method, path pattern, administrator guard, parameter descriptions and
// handler of every endpoint. The same table answers requests (dispatch) and produces the
// machine-readable API description (openapi).
//
// A Router is filled once at load and then only read, so dispatch may run on any number of
// threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/work_lane.hpp"
#include "json.hpp"

namespace quillmere::http {

struct Request {
  std::string method;                                      // "GET", "POST", "PUT", ...
  std::string path;                                        // percent-decoded path
  std::vector<std::pair<std::string, std::string>> query;  // decoded query parameters, in order
  std::map<std::string, std::string> headers;              // names in lower case
  std::string body;                                        // raw bytes
  std::map<std::string, std::string> path_params;          // filled by the router
  Json args = Json::object();  // filled by the router: validated query/path parameters by name

  // Header value by case-insensitive name; nothing when absent.
  std::optional<std::string> header(const std::string& name) const;
  // First value of a query parameter; nothing when absent.
  std::optional<std::string> query_value(const std::string& name) const;
};

// A body that is sent while it is produced (chunked), for an answer too large to hold whole.
// The server asks for one piece at a time, the next while the one before is written and
// never further ahead, so a client's reading paces the source and memory stays at two pieces.
// It calls next() where the route's handler runs (the route's lane, or the server's workers;
// never the I/O thread), one call at a time, and lets go of the source off the I/O thread too.
// A client that stops reading is dropped after the server's idle time, and the source with it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the next piece of the body to `out` (empty on entry; a piece may be empty).
  // False once the body has ended, `out` then holding its last piece. A throw cuts the
  // answer off: the connection closes before the body's end.
  virtual bool next(std::string& out) = 0;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // Set: the body comes from the source (and `body` is not sent).
  std::shared_ptr<BodySource> source;

  static Response json(const Json& value, int status = 200);
  // {"detail": message}
  static Response detail(int status, const std::string& message);
  static Response text(std::string body, std::string content_type, int status = 200);
  // A body streamed from `source`.
  static Response stream(std::shared_ptr<BodySource> source, std::string content_type, int status = 200);
  // 503 {"detail": message} with `Retry-After: 1`: a resource is busy, try again shortly.
  static Response busy(const std::string& message);
};

// A refusal with a status and a one-line message: answered as {"detail": message}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// One request-validation failure: where (["query", "band"], ["body", "baud"], ["body"]),
// the message and a short machine-readable kind.
struct ValidationFailure {
  Json loc;
  std::string msg;
  std::string type;
};

// Request validation failed: answered 422 {"detail": [{"loc":..,"msg":..,"type":..}, ...]}.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationFailure> failures)
      : std::runtime_error("request validation failed"), failures_(std::move(failures)) {}
  const std::vector<ValidationFailure>& failures() const { return failures_; }

 private:
  std::vector<ValidationFailure> failures_;
};

enum class ParamType { String, Integer, Real, Boolean };

// A query (or path) parameter. A parameter with no default is required. Booleans accept
// true/false, 1/0, yes/no, on/off in any letter case; integers and reals are decimal text.
struct Param {
  std::string name;
  ParamType type = ParamType::String;
  std::optional<Json> default_value;  // absent: required
  std::string description;
  bool in_path = false;
  // Inclusive bounds of an integer parameter; a value outside them is a validation failure.
  std::optional<long long> minimum;
  std::optional<long long> maximum;
  // The values a text parameter takes, when it comes from a fixed table (documented as an
  // `enum`; the handler still judges the value and answers its own refusal).
  std::vector<std::string> choices;
  // Inclusive bounds of a real parameter, documented (the handler judges the value).
  std::optional<double> real_minimum;
  std::optional<double> real_maximum;
  // A bound a real parameter must exceed, documented (the handler judges the value).
  std::optional<double> real_exclusive_minimum;
  // The JSON Schema `format` of a text parameter ("date-time"); empty for none.
  std::string format;
  // The JSON Schema `pattern` of a text parameter, documented (the handler judges the
  // value); empty for none.
  std::string pattern;
  // A value for the description's example request; null: the default, else the first choice.
  Json example;
};

// One documented answer of a route: its status, what it means, and the JSON Schema (2020-12)
// of its body. The refusals that follow from the route's own flags (401 for `admin`, 403 for a
// cross-site request, 413 for a body, 422 for parameters or a record body, 503 with
// Retry-After for a lane or `one_at_a_time_detail`) are described without being listed in
// `answers`; an answer listed with one of those statuses is merged with the generic one.
struct Answer {
  int status = 200;
  std::string description;
  Json schema;  // null: the body is not described
  std::string content_type = "application/json";
  Json example;  // an example body; null: none
  // Headers of the answer as OpenAPI header objects by name ({"Content-Disposition": {...}});
  // null: none.
  Json headers;
};

// The schema of a refusal's body, {"detail": "text"}: a component named "Detail".
Json detail_schema();
// An answer with a {"detail"} body and `detail` as its example.
Answer refusal(int status, const std::string& description, const std::string& detail);
// The 503 of a busy resource: {"detail"} with a Retry-After header (the answer of
// Response::busy and of a full lane).
Answer busy_answer(const std::string& detail);

// {"$ref": "#/components/schemas/{name}"}: a schema of the document's components.
Json schema_ref(const std::string& name);

using Handler = std::function<Response(const Request&)>;
// Receives the answer of an asynchronous handler; may be called from any thread, once.
using Reply = std::function<void(Response)>;
// A handler that answers later through `reply` instead of blocking a thread while it waits
// (used where many requests share one piece of work in flight).
using AsyncHandler = std::function<void(const Request&, Reply reply)>;

struct Route {
  std::string method;  // "GET", "POST", "PUT"
  std::string path;    // "/api/v1/profiles/{profile_id}"
  bool admin = false;  // administrator token required
  std::string summary;
  std::string description;  // longer words for the API description; empty: none
  std::vector<Param> params;
  // Body: empty for none; "json" for a JSON record body; "raw" for raw bytes.
  std::string body;
  std::string body_schema;  // name of the record in the description ("StationProfile")
  Json request_schema;      // JSON Schema of a "json" body, published under `body_schema`
  Json request_example;     // an example body; null: none
  // The answers particular to this route, success first.
  std::vector<Answer> answers;
  // Largest body accepted, and the detail text of the 413 answer beyond it.
  size_t body_limit = 64 * 1024;
  std::string body_too_large_detail = "Request body is too large";
  // Non-empty: at most one request of this route runs at a time; another one that comes
  // meanwhile answers 503 with this detail and Retry-After, before its body is read.
  std::string one_at_a_time_detail;
  Handler handler;
  // The handler never blocks (no radio, disk or child program): it runs on the I/O thread
  // without the hand-over to a worker.
  bool non_blocking = false;
  // Where a blocking handler runs: the lane of the resource it waits on (radio, database,
  // child programs). None: the server's general workers.
  std::shared_ptr<WorkLane> lane;
  // Instead of `handler`: answers through a Reply, called on the I/O thread.
  AsyncHandler async_handler;
};

// Receives the next message of a feed; may be called from any thread, once.
using FeedReply = std::function<void(std::string message)>;

// A WebSocket live feed: `message` produces the next text message and hands it to its
// reply (at once or later, from any thread; an empty message sends nothing this time); the
// feed sends it, waits `interval` and repeats until the client goes away. `message` is
// called on the I/O thread and must not block.
struct Feed {
  std::string path;
  std::function<void(FeedReply)> message;
  std::chrono::milliseconds interval{1000};
  std::string summary;
  std::string message_schema;  // name of the message's schema among the components; empty: none
  std::string description;     // what a client sees, in words; empty: none
};

class Router {
 public:
  // `admin_token` is the configured administrator token (empty: every guarded route refuses).
  explicit Router(std::string admin_token);

  void add(Route route);
  void add_feed(Feed feed);
  // A schema of the document's components, referred to with schema_ref(name). Modules that
  // share a record each add it; a name added again with a different schema is a fault of
  // the registrations (std::logic_error).
  void add_schema(const std::string& name, Json schema);

  // Reorders the routes to follow `order` (pairs of method and path; "WS" names a feed).
  // Throws std::logic_error when a route or feed is not listed, or a listed one was not
  // registered: the table and the registrations must agree.
  void order_by(const std::vector<std::pair<std::string, std::string>>& order);

  // The route for a method and path, with the path parameters filled in; nullptr when none.
  const Route* match(const std::string& method, const std::string& path,
                     std::map<std::string, std::string>* path_params = nullptr) const;
  // True when some route has this path (with any method).
  bool has_path(const std::string& path) const;
  // The methods the routes of this path answer, for an Allow header: "GET, HEAD, PUT"
  // (HEAD wherever GET is); empty when no route has the path.
  std::string allowed_methods(const std::string& path) const;
  const Feed* feed(const std::string& path) const;

  // Answers one request: administrator check first, then parameter validation (422), then
  // the handler. HttpError becomes {"detail"}, ValidationError 422, ResourceBusy 503 with
  // `Retry-After: 1`, anything else 500 with a generic detail. 404 when no route has the
  // path, 405 with an Allow header when only the method differs. An asynchronous route is
  // waited for.
  Response dispatch(Request request) const;
  // The same, answered through `reply`: at once, or later for an asynchronous route.
  void dispatch_async(Request request, Reply reply) const;

  // The OpenAPI 3.1 description of the routes, titled "Quillmere" with VERSION: every route's
  // parameters, body and answers (its own and those that follow from its flags), the shared
  // schemas, the administrator's security scheme and the live feeds in words.
  Json openapi() const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  // The route for the request with its path parameters and validated arguments filled in,
  // or the refusal (404, 405, 401, 422) to answer instead.
  const Route* prepare(Request& request, std::optional<Response>& refusal) const;

  std::string admin_token_;
  std::vector<Route> routes_;
  std::vector<Feed> feeds_;
  std::map<std::string, Json> schemas_;
};

// Runs `answer` and turns what it throws into the refusal that answers it, as dispatch does
// (HttpError, ValidationError 422, ResourceBusy 503, anything else 500). For work that an
// asynchronous handler runs elsewhere.
Response answer_guarded(const std::function<Response()>& answer);

// Constant-time check of an Authorization header against "Bearer {token}".
bool admin_authorized(const std::optional<std::string>& authorization, const std::string& token);

}  // namespace quillmere::http
