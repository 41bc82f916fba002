#include "http/router.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>

#include "http/validation.hpp"
#include "resource_busy.hpp"
#include "text.hpp"
#include "version.hpp"

namespace quillmere::http {
namespace {

// The segment of `text` that starts at `from` and ends before the next '/' (or at the end).
std::string_view segment_at(std::string_view text, size_t from, size_t& end) {
  end = text.find('/', from);
  return text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

// Compares the paths segment by segment in place: this runs for every route on every
// request, so it allocates nothing unless a pattern names a parameter.
bool path_matches(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params) {
  std::map<std::string, std::string> found;
  size_t p = 0, q = 0;
  while (true) {
    size_t p_end, q_end;
    const std::string_view want = segment_at(pattern, p, p_end);
    const std::string_view have = segment_at(path, q, q_end);
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      if (have.empty()) return false;
      if (params) found.insert_or_assign(std::string(want.substr(1, want.size() - 2)), std::string(have));
    } else if (want != have) {
      return false;
    }
    if ((p_end == std::string_view::npos) != (q_end == std::string_view::npos)) return false;
    if (p_end == std::string_view::npos) break;
    p = p_end + 1;
    q = q_end + 1;
  }
  if (params) *params = std::move(found);
  return true;
}

const char* type_name(ParamType type) {
  switch (type) {
    case ParamType::Integer: return "integer";
    case ParamType::Real: return "number";
    case ParamType::Boolean: return "boolean";
    case ParamType::String: break;
  }
  return "string";
}

Json validation_body(const std::vector<ValidationFailure>& failures) {
  Json list = Json::array();
  for (const auto& f : failures) {
    Json entry = Json::object();
    entry["loc"] = f.loc;
    entry["msg"] = f.msg;
    entry["type"] = f.type;
    list.push_back(std::move(entry));
  }
  Json body = Json::object();
  body["detail"] = std::move(list);
  return body;
}

// Runs `answer` and turns what it throws into the refusal that answers it.
template <class F>
Response guarded(F&& answer) {
  try {
    return answer();
  } catch (const HttpError& e) {
    return Response::detail(e.status(), e.what());
  } catch (const ValidationError& e) {
    return Response::json(validation_body(e.failures()), 422);
  } catch (const ResourceBusy& e) {
    return Response::busy(e.what());
  } catch (...) {
    return Response::detail(500, "Internal Server Error");
  }
}

}  // namespace

std::optional<std::string> Request::header(const std::string& name) const {
  auto it = headers.find(to_lower_ascii(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response Response::detail(int status, const std::string& message) {
  Json body = Json::object();
  body["detail"] = message;
  return json(body, status);
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Response Response::stream(std::shared_ptr<BodySource> source, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.source = std::move(source);
  return r;
}

Response Response::busy(const std::string& message) {
  Response r = detail(503, message);
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

Response answer_guarded(const std::function<Response()>& answer) { return guarded(answer); }

bool admin_authorized(const std::optional<std::string>& authorization, const std::string& token) {
  if (!authorization || token.empty()) return false;
  const std::string expected = "Bearer " + token;
  const std::string& given = *authorization;
  // Compare in time that depends only on the expected length.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

Router::Router(std::string admin_token) : admin_token_(std::move(admin_token)) {}

void Router::add(Route route) { routes_.push_back(std::move(route)); }

void Router::add_feed(Feed feed) { feeds_.push_back(std::move(feed)); }

void Router::add_schema(const std::string& name, Json schema) {
  auto [it, fresh] = schemas_.emplace(name, schema);
  if (!fresh && it->second != schema) throw std::logic_error("two different schemas are named " + name);
}

Json schema_ref(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }

void Router::order_by(const std::vector<std::pair<std::string, std::string>>& order) {
  auto rank = [&](const std::string& method, const std::string& path) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i].first == method && order[i].second == path) return i;
    }
    throw std::logic_error("the route table does not list " + method + " " + path);
  };
  for (const auto& route : routes_) rank(route.method, route.path);
  for (const auto& feed : feeds_) rank("WS", feed.path);
  for (const auto& [method, path] : order) {
    const bool present = method == "WS" ? feed(path) != nullptr
                                        : std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) {
                                            return r.method == method && r.path == path;
                                          });
    if (!present) throw std::logic_error("no route was registered for " + method + " " + path);
  }
  std::stable_sort(routes_.begin(), routes_.end(), [&](const Route& a, const Route& b) {
    return rank(a.method, a.path) < rank(b.method, b.path);
  });
}

const Route* Router::match(const std::string& method, const std::string& path,
                           std::map<std::string, std::string>* path_params) const {
  for (const auto& route : routes_) {
    if (route.method == method && path_matches(route.path, path, path_params)) return &route;
  }
  return nullptr;
}

bool Router::has_path(const std::string& path) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Route& r) { return path_matches(r.path, path, nullptr); });
}

std::string Router::allowed_methods(const std::string& path) const {
  std::set<std::string> methods;
  for (const auto& r : routes_) {
    if (!path_matches(r.path, path, nullptr)) continue;
    methods.insert(r.method);
    if (r.method == "GET") methods.insert("HEAD");
  }
  std::string out;
  for (const auto& m : methods) out += (out.empty() ? "" : ", ") + m;
  return out;
}

const Feed* Router::feed(const std::string& path) const {
  for (const auto& f : feeds_) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

const Route* Router::prepare(Request& request, std::optional<Response>& refusal) const {
  const Route* route = match(request.method, request.path, &request.path_params);
  if (!route) {
    const std::string allowed = allowed_methods(request.path);
    if (allowed.empty()) {
      refusal = Response::detail(404, "Not Found");
    } else {
      refusal = Response::detail(405, "Method Not Allowed");
      refusal->headers.emplace_back("Allow", allowed);
    }
    return nullptr;
  }
  if (route->admin && !admin_authorized(request.header("authorization"), admin_token_)) {
    refusal = Response::detail(401, "Administrator token required");
    return nullptr;
  }
  std::vector<ValidationFailure> failures;
  request.args = Json::object();
  for (const auto& param : route->params) {
    std::optional<std::string> raw;
    if (param.in_path) {
      auto it = request.path_params.find(param.name);
      if (it != request.path_params.end()) raw = it->second;
    } else {
      raw = request.query_value(param.name);
    }
    if (auto value = parse_param(param, raw, failures)) request.args[param.name] = *value;
  }
  if (!failures.empty()) {
    refusal = Response::json(validation_body(failures), 422);
    return nullptr;
  }
  return route;
}

Response Router::dispatch(Request request) const {
  if (const Route* route = match(request.method, request.path); route && route->async_handler) {
    auto answer = std::make_shared<std::promise<Response>>();
    std::future<Response> result = answer->get_future();
    dispatch_async(std::move(request), [answer](Response r) { answer->set_value(std::move(r)); });
    return result.get();
  }
  std::optional<Response> refusal;
  const Route* route = prepare(request, refusal);
  if (!route) return std::move(*refusal);
  return guarded([&] { return route->handler(request); });
}

void Router::dispatch_async(Request request, Reply reply) const {
  std::optional<Response> refusal;
  const Route* route = prepare(request, refusal);
  if (!route) return reply(std::move(*refusal));
  if (!route->async_handler) return reply(guarded([&] { return route->handler(request); }));
  // A reply that is still owed when the handler throws is answered with the refusal.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  Reply once = [replied, reply](Response r) {
    if (!replied->exchange(true)) reply(std::move(r));
  };
  Response failure = guarded([&]() -> Response {
    route->async_handler(request, once);
    return Response{};
  });
  if (failure.status != 200) once(std::move(failure));
}

namespace {

// "put_profiles_profile_id" for PUT /api/v1/profiles/{profile_id}: the method, then the
// path's words after the API prefix.
std::string operation_id(const Route& route) {
  static constexpr std::string_view PREFIX = "/api/v1/";
  std::string_view path = route.path;
  if (path.substr(0, PREFIX.size()) == PREFIX) path.remove_prefix(PREFIX.size());
  std::string id = to_lower_ascii(route.method);
  bool gap = true;
  for (char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap) id += '_';
      id += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return id;
}

// The first word of the path after the API prefix ("radio", "log"): the operation's group.
std::string tag_of(const std::string& path) {
  static constexpr std::string_view PREFIX = "/api/v1/";
  if (path.rfind(PREFIX, 0) != 0) return "service";
  const std::string rest = path.substr(PREFIX.size());
  const size_t end = rest.find_first_of("/.");
  return rest.substr(0, end);
}

Json parameter_description(const Param& p) {
  Json param = Json::object();
  param["name"] = p.name;
  param["in"] = p.in_path ? "path" : "query";
  param["required"] = p.in_path || !p.default_value.has_value();
  Json schema = Json::object();
  schema["type"] = type_name(p.type);
  if (p.type == ParamType::Integer) {
    // Integers are 64-bit: a bound the route does not set is the type's own.
    schema["format"] = "int64";
    schema["minimum"] = p.minimum.value_or(std::numeric_limits<long long>::min());
    schema["maximum"] = p.maximum.value_or(std::numeric_limits<long long>::max());
  }
  if (p.real_minimum) schema["minimum"] = *p.real_minimum;
  if (p.real_maximum) schema["maximum"] = *p.real_maximum;
  if (p.real_exclusive_minimum) schema["exclusiveMinimum"] = *p.real_exclusive_minimum;
  if (!p.choices.empty()) schema["enum"] = p.choices;
  if (!p.format.empty()) schema["format"] = p.format;
  if (!p.pattern.empty()) schema["pattern"] = p.pattern;
  if (p.type == ParamType::String && p.in_path) schema["minLength"] = 1;
  if (p.default_value && !p.default_value->is_null()) schema["default"] = *p.default_value;
  param["schema"] = schema;
  if (!p.description.empty()) param["description"] = p.description;
  if (!p.example.is_null()) {
    param["example"] = p.example;
  } else if (p.default_value && !p.default_value->is_null()) {
    param["example"] = *p.default_value;
  } else if (!p.choices.empty()) {
    param["example"] = p.choices.front();
  }
  return param;
}

// The requestBody member of a route with a body; nothing without one.
std::optional<Json> request_body(const Route& route) {
  if (route.body == "json") {
    Json schema = route.body_schema.empty() ? route.request_schema : schema_ref(route.body_schema);
    if (schema.is_null()) schema = {{"type", "object"}};
    Json media = {{"schema", schema}};
    if (!route.request_example.is_null()) media["example"] = route.request_example;
    return Json{{"required", true}, {"content", {{"application/json", media}}}};
  }
  if (route.body == "raw") {
    Json media = {{"schema", {{"type", "string"}, {"format", "binary"}}}};
    if (!route.request_example.is_null()) media["example"] = route.request_example;
    return Json{{"required", true}, {"content", {{"application/octet-stream", media}}}};
  }
  return std::nullopt;
}

// The answers that follow from the route's flags rather than from its handler.
std::vector<Answer> generic_answers(const Route& route) {
  std::vector<Answer> out;
  if (route.admin) {
    out.push_back(refusal(401, "The administrator token is missing or wrong (checked before anything else)",
                          "Administrator token required"));
  }
  // Browsers mark the requests of other sites' pages (Sec-Fetch-Site, Origin); one is refused
  // before any work, whatever its method.
  out.push_back(refusal(403, "A browser request from a page of another site", "Cross-origin request refused"));
  if (!route.body.empty()) {
    out.push_back(refusal(413, "The body is larger than " + std::to_string(route.body_limit) + " bytes",
                          route.body_too_large_detail));
  }
  if (!route.params.empty() || route.body == "json") {
    Answer invalid{.status = 422,
                   .description = "The request failed validation: one entry per failure, nothing was done",
                   .schema = schema_ref("ValidationError")};
    const Json loc = !route.params.empty() ? Json::array({route.params.front().in_path ? "path" : "query",
                                                          route.params.front().name})
                                           : Json::array({"body"});
    invalid.example = {{"detail", Json::array({{{"loc", loc}, {"msg", "Field required"}, {"type", "missing"}}})}};
    out.push_back(std::move(invalid));
  }
  std::string busy;
  if (!route.one_at_a_time_detail.empty()) busy = route.one_at_a_time_detail;
  else if (route.lane) busy = route.lane->busy_detail();
  if (!busy.empty()) out.push_back(busy_answer(busy));
  return out;
}

Json answer_description(const Answer& answer) {
  Json described = {{"description", answer.description}};
  if (answer.headers.is_object() && !answer.headers.empty()) described["headers"] = answer.headers;
  if (!answer.schema.is_null()) {
    Json media = {{"schema", answer.schema}};
    if (!answer.example.is_null()) media["example"] = answer.example;
    described["content"] = {{answer.content_type, media}};
  }
  return described;
}

// One status, two meanings (a handler's own 503 and the busy lane): the descriptions are
// joined, a header that only one of them sends is no longer required, the bodies are of
// either schema.
void merge_answer(Json& into, const Json& other) {
  if (into["description"] != other["description"]) {
    into["description"] = into["description"].get<std::string>() + "; or: " + other["description"].get<std::string>();
  }
  Json headers = into.value("headers", Json::object());
  const Json other_headers = other.value("headers", Json::object());
  for (auto& [name, header] : headers.items()) {
    if (!other_headers.contains(name)) header["required"] = false;
  }
  for (const auto& [name, header] : other_headers.items()) {
    if (headers.contains(name)) continue;
    headers[name] = header;
    headers[name]["required"] = false;
  }
  if (!headers.empty()) into["headers"] = headers;
  if (!other.contains("content")) return;
  if (!into.contains("content")) {
    into["content"] = other["content"];
    return;
  }
  for (const auto& [type, media] : other["content"].items()) {
    if (!into["content"].contains(type)) {
      into["content"][type] = media;
    } else if (into["content"][type]["schema"] != media["schema"]) {
      Json& schema = into["content"][type]["schema"];
      schema = {{"anyOf", Json::array({schema, media["schema"]})}};
    }
  }
}

Json operation(const Route& route) {
  Json op = Json::object();
  op["tags"] = Json::array({tag_of(route.path)});
  op["summary"] = route.summary;
  if (!route.description.empty()) op["description"] = route.description;
  op["operationId"] = operation_id(route);
  Json parameters = Json::array();
  for (const auto& p : route.params) parameters.push_back(parameter_description(p));
  if (!parameters.empty()) op["parameters"] = parameters;
  if (auto body = request_body(route)) op["requestBody"] = std::move(*body);

  std::map<int, Json> by_status;
  auto add = [&](const Answer& answer) {
    Json described = answer_description(answer);
    auto [it, fresh] = by_status.emplace(answer.status, described);
    if (!fresh) merge_answer(it->second, described);
  };
  for (const auto& answer : route.answers) add(answer);
  if (route.answers.empty()) add(Answer{.status = 200, .description = "Successful Response"});
  for (const auto& answer : generic_answers(route)) add(answer);
  Json responses = Json::object();
  for (auto& [status, described] : by_status) responses[std::to_string(status)] = std::move(described);
  op["responses"] = responses;
  if (route.admin) op["security"] = Json::array({{{"AdminToken", Json::array()}}});
  return op;
}

Json validation_error_schema() {
  Json entry = {{"type", "object"},
                {"required", Json::array({"loc", "msg", "type"})},
                {"properties",
                 {{"loc",
                   {{"type", "array"},
                    {"description", "Where: \"query\", \"path\" or \"body\", then the parameter or member (and a "
                                    "list index)"},
                    {"items", {{"type", Json::array({"string", "integer"})}}}}},
                  {"msg", {{"type", "string"}}},
                  {"type", {{"type", "string"}, {"description", "A short machine-readable kind (\"missing\")"}}}}},
                {"additionalProperties", false}};
  return {{"type", "object"},
          {"required", Json::array({"detail"})},
          {"properties", {{"detail", {{"type", "array"}, {"minItems", 1}, {"items", entry}}}}},
          {"additionalProperties", false}};
}

// The refusals of the HTTP layer itself, answered to any request before a route is looked at.
Json transport_refusals() {
  Json out = Json::array();
  auto add = [&](int status, const char* detail, const char* description) {
    out.push_back({{"status", status}, {"detail", detail}, {"description", description}});
  };
  add(400, "Host not allowed", "The Host header names no address or name of this machine");
  add(400, "Malformed request", "Not HTTP/1.1, or a Transfer-Encoding other than chunked alone (the connection closes)");
  add(400, "Malformed request target", "The target is not a path with a query");
  add(408, "Request timed out", "The request was not complete in time");
  add(408, "Request body arrives too slowly", "A body below the floor rate once its grace time is over");
  add(413, "Request body is too large", "A body on a route that takes none, beyond 64 KiB");
  add(413, "Chunk extensions or trailers are too large", "A chunked body's extras beyond their limit");
  add(431, "Request header fields too large", "The header beyond its limit");
  add(503, "Too many open connections", "The server's connection limit");
  return out;
}

constexpr const char* DOCUMENT_DESCRIPTION =
    "Local FT8 station service. Answers are JSON (the ADIF export is text); a refusal is "
    "{\"detail\": \"text\"}, a request that fails validation 422 with one entry per failure. "
    "Every request must name this host in Host (400 \"Host not allowed\" otherwise); a header "
    "larger than the limit answers 431, a request that is not finished in time 408. Statuses: "
    "400 a value the document cannot state as a rule (outside a fixed table, not matching the "
    "path, content that cannot be used), 401 the administrator check, 403 a cross-site browser "
    "request, 404 no such path or record, 405 another method (with Allow), 413 a body beyond "
    "its limit, 422 validation, 503 the radio did not confirm a change or a resource is busy "
    "(busy answers carry Retry-After).";

}  // namespace

Json detail_schema() { return schema_ref("Detail"); }

Answer refusal(int status, const std::string& description, const std::string& detail) {
  return Answer{.status = status, .description = description, .schema = detail_schema(), .example = {{"detail", detail}}};
}

Answer busy_answer(const std::string& detail) {
  Answer answer = refusal(503, "Busy: what this request needs is in use; try again after Retry-After seconds", detail);
  answer.headers = {{"Retry-After",
                     {{"description", "Seconds to wait before trying again"},
                      {"required", true},
                      {"schema", {{"type", "integer"}, {"minimum", 1}}}}}};
  return answer;
}

Json Router::openapi() const {
  Json paths = Json::object();
  for (const auto& route : routes_) paths[route.path][to_lower_ascii(route.method)] = operation(route);
  Json feeds = Json::array();
  std::string feed_words;
  for (const auto& f : feeds_) {
    Json feed = {{"path", f.path}, {"summary", f.summary}};
    if (!f.description.empty()) feed["description"] = f.description;
    if (!f.message_schema.empty()) feed["message"] = schema_ref(f.message_schema);
    feeds.push_back(std::move(feed));
    feed_words += " WebSocket " + f.path + ": " + (f.description.empty() ? f.summary : f.description) +
                  (f.message_schema.empty() ? "" : " (each message: the schema " + f.message_schema + ")") + ".";
  }
  Json schemas = Json::object();
  schemas["Detail"] = {{"type", "object"},
                       {"description", "A refusal: the reason in words"},
                       {"required", Json::array({"detail"})},
                       {"properties", {{"detail", {{"type", "string"}}}}},
                       {"additionalProperties", false}};
  schemas["ValidationError"] = validation_error_schema();
  for (const auto& route : routes_) {
    if (route.body_schema.empty()) continue;
    schemas[route.body_schema] = route.request_schema.is_null() ? Json{{"type", "object"}} : route.request_schema;
  }
  for (const auto& [name, schema] : schemas_) schemas[name] = schema;

  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Quillmere"}, {"version", VERSION}, {"description", DOCUMENT_DESCRIPTION + feed_words}};
  doc["jsonSchemaDialect"] = "https://json-schema.org/draft/2020-12/schema";
  doc["paths"] = paths;
  doc["components"] = {
      {"schemas", schemas},
      {"securitySchemes",
       {{"AdminToken",
         {{"type", "http"},
          {"scheme", "bearer"},
          {"description", "Authorization: Bearer followed by the configured FT8_ADMIN_TOKEN; with no token "
                          "configured every guarded request is refused"}}}}}};
  doc["x-websocket-feeds"] = feeds;
  doc["x-transport-refusals"] = transport_refusals();
  return doc;
}

}  // namespace quillmere::http
