// GET /api/v1/dxcc answered in-process through the route table, over the country file
// fixture of tests/dxcc (and without any file).
#include "dxcc/dxcc_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dxcc/country_data.hpp"
#include "http/router.hpp"
#include "support/checked_dispatch.hpp"

namespace quillmere {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

const std::filesystem::path FIXTURE = std::filesystem::path(QUILLMERE_SOURCE_ROOT) / "tests" / "dxcc" / "fixtures" / "edge_cases.csv";

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

class DxccRoute {
 public:
  explicit DxccRoute(const std::filesystem::path& file) : country(file) {
    country.load();
    register_dxcc_routes(router, country);
  }
  http::Response lookup(Query query) const {
    return test_support::checked_dispatch(router, http::Request{.method = "GET", .path = "/api/v1/dxcc", .query = std::move(query)});
  }

  CountryData country;
  http::Router router{""};
};

TEST(DxccRoute, AnswersWhereTheCallBelongs) {
  DxccRoute route(FIXTURE);
  struct Case {
    const char* call;
    Json expected;
    const char* why;
  } cases[] = {
      {"W1AW",
       {{"call", "W1AW"}, {"entity", "United States"}, {"dxcc", 291}, {"prefix", "K"}, {"continent", "NA"},
        {"cq_zone", 5}, {"itu_zone", 8}, {"latitude", 38.0}, {"longitude", -92.0}, {"transmit_locked", true}},
       "a home call"},
      {" <ea8/dl1abc> ",
       {{"call", "EA8/DL1ABC"}, {"entity", "Canary Islands"}, {"dxcc", 29}, {"prefix", "EA8"}, {"continent", "AF"},
        {"cq_zone", 33}, {"itu_zone", 36}, {"latitude", 28.0}, {"longitude", -16.0}, {"transmit_locked", true}},
       "normalised as the decoder writes calls: blanks, brackets and case"},
      {"TA1ABC",
       {{"call", "TA1ABC"}, {"entity", "Asiatic Turkey"}, {"dxcc", 390}, {"prefix", "TA"}, {"continent", "EU"},
        {"cq_zone", 20}, {"itu_zone", 39}, {"latitude", 41.0}, {"longitude", 29.0}, {"transmit_locked", true}},
       "a part: the entity it counts under, the part's own place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const http::Response response = route.lookup({{"call", c.call}});
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(Json::parse(response.body), c.expected);
    EXPECT_EQ(member_names(Json::parse(response.body)), member_names(c.expected)) << "member order";
  }
}

TEST(DxccRoute, Refusals) {
  DxccRoute route(FIXTURE);
  DxccRoute without_file(FIXTURE.parent_path() / "no-such-file.csv");
  struct Case {
    const DxccRoute& route;
    Query query;
    int status;
    Json detail;
    const char* why;
  } cases[] = {
      {route, {{"call", "<...>"}}, 404, "No DXCC entity for this call", "a hashed call"},
      {route, {{"call", "W1AW/MM"}}, 404, "No DXCC entity for this call", "maritime mobile"},
      {route, {{"call", "ZZ1AB"}}, 404, "No DXCC entity for this call", "no prefix of the file"},
      {route, {{"call", " <> "}}, 422,
       Json::array({{{"loc", {"query", "call"}}, {"msg", "String should have at least 1 character"}, {"type", "string_too_short"}}}),
       "nothing left of the call"},
      {route, {{"call", "ABCDEFGHIJKLMN1P"}}, 422,
       Json::array({{{"loc", {"query", "call"}}, {"msg", "String should have at most 15 characters"}, {"type", "string_too_long"}}}),
       "16 characters"},
      {route, {}, 422, Json::array({{{"loc", {"query", "call"}}, {"msg", "Field required"}, {"type", "missing"}}}), "no call"},
      {without_file, {{"call", "W1AW"}}, 503, "No country file is loaded", "the file was missing at the start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const http::Response response = c.route.lookup(c.query);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(Json::parse(response.body), (Json{{"detail", c.detail}}));
  }
}

TEST(DxccRoute, DescribedAndAnsweredOnTheIoThread) {
  DxccRoute route(FIXTURE);
  const http::Route* registered = route.router.match("GET", "/api/v1/dxcc");
  ASSERT_NE(registered, nullptr);
  EXPECT_TRUE(registered->non_blocking);
  const Json doc = route.router.openapi();
  const Json& responses = doc["paths"]["/api/v1/dxcc"]["get"]["responses"];
  EXPECT_EQ(member_names(responses), (std::vector<std::string>{"200", "403", "404", "422", "503"}));
  const Json& ok = responses["200"]["content"]["application/json"];
  // The schema lists the members the answer has, in its order.
  const Json answer = Json::parse(route.lookup({{"call", "W1AW"}}).body);
  EXPECT_EQ(ok["schema"]["required"].get<std::vector<std::string>>(), member_names(answer));
  EXPECT_EQ(member_names(ok["example"]), member_names(answer));
  EXPECT_EQ(ok["schema"]["additionalProperties"], false);
  EXPECT_EQ(responses["404"]["content"]["application/json"]["example"]["detail"], "No DXCC entity for this call");
}

}  // namespace
}  // namespace quillmere
