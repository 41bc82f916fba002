#include "http/router.hpp"


#include <algorithm>
#include <atomic>
#include <future>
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

Response Response::busy(const std::string& message) {
  Response r = detail(503, message);
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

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

void Router::add_schema(const std::string& name, Json schema) { schemas_[name] = std::move(schema); }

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

const Feed* Router::feed(const std::string& path) const {
  for (const auto& f : feeds_) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

const Route* Router::prepare(Request& request, std::optional<Response>& refusal) const {
  const Route* route = match(request.method, request.path, &request.path_params);
  if (!route) {
    refusal = has_path(request.path) ? Response::detail(405, "Method Not Allowed") : Response::detail(404, "Not Found");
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

std::string operation_id(const Route& route) {
  std::string id = to_lower_ascii(route.method);
  for (char c : route.path) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

Json parameter_description(const Param& p) {
  Json param = Json::object();
  param["name"] = p.name;
  param["in"] = p.in_path ? "path" : "query";
  param["required"] = !p.default_value.has_value();
  Json schema = Json::object();
  schema["type"] = type_name(p.type);
  if (p.default_value) schema["default"] = *p.default_value;
  if (p.minimum) schema["minimum"] = *p.minimum;
  if (p.maximum) schema["maximum"] = *p.maximum;
  if (p.real_minimum) schema["minimum"] = *p.real_minimum;
  if (p.real_maximum) schema["maximum"] = *p.real_maximum;
  if (!p.choices.empty()) schema["enum"] = p.choices;
  if (!p.format.empty()) schema["format"] = p.format;
  param["schema"] = schema;
  if (!p.description.empty()) param["description"] = p.description;
  return param;
}

// The requestBody member of a route with a body; nothing without one.
std::optional<Json> request_body(const Route& route) {
  if (route.body == "json") {
    Json schema = Json::object();
    if (route.body_schema.empty()) {
      schema["type"] = "object";
    } else {
      schema["$ref"] = "#/components/schemas/" + route.body_schema;
    }
    Json media = {{"schema", schema}};
    if (!route.request_example.is_null()) media["example"] = route.request_example;
    return Json{{"required", true}, {"content", {{"application/json", media}}}};
  }
  if (route.body == "raw") {
    return Json{{"required", true},
                {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}}};
  }
  return std::nullopt;
}

Json operation(const Route& route) {
  Json op = Json::object();
  op["summary"] = route.summary;
  op["operationId"] = operation_id(route);
  Json parameters = Json::array();
  for (const auto& p : route.params) parameters.push_back(parameter_description(p));
  if (!parameters.empty()) op["parameters"] = parameters;
  if (auto body = request_body(route)) op["requestBody"] = std::move(*body);
  Json responses = Json::object();
  for (const auto& answer : route.answers) {
    Json described = {{"description", answer.description}};
    if (!answer.schema.is_null()) {
      Json media = {{"schema", answer.schema}};
      if (!answer.example.is_null()) media["example"] = answer.example;
      described["content"] = {{answer.content_type, media}};
    }
    responses[std::to_string(answer.status)] = std::move(described);
  }
  if (responses.empty()) responses["200"] = {{"description", "Successful Response"}};
  if (!route.params.empty() || route.body == "json") responses["422"] = {{"description", "Validation Error"}};
  if (route.admin) {
    responses["401"] = {{"description", "Administrator token required"}};
    op["security"] = Json::array({{{"AdminToken", Json::array()}}});
  }
  op["responses"] = responses;
  return op;
}

}  // namespace

Json Router::openapi() const {
  Json paths = Json::object();
  for (const auto& route : routes_) paths[route.path][to_lower_ascii(route.method)] = operation(route);
  Json feeds = Json::array();
  for (const auto& f : feeds_) {
    Json feed = {{"path", f.path}, {"summary", f.summary}};
    if (!f.message_schema.empty()) feed["message"] = schema_ref(f.message_schema);
    feeds.push_back(std::move(feed));
  }
  Json schemas = Json::object();
  for (const auto& route : routes_) {
    if (route.body_schema.empty()) continue;
    schemas[route.body_schema] = route.request_schema.is_null() ? Json{{"type", "object"}} : route.request_schema;
  }
  for (const auto& [name, schema] : schemas_) schemas[name] = schema;

  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Quillmere"}, {"version", VERSION}};
  doc["paths"] = paths;
  doc["components"] = {{"schemas", schemas},
                       {"securitySchemes", {{"AdminToken", {{"type", "http"}, {"scheme", "bearer"}}}}}};
  doc["x-websocket-feeds"] = feeds;
  return doc;
}

}  // namespace quillmere::http
