// The logbook endpoints answered in-process through the route table, with a real station
// database in a temporary directory.
#include "logbook/logbook_routes.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "logbook/database.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

const std::string TOKEN = "logbook-admin-token-0123456789";

using Rows = std::vector<std::vector<std::string>>;

class LogbookRoutes : public ::testing::Test {
 protected:
  LogbookRoutes() : router(TOKEN) {
    components.settings.data_dir = dir.path();
    components.settings.admin_token = TOKEN;
    components.database = std::make_shared<Database>(dir / "quillmere.db");
    components.database->initialize();
    components.database->seed_profiles({default_705(), default_7300()});
    register_logbook_routes(router, components);
  }

  http::Response call(std::string method, std::string path, std::string body = "",
                      std::map<std::string, std::string> headers = {}) const {
    http::Request request{.method = std::move(method), .path = std::move(path), .headers = std::move(headers),
                          .body = std::move(body)};
    return router.dispatch(std::move(request));
  }
  http::Response put_profile(const std::string& id, const Json& body, bool admin = true) const {
    std::map<std::string, std::string> headers{{"content-type", "application/json"}};
    if (admin) headers["authorization"] = "Bearer " + TOKEN;
    return call("PUT", "/api/v1/profiles/" + id, body.dump(), headers);
  }

  Rows events() const {
    sqlite3* db = nullptr;
    sqlite3_open((dir / "quillmere.db").c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT severity, event_type, detail FROM event_log ORDER BY id", -1, &stmt, nullptr);
    Rows rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.push_back({});
      for (int i = 0; i < 3; ++i) rows.back().emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  static Json detail(const http::Response& r) { return Json::parse(r.body).at("detail"); }

  testing::TempDir dir;
  Components components;
  http::Router router;
};

TEST_F(LogbookRoutes, RegistersTheFiveEndpointsWithTheirGuardsAndLimits) {
  struct Expected {
    std::string method;
    std::string path;
    bool admin;
    std::string body;
  };
  const Expected expected[] = {{"GET", "/api/v1/profiles", false, ""},
                               {"PUT", "/api/v1/profiles/{profile_id}", true, "json"},
                               {"GET", "/api/v1/log/worked", false, ""},
                               {"POST", "/api/v1/log/adif/import", false, "raw"},
                               {"GET", "/api/v1/log/adif/export", false, ""}};
  ASSERT_EQ(router.routes().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& route = router.routes()[i];
    SCOPED_TRACE(route.path);
    EXPECT_EQ(route.method, expected[i].method);
    EXPECT_EQ(route.path, expected[i].path);
    EXPECT_EQ(route.admin, expected[i].admin);
    EXPECT_EQ(route.body, expected[i].body);
    EXPECT_FALSE(route.summary.empty());
  }
  EXPECT_EQ(router.routes()[3].body_limit, 10485760u);
  EXPECT_EQ(router.routes()[3].body_too_large_detail, "ADIF file is larger than 10 MB");
}

TEST_F(LogbookRoutes, ListsProfilesInStoreOrderWithEveryField) {
  auto r = call("GET", "/api/v1/profiles");
  ASSERT_EQ(r.status, 200);
  Json body = Json::parse(r.body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0], to_json(default_705()));
  EXPECT_EQ(body[1]["id"], "ic7300-demo");
  std::vector<std::string> keys;
  for (auto it = body[0].begin(); it != body[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "station_call", "operator_call", "grid", "radio_model",
                                            "location", "default_power_w", "enabled_bands", "antenna_approved_bands",
                                            "tuner_mode", "tqsl_location", "qrz_book_name", "n3fjp_host",
                                            "n3fjp_port"}));
}

TEST_F(LogbookRoutes, SavingAProfileAnswersItWithDefaultsAndRecordsAnEvent) {
  Json body{{"id", "field-day"}, {"name", "Field day"}, {"station_call", "W1AW"}, {"operator_call", "W1AW"},
            {"grid", "FN31"}, {"antenna_approved_bands", {"20m"}}, {"extra", true}};
  auto r = put_profile("field-day", body);
  ASSERT_EQ(r.status, 200) << r.body;
  Json saved = Json::parse(r.body);
  EXPECT_EQ(saved["default_power_w"], 10.0);
  EXPECT_EQ(saved["tuner_mode"], "none");
  EXPECT_FALSE(saved.contains("extra"));
  Json listed = Json::parse(call("GET", "/api/v1/profiles").body);
  ASSERT_EQ(listed.size(), 3u);
  auto found = std::find_if(listed.begin(), listed.end(), [](const Json& p) { return p["id"] == "field-day"; });
  ASSERT_NE(found, listed.end());
  EXPECT_EQ(*found, saved);
  EXPECT_EQ(events(), (Rows{{"info", "profile_saved", "{\"profile_id\": \"field-day\"}"}}));
}

TEST_F(LogbookRoutes, RefusedProfileUpdatesSaveNothingAndRecordNoEvent) {
  Json good{{"id", "ic705-demo"}, {"name", "x"}, {"station_call", "W1AW"}, {"operator_call", "W1AW"}, {"grid", "FN31"}};
  Json bad_power = good;
  bad_power["default_power_w"] = 150;
  bad_power.erase("grid");
  struct Case {
    std::string path_id;
    std::string body;
    bool admin;
    std::string authorization;
    int status;
    Json detail;  // null: only the status is checked
    const char* why;
  };
  const Case cases[] = {
      {"ic705-demo", good.dump(), false, "", 401, "Administrator token required", "no token"},
      {"ic705-demo", "not json", true, "Bearer wrong", 401, "Administrator token required",
       "bad token wins over a bad body"},
      {"other", good.dump(), true, "", 400, "Profile ID mismatch", "path and body ids differ"},
      {"IC705-DEMO", good.dump(), true, "", 400, "Profile ID mismatch", "ids compare exactly"},
      {"ic705-demo", bad_power.dump(), true, "", 422, nullptr, "record rules broken"},
      {"ic705-demo", "[1, 2]", true, "", 422, nullptr, "not an object"},
      {"ic705-demo", "{\"id\":", true, "", 422, nullptr, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::map<std::string, std::string> headers{{"content-type", "application/json"}};
    if (c.admin) headers["authorization"] = c.authorization.empty() ? "Bearer " + TOKEN : c.authorization;
    auto r = call("PUT", "/api/v1/profiles/" + c.path_id, c.body, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.is_null()) EXPECT_EQ(detail(r), c.detail);
  }
  EXPECT_EQ(components.database->list_profiles()[0], default_705());
  EXPECT_TRUE(events().empty());

  // The record failures name each member.
  auto r = put_profile("ic705-demo", bad_power);
  std::vector<Json> locs;
  for (const auto& f : detail(r)) locs.push_back(f.at("loc"));
  EXPECT_EQ(locs, (std::vector<Json>{Json::array({"body", "grid"}), Json::array({"body", "default_power_w"})}));
}

TEST_F(LogbookRoutes, ImportAnswersTheSummaryAndRecordsIt) {
  const std::string upload =
      "\xEF\xBB\xBFLogger export\n<EOH>\n"
      "<CALL:4>w1aw<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<EOR>\n"
      "<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20M<MODE:3>ft8<EOR>\n"
      "<QSO_DATE:8>20240101<TIME_ON:4>1300<EOR>\n"
      "<CALL:4>K1AB<NAME:4>J\xFF\xC3n<QSO_DATE:8>20240101<TIME_ON:4>1400<EOR>\n"
      "<CALL:5>äb1c<QSO_DATE:8>20240101<TIME_ON:4>1500<EOR>\n";
  auto r = call("POST", "/api/v1/log/adif/import", upload, {{"content-type", "application/octet-stream"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"records_received":5,"imported":3,"duplicates":1,"invalid":1,"worked_calls":3})");
  EXPECT_EQ(events(), (Rows{{"info", "adif_imported",
                             "{\"duplicates\": 1, \"imported\": 3, \"invalid\": 1, \"records_received\": 5, "
                             "\"worked_calls\": 3}"}}));
  // A file that is not UTF-8 is 8-bit text: lengths count bytes, a value valid as UTF-8
  // (the callsign) stays UTF-8, and every other byte is its Windows-1252 character.
  auto exported = call("GET", "/api/v1/log/adif/export").body;
  EXPECT_NE(exported.find("<NAME:4>JÿÃn"), std::string::npos) << exported;
  EXPECT_NE(exported.find("<CALL:4>äb1c"), std::string::npos) << exported;

  auto worked = call("GET", "/api/v1/log/worked");
  EXPECT_EQ(worked.status, 200);
  // Sorted by character code: a non-ASCII callsign after every ASCII one.
  EXPECT_EQ(worked.body, R"({"calls":["K1AB","W1AW","ÄB1C"],"count":3})");
}

TEST_F(LogbookRoutes, RefusedImportsAnswerTheParserMessageAndRecordNothing) {
  struct Case {
    std::string body;
    int status;
    std::string detail;
    const char* why;
  };
  const Case cases[] = {
      {"", 400, "No ADIF QSO records were found", "empty upload"},
      {"\xEF\xBB\xBF", 400, "No ADIF QSO records were found", "only a byte-order mark"},
      {"<CALL:4>W1AW<EOR><CALL:10>K1AB<EOR>", 400, "Truncated value for ADIF field CALL", "truncated value"},
      {"<call:x>W1AW<EOR>", 400, "Invalid length for ADIF field CALL", "bad length"},
      {std::string(10485761, ' '), 413, "ADIF file is larger than 10 MB", "one byte over the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = call("POST", "/api/v1/log/adif/import", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(detail(r), c.detail);
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(call("GET", "/api/v1/log/worked").body, R"({"calls":[],"count":0})");
}

TEST_F(LogbookRoutes, ExportIsAPlainTextDownload) {
  call("POST", "/api/v1/log/adif/import", "<CALL:4>W1AW<NAME:3>Zoë<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>");
  auto r = call("GET", "/api/v1/log/adif/export");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Disposition", "attachment; filename=\"quillmere-log.adi\""}}));
  EXPECT_EQ(r.body,
            "Quillmere ADIF export\n<ADIF_VER:5>3.1.7<PROGRAMID:9>Quillmere<PROGRAMVERSION:5>0.5.1<EOH>\n"
            "<CALL:4>W1AW<NAME:3>Zoë<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>\n");
}

}  // namespace
}  // namespace quillmere
