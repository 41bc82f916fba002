#include "http/router.hpp"


#include <algorithm>
#include <sstream>

#include "http/validation.hpp"
#include "text.hpp"
#include "version.hpp"

namespace quillmere::http {
namespace {

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '/') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

bool path_matches(const std::string& pattern, const std::string& path, std::map<std::string, std::string>* params) {
  const auto want = split_path(pattern);
  const auto have = split_path(path);
  if (want.size() != have.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (have[i].empty()) return false;
      found[w.substr(1, w.size() - 2)] = have[i];
    } else if (w != have[i]) {
      return false;
    }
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

void Router::order_by(const std::vector<std::pair<std::string, std::string>>& order) {
  auto rank = [&](const Route& r) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i].first == r.method && order[i].second == r.path) return i;
    }
    return order.size();
  };
  std::stable_sort(routes_.begin(), routes_.end(), [&](const Route& a, const Route& b) { return rank(a) < rank(b); });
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

Response Router::dispatch(Request request) const {
  const Route* route = match(request.method, request.path, &request.path_params);
  if (!route) {
    if (has_path(request.path)) return Response::detail(405, "Method Not Allowed");
    return Response::detail(404, "Not Found");
  }
  if (route->admin && !admin_authorized(request.header("authorization"), admin_token_)) {
    return Response::detail(401, "Administrator token required");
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
  if (!failures.empty()) return Response::json(validation_body(failures), 422);
  try {
    return route->handler(request);
  } catch (const HttpError& e) {
    return Response::detail(e.status(), e.what());
  } catch (const ValidationError& e) {
    return Response::json(validation_body(e.failures()), 422);
  } catch (const std::exception&) {
    return Response::detail(500, "Internal Server Error");
  } catch (...) {
    return Response::detail(500, "Internal Server Error");
  }
}

Json Router::openapi() const {
  Json paths = Json::object();
  for (const auto& route : routes_) {
    Json op = Json::object();
    op["summary"] = route.summary;
    std::string operation_id = to_lower_ascii(route.method);
    for (char c : route.path) operation_id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    op["operationId"] = operation_id;
    Json parameters = Json::array();
    for (const auto& p : route.params) {
      Json param = Json::object();
      param["name"] = p.name;
      param["in"] = p.in_path ? "path" : "query";
      param["required"] = !p.default_value.has_value();
      Json schema = Json::object();
      schema["type"] = type_name(p.type);
      if (p.default_value) schema["default"] = *p.default_value;
      param["schema"] = schema;
      if (!p.description.empty()) param["description"] = p.description;
      parameters.push_back(param);
    }
    if (!parameters.empty()) op["parameters"] = parameters;
    if (route.body == "json") {
      Json schema = Json::object();
      if (route.body_schema.empty()) {
        schema["type"] = "object";
      } else {
        schema["$ref"] = "#/components/schemas/" + route.body_schema;
      }
      op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", schema}}}}}};
    } else if (route.body == "raw") {
      op["requestBody"] = {
          {"required", true},
          {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}}};
    }
    Json responses = Json::object();
    responses["200"] = {{"description", "Successful Response"}};
    if (!route.params.empty() || route.body == "json") responses["422"] = {{"description", "Validation Error"}};
    if (route.admin) {
      responses["401"] = {{"description", "Administrator token required"}};
      op["security"] = Json::array({{{"AdminToken", Json::array()}}});
    }
    op["responses"] = responses;
    paths[route.path][to_lower_ascii(route.method)] = op;
  }
  Json feeds = Json::array();
  for (const auto& f : feeds_) feeds.push_back({{"path", f.path}, {"summary", f.summary}});

  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Quillmere"}, {"version", VERSION}};
  doc["paths"] = paths;
  Json schemas = Json::object();
  for (const auto& route : routes_) {
    if (!route.body_schema.empty()) schemas[route.body_schema] = {{"type", "object"}};
  }
  doc["components"] = {{"schemas", schemas},
                       {"securitySchemes", {{"AdminToken", {{"type", "http"}, {"scheme", "bearer"}}}}}};
  doc["x-websocket-feeds"] = feeds;
  return doc;
}

}  // namespace quillmere::http
