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
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models.hpp"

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

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers

  static Response json(const Json& value, int status = 200);
  // {"detail": message}
  static Response detail(int status, const std::string& message);
  static Response text(std::string body, std::string content_type, int status = 200);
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
};

using Handler = std::function<Response(const Request&)>;

struct Route {
  std::string method;  // "GET", "POST", "PUT"
  std::string path;    // "/api/v1/profiles/{profile_id}"
  bool admin = false;  // administrator token required
  std::string summary;
  std::vector<Param> params;
  // Body: empty for none; "json" for a JSON record body; "raw" for raw bytes.
  std::string body;
  std::string body_schema;  // name of the record in the description ("StationProfile")
  // Largest body accepted, and the detail text of the 413 answer beyond it.
  size_t body_limit = 64 * 1024;
  std::string body_too_large_detail = "Request body is too large";
  // Non-empty: at most one request of this route runs at a time; another one that comes
  // meanwhile answers 503 with this detail and Retry-After, before its body is read.
  std::string one_at_a_time_detail;
  Handler handler;
  // The handler never blocks (no radio, disk or child program): it may run on the I/O
  // thread instead of the worker pool.
  bool non_blocking = false;
};

// A WebSocket live feed: `message` is sent as one text message, then the feed waits
// `interval` and repeats until the client goes away.
struct Feed {
  std::string path;
  std::function<std::string()> message;
  std::chrono::milliseconds interval{1000};
  std::string summary;
};

class Router {
 public:
  // `admin_token` is the configured administrator token (empty: every guarded route refuses).
  explicit Router(std::string admin_token);

  void add(Route route);
  void add_feed(Feed feed);

  // Reorders the routes to follow `order` (pairs of method and path); routes not named keep
  // their relative order after the named ones.
  void order_by(const std::vector<std::pair<std::string, std::string>>& order);

  // The route for a method and path, with the path parameters filled in; nullptr when none.
  const Route* match(const std::string& method, const std::string& path,
                     std::map<std::string, std::string>* path_params = nullptr) const;
  // True when some route has this path (with any method).
  bool has_path(const std::string& path) const;
  const Feed* feed(const std::string& path) const;

  // Answers one request: administrator check first, then parameter validation (422), then
  // the handler. HttpError becomes {"detail"}, ValidationError 422, anything else 500 with
  // a generic detail. 404 when no route has the path, 405 when only the method differs.
  Response dispatch(Request request) const;

  // The OpenAPI 3.1 description of the routes, titled "Quillmere" with VERSION.
  Json openapi() const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::string admin_token_;
  std::vector<Route> routes_;
  std::vector<Feed> feeds_;
};

// Constant-time check of an Authorization header against "Bearer {token}".
bool admin_authorized(const std::optional<std::string>& authorization, const std::string& token);

}  // namespace quillmere::http
