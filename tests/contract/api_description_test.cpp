// The API description as a client sees it, from the running server: valid OpenAPI 3.1 (an
// outside validator, npm's @seriousme/openapi-schema-validator), every schema valid JSON
// Schema 2020-12 and every example an instance of its schema (Debian's python3-jsonschema),
// the same routes as the route table both ways, 405 with Allow for every other method, and
// request schemas that accept what the request validation accepts and refuse what it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "process.hpp"
#include "text.hpp"
#include "version.hpp"
#include "service/service_core.hpp"
#include "support/answer_contract.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using test_support::ServerProcess;
using test_support::TempDir;

const std::string TOKEN = "contract-admin-token-0123456789";
const std::filesystem::path HERE = std::filesystem::path(__FILE__).parent_path();

class ApiDescription : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ServerProcess({{"FT8_ADMIN_TOKEN", TOKEN}});
    document = server->get("/api/v1/openapi.json").json();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static std::map<std::string, std::string> admin_json() {
    return {{"Authorization", "Bearer " + TOKEN}, {"Content-Type", "application/json"}};
  }

  static ServerProcess* server;
  static Json document;
};

ServerProcess* ApiDescription::server = nullptr;
Json ApiDescription::document;

TEST_F(ApiDescription, IsValidOpenApi31ByAnOutsideValidator) {
  // npm ci installs the validator pinned by package-lock.json into tests/contract/node_modules.
  const auto npm = which("npm");
  ASSERT_TRUE(npm) << "npm is required (scripts/install-deps.sh)";
  const ProcessResult install =
      run_captured({{npm->string(), "ci", "--no-audit", "--no-fund", "--loglevel=error"}, HERE, std::nullopt}, 300);
  ASSERT_EQ(install.exit_code, 0) << install.err;

  TempDir dir;
  const auto file = dir / "openapi.json";
  std::ofstream(file) << document.dump(2);
  const ProcessResult checked = run_captured(
      {{which("node")->string(), (HERE / "node_modules/.bin/validate-api").string(), file.string()}, HERE, std::nullopt},
      60);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("\"valid\": true"), std::string::npos) << checked.out;

  // The validator sees a broken document too: a parameter in no place a parameter can be.
  Json broken = document;
  broken["paths"]["/api/v1/decodes"]["get"]["parameters"][0]["in"] = "body";
  std::ofstream(file) << broken.dump(2);
  const ProcessResult refused = run_captured(
      {{which("node")->string(), (HERE / "node_modules/.bin/validate-api").string(), file.string()}, HERE, std::nullopt},
      60);
  EXPECT_NE(refused.exit_code, 0) << refused.out;
}

TEST_F(ApiDescription, NamesTheServiceVersionAndTheAdministratorScheme) {
  EXPECT_EQ(document["openapi"], "3.1.0");
  EXPECT_EQ(document["info"]["title"], "Quillmere");
  EXPECT_EQ(document["info"]["version"], VERSION);
  EXPECT_EQ(document["components"]["securitySchemes"]["AdminToken"]["scheme"], "bearer");
  for (const auto& [path, item] : document["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      // The guarded routes of the route table, and no others, name the scheme and 401.
      const bool guarded = op.contains("security");
      EXPECT_EQ(guarded, op["responses"].contains("401"));
      if (guarded) {
        EXPECT_EQ(op["security"], Json::parse(R"([{"AdminToken": []}])"));
      }
    }
  }
  const std::set<std::string> guarded_paths = {"put /api/v1/profiles/{profile_id}", "post /api/v1/tx/stop",
                                               "post /api/v1/tx/preflight", "put /api/v1/watchlist"};
  for (const auto& name : guarded_paths) {
    const auto space = name.find(' ');
    EXPECT_TRUE(document["paths"][name.substr(space + 1)][name.substr(0, space)].contains("security")) << name;
  }
}

TEST_F(ApiDescription, DescribesEveryRegisteredRouteAndNoOther) {
  Settings settings;
  TempDir dir;
  settings.data_dir = dir.path();
  const ServiceCore core(settings);
  std::set<std::pair<std::string, std::string>> registered;
  for (const auto& route : core.router().routes()) registered.emplace(route.method, route.path);
  std::set<std::pair<std::string, std::string>> described;
  for (const auto& [path, item] : document["paths"].items()) {
    for (const auto& [method, op] : item.items()) described.emplace(to_upper_ascii(method), path);
  }
  EXPECT_EQ(described, registered);
  // The route table, the live feed included, lists the same.
  std::set<std::pair<std::string, std::string>> table(route_table().begin(), route_table().end());
  for (const auto& feed : document["x-websocket-feeds"]) described.emplace("WS", feed["path"].get<std::string>());
  EXPECT_EQ(described, table);
}

TEST_F(ApiDescription, EverySchemaIsJsonSchemaAndEveryExampleMatchesIt) {
  size_t examples = 0;
  auto check = [&](const Json& schema, const Json& example, const std::string& where) {
    const std::string problem = test_support::schema_problem(document, schema, example);
    EXPECT_EQ(problem, "") << where;
    ++examples;
  };
  for (const auto& [name, schema] : document["components"]["schemas"].items()) {
    // Any value will do: the checker first judges the schema itself against 2020-12.
    const std::string problem = test_support::schema_problem(document, schema, nullptr);
    EXPECT_EQ(problem.find("SchemaError"), std::string::npos) << name << ": " << problem;
  }
  for (const auto& [path, item] : document["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      const std::string where = method + " " + path;
      ASSERT_TRUE(op["responses"].contains("200")) << where;
      EXPECT_TRUE(op["responses"]["200"]["content"].begin()->contains("example")) << where << ": an example answer";
      for (const auto& [status, answer] : op["responses"].items()) {
        const Json content = answer.value("content", Json::object());
        for (const auto& [type, media] : content.items()) {
          ASSERT_TRUE(media.contains("schema")) << where << " " << status;
          if (media.contains("example")) check(media["schema"], media["example"], where + " " + status + " example");
        }
      }
      const Json parameters = op.value("parameters", Json::array());
      for (const auto& param : parameters) {
        EXPECT_TRUE(param.contains("example")) << where << " " << param["name"];
        if (param.contains("example")) check(param["schema"], param["example"], where + " " + param["name"].dump());
      }
      if (op.contains("requestBody")) {
        const Json& media = *op["requestBody"]["content"].begin();
        ASSERT_TRUE(media.contains("example")) << where << ": an example request";
        if (op["requestBody"]["content"].contains("application/json")) check(media["schema"], media["example"], where);
      }
    }
  }
  EXPECT_GT(examples, document["paths"].size()) << "at least one example a path";
}

// Every method a path does not document answers 405 with the methods it does.
TEST_F(ApiDescription, AnotherMethodAnswers405WithTheMethodsOfThePath) {
  struct Case {
    std::string method;
    std::string path;
    std::string allow;
  } pinned[] = {
      {"DELETE", "/api/v1/status", "GET, HEAD"},
      {"GET", "/api/v1/tx/stop", "POST"},
      {"POST", "/api/v1/watchlist", "GET, HEAD, PUT"},
      {"PATCH", "/api/v1/profiles/ic705-demo", "PUT"},
      {"HEAD", "/api/v1/radio/mode", "POST"},
  };
  for (const auto& c : pinned) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto answer = test_support::http_request(server->port(), c.method, c.path);
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(answer.headers["allow"], c.allow);
  }
  for (const auto& [path, item] : document["paths"].items()) {
    std::string concrete = path;
    if (auto open = concrete.find('{'); open != std::string::npos) {
      concrete.replace(open, concrete.find('}') - open + 1, "x");
    }
    std::set<std::string> documented;
    for (const auto& [method, op] : item.items()) documented.insert(to_upper_ascii(method));
    if (documented.count("GET")) documented.insert("HEAD");
    std::string allow;
    for (const auto& m : documented) allow += (allow.empty() ? "" : ", ") + m;
    for (const std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"}) {
      if (documented.count(method)) continue;
      SCOPED_TRACE(method + " " + concrete);
      auto answer = test_support::http_request(server->port(), method, concrete);
      EXPECT_EQ(answer.status, 405);
      EXPECT_EQ(answer.headers["allow"], allow);
    }
  }
  const auto unknown = server->get("/api/v1/nowhere");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.headers.count("allow"), 0u);
}

// The request schemas and the server agree: a body the schema accepts passes the request
// validation (no 422), a body it refuses is answered 422.
TEST_F(ApiDescription, RequestSchemasAcceptWhatTheValidationAccepts) {
  const Json setup = Json::parse(R"({"model_id": 3085, "manufacturer": "Icom", "model_name": "IC-705",
                                     "rig_port": "/dev/ttyUSB0"})");
  auto with = [](Json base, const std::string& member, Json value) {
    base[member] = std::move(value);
    return base;
  };
  struct Case {
    std::string target;  // PUT for a profile or the watch list, POST otherwise
    Json body;
    const char* why;
  } cases[] = {
      {"/api/v1/radio/setup/probe", setup, "the required members only"},
      {"/api/v1/radio/setup/probe", with(setup, "unknown", 1), "a member the record does not define"},
      {"/api/v1/radio/setup/probe", with(setup, "model_id", 0), "a model number below 1"},
      {"/api/v1/radio/setup/probe", with(setup, "model_id", 1000000), "a model number above 999999"},
      {"/api/v1/radio/setup/probe", with(setup, "manufacturer", " \t "), "a blank name"},
      {"/api/v1/radio/setup/probe", with(setup, "manufacturer", std::string(81, 'a')), "a name too long"},
      {"/api/v1/radio/setup/probe", with(setup, "baud", " AUTO "), "a speed in another case, blanks around"},
      {"/api/v1/radio/setup/probe", with(setup, "baud", "300"), "a speed outside the table"},
      {"/api/v1/radio/setup/probe", with(setup, "baud", 38400), "a speed as a number"},
      {"/api/v1/radio/setup/probe", with(setup, "ptt_type", "rts"), "a PTT method in lower case"},
      {"/api/v1/radio/setup/probe", with(setup, "ptt_type", "VOX"), "a PTT method outside the table"},
      {"/api/v1/radio/setup/probe", with(setup, "civ_address", "0xa4"), "a hexadecimal CI-V address"},
      {"/api/v1/radio/setup/probe", with(setup, "civ_address", "094"), "a decimal CI-V address"},
      {"/api/v1/radio/setup/probe", with(setup, "civ_address", "  "), "a blank CI-V address"},
      {"/api/v1/radio/setup/probe", with(setup, "civ_address", nullptr), "no CI-V address"},
      {"/api/v1/radio/setup/probe", with(setup, "civ_address", "256"), "a CI-V address above 255"},
      {"/api/v1/radio/setup/probe", with(setup, "civ_address", "0x1A4"), "three hexadecimal digits"},
      {"/api/v1/radio/setup/probe", with(setup, "audio_device", "hw:CARD=Device_1,DEV=0"), "a card selector"},
      {"/api/v1/radio/setup/probe", with(setup, "audio_device", "sd:12"), "a PortAudio index"},
      {"/api/v1/radio/setup/probe", with(setup, "audio_device", "Default"), "default in another case"},
      {"/api/v1/radio/setup/probe", with(setup, "audio_device", "plughw:1,0"), "a card by number"},
      {"/api/v1/radio/setup/probe", with(setup, "connection_type", "Serial"), "a connection type in another case"},
      {"/api/v1/radio/setup/probe", with(setup, "rig_port", "com3"), "a COM port in lower case"},
      {"/api/v1/radio/setup/probe", with(setup, "rig_port", "\\\\.\\COM12"), "a COM port with the device prefix"},
      {"/api/v1/radio/setup/probe", with(setup, "rig_port", "/dev/tty/../sda"), "a path that leaves /dev"},
      {"/api/v1/radio/setup/probe", with(setup, "rig_port", "/dev/sda"), "a device that is no serial port"},
      {"/api/v1/radio/setup/probe", with(with(setup, "connection_type", "network"), "rig_port", "::1:4532"),
       "an IPv6 host without brackets"},
      {"/api/v1/radio/setup/probe", with(with(setup, "connection_type", "network"), "rig_port", "radio:070000"),
       "a port above 65535"},
      {"/api/v1/radio/setup/probe", with(with(setup, "connection_type", "network"), "rig_port", "127.0.0.1:00080"),
       "a port with leading zeros"},
      {"/api/v1/radio/setup/probe", with(with(setup, "connection_type", "network"), "rig_port", "[::1]:4532"),
       "a bracketed host"},
      {"/api/v1/radio/setup/probe", with(with(setup, "connection_type", "network"), "rig_port", "/dev/ttyUSB0"),
       "a device path for a network connection"},
      {"/api/v1/radio/setup/probe", Json::array({setup}), "a list instead of an object"},
      {"/api/v1/watchlist", Json::parse(R"({"entries": [" dl* ", "FN42", "K1ABC/P"]})"), "entries to normalise"},
      {"/api/v1/watchlist", Json::parse(R"({"entries": ["D*L"]})"), "a star inside an entry"},
      {"/api/v1/watchlist", Json::parse(R"({"entries": ["ABCDEFGHIJKLMNOPQ"]})"), "an entry of 17 characters"},
      {"/api/v1/watchlist", Json::parse(R"({"entries": [""]})"), "an empty entry"},
      {"/api/v1/watchlist", Json::parse(R"({})"), "no entries member"},
      {"/api/v1/watchlist", Json{{"entries", Json(std::vector<std::string>(201, "K1ABC"))}}, "201 entries"},
      {"/api/v1/profiles/p1", Json::parse(R"({"id": "p1", "name": "n", "station_call": "K1ABC",
                                               "operator_call": "K1ABC", "grid": "FN42"})"),
       "a profile of the required fields"},
      {"/api/v1/profiles/p1", Json::parse(R"({"id": "p1", "name": "n", "station_call": "K1ABC",
                                               "operator_call": "K1ABC", "grid": "FN42", "default_power_w": 100.5})"),
       "power above 100 W"},
      {"/api/v1/profiles/p1", Json::parse(R"({"id": "p1", "name": "n", "station_call": "K1ABC",
                                               "operator_call": "K1ABC", "grid": "FN42", "tqsl_location": null})"),
       "an optional text as null"},
      {"/api/v1/profiles/p1", Json::parse(R"({"id": "p1", "name": "n", "station_call": "K1ABC", "grid": "FN42"})"),
       "a required field left out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const bool put = c.target.rfind("/api/v1/radio", 0) != 0;
    const Json& request_body =
        document["paths"][c.target.rfind("/api/v1/profiles/", 0) == 0 ? "/api/v1/profiles/{profile_id}" : c.target]
                 [put ? "put" : "post"]["requestBody"]["content"]["application/json"]["schema"];
    const bool schema_accepts = test_support::schema_problem(document, request_body, c.body).empty();
    const auto answer = test_support::http_request(server->port(), put ? "PUT" : "POST", c.target, c.body.dump(),
                                                   admin_json());
    EXPECT_EQ(answer.status != 422, schema_accepts) << answer.status << " " << answer.body;
  }
}

// The same for query parameters whose rule the description states as a pattern or bounds.
TEST_F(ApiDescription, ParameterSchemasAcceptWhatTheValidationAccepts) {
  struct Case {
    std::string path;
    std::string name;
    std::string value;
    const char* why;
  } cases[] = {
      {"/api/v1/dxcc", "call", "EA8/DL1ABC", "a portable call"},
      {"/api/v1/dxcc", "call", " <k1abc>; ", "brackets, blanks and lower case"},
      {"/api/v1/dxcc", "call", "", "an empty call"},
      {"/api/v1/dxcc", "call", "<>", "brackets alone"},
      {"/api/v1/dxcc", "call", "\u3000", "white space alone (an ideographic space)"},
      {"/api/v1/dxcc", "call", "ABCDEFGHIJKLMNO", "15 characters"},
      {"/api/v1/dxcc", "call", "ABCDEFGHIJKLMNOP", "16 characters"},
      {"/api/v1/log/qsos", "limit", "500", "the largest page"},
      {"/api/v1/log/qsos", "limit", "0", "an empty page"},
      {"/api/v1/log/qsos", "offset", "9223372036854775807", "the largest offset"},
      {"/api/v1/log/qsos", "offset", "9223372036854775808", "beyond 64 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string& value = c.value;
    Json schema;
    for (const auto& p : document["paths"][c.path]["get"]["parameters"]) {
      if (p["name"] == c.name) schema = p["schema"];
    }
    ASSERT_FALSE(schema.is_null());
    const Json instance = schema["type"] == "integer" ? Json::parse(value) : Json(value);
    const bool schema_accepts = test_support::schema_problem(document, schema, instance).empty();
    std::string encoded;
    for (unsigned char ch : value) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      encoded += hex;
    }
    const auto answer = server->get(c.path + "?" + c.name + "=" + encoded);
    EXPECT_EQ(answer.status != 422, schema_accepts) << answer.status << " " << answer.body;
  }
}

// The answer check itself: an answer that breaks the description is caught, and the problem
// names where.
TEST_F(ApiDescription, TheAnswerCheckNamesWhereAnAnswerBreaksTheDescription) {
  Json status = server->get("/api/v1/status").json();
  auto broken = [&](auto change) {
    Json copy = status;
    change(copy);
    return copy.dump();
  };
  const std::map<std::string, std::string> json_type = {{"content-type", "application/json"}};
  struct Case {
    test_support::CheckedAnswer answer;
    std::string expected;  // a piece of the problem; empty: the answer matches
    const char* why;
  } cases[] = {
      {{"GET", "/api/v1/status", 200, json_type, status.dump()}, "", "the answer as served"},
      {{"GET", "/api/v1/status", 200, json_type, broken([](Json& j) { j["telemetry"]["swr"] = "high"; })},
       "at $.telemetry.swr", "a meter as text"},
      {{"GET", "/api/v1/status", 200, json_type, broken([](Json& j) { j.erase("mode"); })}, "'mode' is a required",
       "a member left out"},
      {{"GET", "/api/v1/status", 200, json_type, broken([](Json& j) { j["extra"] = 1; })}, "Additional properties",
       "a member the description does not know"},
      {{"GET", "/api/v1/status", 200, json_type, broken([](Json& j) { j["telemetry"]["timestamp"] = "noon"; })},
       "at $.telemetry.timestamp", "a time that is not RFC 3339"},
      {{"GET", "/api/v1/status", 200, {{"content-type", "text/plain"}}, status.dump()}, "is 'text/plain'",
       "another media type"},
      {{"GET", "/api/v1/status", 418, json_type, R"({"detail":"x"})"}, "does not list", "an undocumented status"},
      {{"GET", "/api/v1/status", 503, json_type, R"({"detail":"The radio is busy"})"}, "Retry-After is missing",
       "a busy answer without its header"},
      {{"DELETE", "/api/v1/status", 405, json_type, R"({"detail":"Method Not Allowed"})"}, "with Allow",
       "405 without Allow"},
      {{"GET", "/api/v1/nowhere", 404, json_type, R"({"detail":"Not Found"})"}, "", "an unknown path"},
      {{"GET", "/api/v1/status", 400, json_type, R"({"detail":"Host not allowed"})"}, "",
       "a refusal of the HTTP layer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string problem = test_support::contract_problem(document, c.answer);
    if (c.expected.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
    }
  }
}

}  // namespace
}  // namespace quillmere
