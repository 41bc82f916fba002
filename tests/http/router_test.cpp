#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/static_files.hpp"
#include "http/validation.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::http {
namespace {

Request make(const std::string& method, const std::string& path,
             std::vector<std::pair<std::string, std::string>> query = {},
             std::map<std::string, std::string> headers = {}, std::string body = "") {
  Request r;
  r.method = method;
  r.path = path;
  r.query = std::move(query);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router("s3cret-token") {
    router.add({.method = "POST",
                .path = "/api/v1/radio/frequency",
                .params = {{.name = "band", .type = ParamType::String},
                           {.name = "use_data", .type = ParamType::Boolean, .default_value = Json(true)},
                           {.name = "limit", .type = ParamType::Integer, .default_value = Json(50)},
                           {.name = "power", .type = ParamType::Real, .default_value = Json(10.0)}},
                .handler = [](const Request& r) { return Response::json(r.args); }});
    router.add({.method = "POST",
                .path = "/api/v1/tx/stop",
                .admin = true,
                .params = {{.name = "count", .type = ParamType::Integer, .default_value = Json(1)}},
                .handler = [](const Request&) { return Response::json({{"stopped", true}}); }});
    router.add({.method = "PUT",
                .path = "/api/v1/profiles/{profile_id}",
                .params = {{.name = "profile_id", .in_path = true}},
                .handler = [](const Request& r) { return Response::json(r.args); }});
    router.add({.method = "GET", .path = "/boom", .handler = [](const Request&) -> Response {
                  throw std::runtime_error("secret internal detail");
                }});
    router.add({.method = "GET", .path = "/refuse", .handler = [](const Request&) -> Response {
                  throw HttpError(503, "Icom IC-705 did not confirm the mode change");
                }});
  }
  Router router;
};

TEST_F(RouterTest, ParametersAreTypedWithDefaults) {
  Response r = router.dispatch(make("POST", "/api/v1/radio/frequency", {{"band", " 40M "}, {"use_data", "0"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"band":" 40M ","use_data":false,"limit":50,"power":10.0})");
  r = router.dispatch(make("PUT", "/api/v1/profiles/ic705-demo"));
  EXPECT_EQ(r.body, R"({"profile_id":"ic705-demo"})");
}

TEST_F(RouterTest, PathsMatchWholeSegments) {
  struct Case {
    const char* method;
    const char* path;
    const char* route;  // nullptr: no route
    const char* profile_id;
    const char* why;
  } cases[] = {
      {"PUT", "/api/v1/profiles/ic705-demo", "/api/v1/profiles/{profile_id}", "ic705-demo", "a parameter"},
      {"PUT", "/api/v1/profiles/", nullptr, nullptr, "an empty parameter"},
      {"PUT", "/api/v1/profiles", nullptr, nullptr, "a segment fewer"},
      {"PUT", "/api/v1/profiles/a/b", nullptr, nullptr, "a segment more"},
      {"POST", "/api/v1/tx/stop", "/api/v1/tx/stop", nullptr, "a fixed path"},
      {"POST", "/api/v1/tx/stop/", nullptr, nullptr, "a trailing slash"},
      {"POST", "/api/v1/tx/sto", nullptr, nullptr, "a prefix of the last segment"},
      {"POST", "/api/v1/tx/stopped", nullptr, nullptr, "the last segment longer"},
      {"POST", "/api/v1//stop", nullptr, nullptr, "an empty segment"},
      {"POST", "api/v1/tx/stop", nullptr, nullptr, "no leading slash"},
      {"GET", "/api/v1/tx/stop", nullptr, nullptr, "another method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.path);
    std::map<std::string, std::string> params;
    const Route* route = router.match(c.method, c.path, &params);
    ASSERT_EQ(route != nullptr, c.route != nullptr);
    if (!route) continue;
    EXPECT_EQ(route->path, c.route);
    if (c.profile_id) EXPECT_EQ(params, (std::map<std::string, std::string>{{"profile_id", c.profile_id}}));
    else EXPECT_TRUE(params.empty());
  }
}

TEST_F(RouterTest, EveryValidationFailureIsListed) {
  Response r = router.dispatch(
      make("POST", "/api/v1/radio/frequency", {{"use_data", "maybe"}, {"limit", "ten"}, {"power", "1e999x"}}));
  EXPECT_EQ(r.status, 422);
  Json detail = Json::parse(r.body)["detail"];
  ASSERT_EQ(detail.size(), 4u);
  EXPECT_EQ(detail[0]["loc"], Json::array({"query", "band"}));
  EXPECT_EQ(detail[0]["type"], "missing");
  EXPECT_EQ(detail[1]["loc"], Json::array({"query", "use_data"}));
  EXPECT_EQ(detail[2]["loc"], Json::array({"query", "limit"}));
  EXPECT_EQ(detail[3]["loc"], Json::array({"query", "power"}));
}

TEST_F(RouterTest, AdministratorCheckComesFirstAndIsExact) {
  struct Case {
    std::optional<std::string> header;
    int status;
    const char* why;
  } cases[] = {
      {"Bearer s3cret-token", 200, "exact value"},
      {std::nullopt, 401, "no header"},
      {"bearer s3cret-token", 401, "scheme in lower case"},
      {"Bearer  s3cret-token", 401, "two blanks"},
      {"Bearer s3cret-token ", 401, "trailing text"},
      {"Bearer s3cret-toke", 401, "prefix of the token"},
      {"Bearer s3cret-tokenX", 401, "token followed by more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::map<std::string, std::string> headers;
    if (c.header) headers["authorization"] = *c.header;
    // A malformed parameter too: the administrator check must answer first.
    Response r = router.dispatch(make("POST", "/api/v1/tx/stop", {{"count", c.status == 200 ? "2" : "x"}}, headers));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"detail":"Administrator token required"})");
    }
  }
}

TEST(RouterNoToken, EmptyTokenRefusesEveryGuardedRequest) {
  Router router("");
  router.add({.method = "POST", .path = "/x", .admin = true, .handler = [](const Request&) { return Response::json({}); }});
  EXPECT_EQ(router.dispatch(make("POST", "/x", {}, {{"authorization", "Bearer "}})).status, 401);
  EXPECT_EQ(router.dispatch(make("POST", "/x", {}, {{"authorization", "Bearer"}})).status, 401);
}

TEST_F(RouterTest, RefusalsUnknownPathsAndUnexpectedFailures) {
  EXPECT_EQ(router.dispatch(make("GET", "/refuse")).body, R"({"detail":"Icom IC-705 did not confirm the mode change"})");
  EXPECT_EQ(router.dispatch(make("GET", "/refuse")).status, 503);
  Response boom = router.dispatch(make("GET", "/boom"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body.find("secret"), std::string::npos) << "internal texts do not leak";
  EXPECT_EQ(router.dispatch(make("GET", "/api/v1/nothing")).status, 404);
  EXPECT_EQ(router.dispatch(make("GET", "/api/v1/tx/stop")).status, 405);
}

TEST_F(RouterTest, DescriptionListsRoutesInOrder) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"PUT", "/api/v1/profiles/{profile_id}"}, {"POST", "/api/v1/tx/stop"}, {"GET", "/refuse"},
      {"POST", "/api/v1/radio/frequency"},      {"GET", "/boom"}};
  // The table and the registrations must agree: nothing is moved silently.
  auto missing_one = table;
  missing_one.pop_back();
  EXPECT_THROW(router.order_by(missing_one), std::logic_error) << "a registered route the table does not list";
  auto extra = table;
  extra.emplace_back("GET", "/api/v1/never-registered");
  EXPECT_THROW(router.order_by(extra), std::logic_error) << "a listed route that was never registered";
  router.order_by(table);
  ASSERT_EQ(router.routes().size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(router.routes()[i].path, table[i].second);
  Json doc = router.openapi();
  EXPECT_EQ(doc["info"]["title"], "Quillmere");
  EXPECT_EQ(doc["info"]["version"], "0.6.1a1");
  auto params = doc["paths"]["/api/v1/radio/frequency"]["post"]["parameters"];
  EXPECT_EQ(params[0]["name"], "band");
  EXPECT_EQ(params[0]["required"], true);
  EXPECT_EQ(params[1]["schema"]["type"], "boolean");
  EXPECT_EQ(params[1]["schema"]["default"], true);
  EXPECT_TRUE(doc["paths"]["/api/v1/tx/stop"]["post"].contains("security"));
}

TEST(BodyReader, CollectsEveryFailure) {
  Request r = make("POST", "/x", {}, {{"content-type", "application/json; charset=utf-8"}},
                   R"({"model_id": "3085", "manufacturer": "", "baud": 38400, "extra": 1, "civ": null,
                      "power": 200, "bands": ["20m", 3]})");
  BodyReader body(r);
  EXPECT_EQ(body.integer("model_id", std::nullopt, 1, 999999), std::nullopt);
  EXPECT_EQ(body.string("manufacturer", std::nullopt, 1, 80), std::nullopt);
  EXPECT_EQ(body.string("model_name", std::nullopt, 1, 120), std::nullopt);
  EXPECT_EQ(body.string("baud", std::string("auto")), std::nullopt);
  EXPECT_EQ(body.nullable_string("civ", 12), std::nullopt);
  EXPECT_EQ(body.real("power", 10.0, 0.1, 100.0), std::nullopt);
  EXPECT_EQ(body.string_list("bands", std::nullopt), std::nullopt);
  EXPECT_EQ(body.string("connection_type", std::string("serial")), "serial");
  std::vector<std::string> types;
  for (const auto& f : body.failures()) types.push_back(f.type);
  EXPECT_EQ(types, (std::vector<std::string>{"int_type", "string_too_short", "missing", "string_type",
                                             "less_than_equal", "string_type"}));
  EXPECT_THROW(body.finish(), ValidationError);
}

TEST(BodyReader, RefusesBodiesThatAreNotJsonObjects) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string type;
  } cases[] = {
      {"text/plain", "{}", "content_type"},
      {"application/json", "{not json", "json_invalid"},
      {"application/json", "[1, 2]", "model_attributes_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    BodyReader body(make("POST", "/x", {}, {{"content-type", c.content_type}}, c.body));
    ASSERT_EQ(body.failures().size(), 1u);
    EXPECT_EQ(body.failures()[0].type, c.type);
    EXPECT_EQ(body.failures()[0].loc, Json::array({"body"}));
  }
}

TEST(StaticFiles, ServesBelowTheRootOnly) {
  quillmere::test_support::TempDir dir;
  const auto root = dir.path() / "static";
  quillmere::test_support::write_file(root / "index.html", "<h1>Quillmere</h1>");
  quillmere::test_support::write_file(root / "js" / "app.js", "export {}");
  quillmere::test_support::write_file(dir.path() / "secret.txt", "token");
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "link.txt");
  // An index page that is a link out of the directory, and one that stays inside it.
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "sub" / "index.html");
  std::filesystem::create_directories(root / "same");
  std::filesystem::create_symlink(root / "index.html", root / "same" / "index.html");

  EXPECT_EQ(serve_static(root, "/").body, "<h1>Quillmere</h1>");
  EXPECT_EQ(serve_static(root, "/js/app.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_static(root, "/js/").status, 404) << "a directory without an index page";
  EXPECT_EQ(serve_static(root, "/same/").body, "<h1>Quillmere</h1>") << "a link that stays inside";
  for (const char* path : {"/../secret.txt", "/js/../../secret.txt", "/link.txt", "/missing.html", "/js/..%2f", "/sub/",
                           "/sub", "/sub/index.html"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(serve_static(root, path).status, 404);
  }
  EXPECT_EQ(serve_static(std::nullopt, "/").status, 404) << "no static directory";
}

}  // namespace
}  // namespace quillmere::http
