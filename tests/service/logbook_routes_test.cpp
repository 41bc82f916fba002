// The logbook endpoints answered in-process through the route table, with a real station
// database in a temporary directory.
#include "support/checked_dispatch.hpp"
#include "logbook/logbook_routes.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dxcc/country_file.hpp"
#include "http/router.hpp"
#include "logbook/database.hpp"
#include "support/temp_dir.hpp"
#include "service/components.hpp"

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
    register_logbook_routes(router, *components.database, nullptr);
  }

  http::Response call(std::string method, std::string path, std::string body = "",
                      std::map<std::string, std::string> headers = {}) const {
    http::Request request{.method = std::move(method), .path = std::move(path), .headers = std::move(headers),
                          .body = std::move(body)};
    return test_support::checked_dispatch(router, std::move(request));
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

  http::Response get(std::string path, std::vector<std::pair<std::string, std::string>> query = {}) const {
    http::Request request{.method = "GET", .path = std::move(path), .query = std::move(query)};
    return test_support::checked_dispatch(router, std::move(request));
  }
  http::Response put_watchlist(const std::string& body, bool admin = true) const {
    std::map<std::string, std::string> headers{{"content-type", "application/json"}};
    if (admin) headers["authorization"] = "Bearer " + TOKEN;
    return call("PUT", "/api/v1/watchlist", body, headers);
  }
  void sql(const std::string& statement) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "quillmere.db").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  static Json detail(const http::Response& r) { return Json::parse(r.body).at("detail"); }

  test_support::TempDir dir;
  Components components;
  http::Router router;
};

TEST_F(LogbookRoutes, RegistersTheEndpointsWithTheirGuardsAndLimits) {
  struct Expected {
    std::string method;
    std::string path;
    bool admin;
    std::string body;
  };
  const Expected expected[] = {{"GET", "/api/v1/profiles", false, ""},
                               {"PUT", "/api/v1/profiles/{profile_id}", true, "json"},
                               {"GET", "/api/v1/log/worked", false, ""},
                               {"GET", "/api/v1/log/qsos", false, ""},
                               {"GET", "/api/v1/log/awards", false, ""},
                               {"POST", "/api/v1/log/adif/import", false, "raw"},
                               {"GET", "/api/v1/log/adif/export", false, ""},
                               {"GET", "/api/v1/watchlist", false, ""},
                               {"PUT", "/api/v1/watchlist", true, "json"}};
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
  EXPECT_EQ(router.routes()[5].body_limit, 10485760u);
  EXPECT_EQ(router.routes()[5].body_too_large_detail, "ADIF file is larger than 10 MB");
  EXPECT_EQ(router.routes()[5].one_at_a_time_detail, "An ADIF import is already running");
  EXPECT_EQ(router.routes()[6].one_at_a_time_detail, "An ADIF export is already running");

  // Every logbook endpoint reads SQLite, so none answers on the I/O thread: each runs on
  // the lane it is given (the listing of worked calls too, which reads the file again after
  // another connection's commit).
  http::Router on_lane("");
  auto lane = std::make_shared<http::WorkLane>("test-db", 1, 4, "busy");
  register_logbook_routes(on_lane, *components.database, lane);
  for (const auto& route : on_lane.routes()) {
    SCOPED_TRACE(route.path);
    EXPECT_FALSE(route.non_blocking);
    EXPECT_EQ(route.lane, lane);
  }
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
    if (!c.detail.is_null()) {
      EXPECT_EQ(detail(r), c.detail);
    }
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

// Below the free-space floor an import is refused before anything is stored; without a
// floor (0) the same upload is imported.
TEST_F(LogbookRoutes, ImportsAreRefusedOnADiskBelowTheFreeSpaceFloor) {
  const std::string upload = "<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>";
  {
    http::Router full("");
    register_logbook_routes(full, *components.database, nullptr, {.min_free_bytes = UINTMAX_MAX});
    http::Request request{.method = "POST", .path = "/api/v1/log/adif/import", .body = upload};
    const auto r = test_support::checked_dispatch(full, std::move(request));
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.body, R"({"detail":"Not enough free disk space"})");
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(call("GET", "/api/v1/log/worked").body, R"({"calls":[],"count":0})");
  const auto r = call("POST", "/api/v1/log/adif/import", upload);
  EXPECT_EQ(r.status, 200) << r.body;
}

// The listing of worked calls is made once per state of the file and follows every commit,
// also those of other connections.
TEST_F(LogbookRoutes, TheWorkedListFollowsCommitsOfOtherConnections) {
  call("POST", "/api/v1/log/adif/import", "<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>");
  EXPECT_EQ(call("GET", "/api/v1/log/worked").body, R"({"calls":["W1AW"],"count":1})");
  sql("INSERT INTO adif_records (record_key, call, adif) VALUES ('k1', 'K1ABC', '<CALL:5>K1ABC<EOR>')");
  EXPECT_EQ(call("GET", "/api/v1/log/worked").body, R"({"calls":["K1ABC","W1AW"],"count":2})");
  sql("DELETE FROM adif_records WHERE call = 'W1AW'");
  EXPECT_EQ(call("GET", "/api/v1/log/worked").body, R"({"calls":["K1ABC"],"count":1})");
  EXPECT_EQ(call("GET", "/api/v1/log/worked").body, R"({"calls":["K1ABC"],"count":1})") << "asked again, unchanged";
}

TEST_F(LogbookRoutes, ExportIsAPlainTextDownload) {
  call("POST", "/api/v1/log/adif/import", "<CALL:4>W1AW<NAME:3>Zoë<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>");
  http::Request request{.method = "GET", .path = "/api/v1/log/adif/export"};
  EXPECT_TRUE(router.dispatch(std::move(request)).source) << "the file is streamed from the stored rows";
  auto r = call("GET", "/api/v1/log/adif/export");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Disposition", "attachment; filename=\"quillmere-log.adi\""}}));
  EXPECT_EQ(r.body,
            "Quillmere ADIF export\n<ADIF_VER:5>3.1.7<PROGRAMID:9>Quillmere<PROGRAMVERSION:5>0.5.1<EOH>\n"
            "<CALL:4>W1AW<NAME:3>Zoë<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>\n");
}

// The calls of a /log/qsos answer, in order.
std::vector<std::string> calls_of(const http::Response& r) {
  std::vector<std::string> calls;
  const Json answer = Json::parse(r.body);
  for (const auto& qso : answer.at("qsos")) calls.push_back(qso.at("call").get<std::string>());
  return calls;
}

// A logbook whose dates, times and ids decide the order, with rows written by another
// connection (NULL columns, lower-case band, LIKE wildcard characters in calls) and a legacy
// row that must not be listed.
class LogbookBrowse : public LogbookRoutes {
 protected:
  LogbookBrowse() {
    components.database->import_adi(
        "<CALL:4>K1AA<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<GRIDSQUARE:4>FN42<EOR>\n"
        "<CALL:4>K1AB<QSO_DATE:8>20240102<TIME_ON:4>0900<BAND:3>40m<MODE:3>FT8<EOR>\n"
        "<CALL:4>K1AC<QSO_DATE:8>20240102<TIME_ON:4>1100<BAND:3>20m<MODE:3>FT4<EOR>\n"
        "<CALL:4>K10A<QSO_DATE:8>20240102<TIME_ON:4>1100<BAND:3>20m<MODE:3>FT8<EOR>\n"
        "<CALL:5>DL1AB<QSO_DATE:8>20231231<TIME_ON:4>2359<BAND:2>6m<MODE:3>FT8<EOR>\n");
    sql("INSERT INTO adif_records (record_key, call, qso_date, time_on, band, adif, created_at) VALUES "
        "('x1', 'K_1AB', '20240103', '0000', '20m', '<CALL:5>K_1AB<EOR>', '2024-01-03 00:00:00'),"
        "('x2', 'K%1AB', '20240103', '0000', NULL, '<CALL:5>K%1AB<EOR>', '2024-01-03 00:00:00');"
        "INSERT INTO qsos (station_profile_id, adif) VALUES ('ic705-demo', '<CALL:4>K1ZZ<EOR>');");
  }
};

TEST_F(LogbookBrowse, ListsTheLogbookTableNewestFirstWithEveryStoredValue) {
  auto r = get("/api/v1/log/qsos");
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = Json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "limit", "offset", "qsos", "transmit_locked"}));
  EXPECT_EQ(answer["total"], 7) << "the legacy row is not counted";
  EXPECT_EQ(answer["limit"], 50);
  EXPECT_EQ(answer["offset"], 0);
  EXPECT_EQ(answer["transmit_locked"], true);
  // Date, then time, then id, all descending: K%1AB (id 7) before K_1AB (id 6); K10A (id 4)
  // before K1AC (id 3) at the same date and time.
  EXPECT_EQ(calls_of(r), (std::vector<std::string>{"K%1AB", "K_1AB", "K10A", "K1AC", "K1AB", "K1AA", "DL1AB"}));

  const Json& k1aa = answer["qsos"][5];
  keys.clear();
  for (auto it = k1aa.begin(); it != k1aa.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "call", "qso_date", "time_on", "band", "mode", "gridsquare", "source",
                                            "created_at"}));
  EXPECT_EQ(k1aa["id"], 1);
  EXPECT_EQ(k1aa["band"], "20M") << "as the import stored it";
  EXPECT_EQ(k1aa["gridsquare"], "FN42");
  EXPECT_EQ(k1aa["source"], "import");
  EXPECT_EQ(k1aa["created_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(answer["qsos"][4]["gridsquare"], "") << "no GRIDSQUARE field";
  const Json& foreign = answer["qsos"][0];
  EXPECT_EQ(foreign["band"], "") << "NULL read as empty text";
  EXPECT_EQ(foreign["mode"], "");
  EXPECT_EQ(foreign["source"], "local");
  EXPECT_EQ(foreign["created_at"], "2024-01-03 00:00:00");
}

TEST_F(LogbookBrowse, FiltersByCallPrefixAndBandAndPages) {
  using Query = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Query query;
    long long total;
    std::vector<std::string> calls;
    const char* why;
  } cases[] = {
      {{{"call", " k1a "}}, 3, {"K1AC", "K1AB", "K1AA"}, "prefix trimmed and upper-cased"},
      {{{"call", "K1"}}, 4, {"K10A", "K1AC", "K1AB", "K1AA"}, "K10A begins with K1 too"},
      {{{"call", "K1AB"}}, 1, {"K1AB"}, "a whole call"},
      {{{"call", "K1AB0"}}, 0, {}, "longer than every call"},
      {{{"call", "K_"}}, 1, {"K_1AB"}, "underscore is no wildcard"},
      {{{"call", "K%"}}, 1, {"K%1AB"}, "percent is no wildcard"},
      {{{"call", "%"}}, 0, {}, "a lone percent matches nothing"},
      {{{"call", "  "}}, 7, {"K%1AB", "K_1AB", "K10A", "K1AC", "K1AB", "K1AA", "DL1AB"}, "blank: no filter"},
      {{{"band", "20m"}}, 4, {"K_1AB", "K10A", "K1AC", "K1AA"}, "band without regard to case"},
      {{{"band", "6M"}}, 1, {"DL1AB"}, "upper-case query"},
      {{{"band", "2m"}}, 0, {}, "no QSO on 2m"},
      {{{"call", "k1"}, {"band", "20M"}}, 3, {"K10A", "K1AC", "K1AA"}, "both filters"},
      {{{"limit", "2"}}, 7, {"K%1AB", "K_1AB"}, "first page"},
      {{{"limit", "2"}, {"offset", "2"}}, 7, {"K10A", "K1AC"}, "second page"},
      {{{"limit", "2"}, {"offset", "6"}}, 7, {"DL1AB"}, "last, short page"},
      {{{"offset", "7"}}, 7, {}, "beyond the end"},
      {{{"limit", "500"}, {"offset", "0"}}, 7, {"K%1AB", "K_1AB", "K10A", "K1AC", "K1AB", "K1AA", "DL1AB"}, "bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = get("/api/v1/log/qsos", c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["total"], c.total);
    EXPECT_EQ(calls_of(r), c.calls);
  }
  Json answer = Json::parse(get("/api/v1/log/qsos", {{"limit", "3"}, {"offset", "4"}}).body);
  EXPECT_EQ(answer["limit"], 3);
  EXPECT_EQ(answer["offset"], 4);
}

TEST_F(LogbookBrowse, RefusesBadPageBoundsListingEveryFailure) {
  using Query = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Query query;
    std::vector<std::pair<std::string, std::string>> failures;  // (parameter, type)
    const char* why;
  } cases[] = {
      {{{"limit", "0"}}, {{"limit", "greater_than_equal"}}, "limit below 1"},
      {{{"limit", "501"}}, {{"limit", "less_than_equal"}}, "limit above 500"},
      {{{"limit", "ten"}}, {{"limit", "int_parsing"}}, "limit not an integer"},
      {{{"limit", "2.0"}}, {{"limit", "int_parsing"}}, "limit a real"},
      {{{"offset", "-1"}}, {{"offset", "greater_than_equal"}}, "negative offset"},
      {{{"offset", "x"}}, {{"offset", "int_parsing"}}, "offset not an integer"},
      {{{"limit", "ten"}, {"offset", "-5"}}, {{"limit", "int_parsing"}, {"offset", "greater_than_equal"}}, "both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = get("/api/v1/log/qsos", c.query);
    ASSERT_EQ(r.status, 422) << r.body;
    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& f : detail(r)) {
      EXPECT_EQ(f.at("loc")[0], "query");
      failures.emplace_back(f.at("loc")[1].get<std::string>(), f.at("type").get<std::string>());
    }
    EXPECT_EQ(failures, c.failures);
  }
  EXPECT_EQ(detail(get("/api/v1/log/qsos", {{"limit", "501"}}))[0]["msg"], "Input should be less than or equal to 500");
}

TEST_F(LogbookRoutes, WatchListIsStoredNormalizedAndAnnounced) {
  EXPECT_EQ(get("/api/v1/watchlist").body, R"({"entries":[],"transmit_locked":true})");
  auto r = put_watchlist(R"({"entries": [" k1abc ", "dl*", "jo", "FN42", "kh6/w1aw"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string expected = R"({"entries":["K1ABC","DL*","JO","FN42","KH6/W1AW"],"transmit_locked":true})";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(get("/api/v1/watchlist").body, expected);
  // Stored in the file: a new Database on the same file reads the same list.
  EXPECT_EQ(Database(dir / "quillmere.db").watchlist()->entries(),
            (std::vector<std::string>{"K1ABC", "DL*", "JO", "FN42", "KH6/W1AW"}));
  // Replaced whole, also by an empty list.
  ASSERT_EQ(put_watchlist(R"({"entries": ["VK9*"]})").status, 200);
  EXPECT_EQ(get("/api/v1/watchlist").body, R"({"entries":["VK9*"],"transmit_locked":true})");
  ASSERT_EQ(put_watchlist(R"({"entries": []})").status, 200);
  EXPECT_EQ(get("/api/v1/watchlist").body, R"({"entries":[],"transmit_locked":true})");
  EXPECT_EQ(events(), (Rows{{"info", "watchlist_changed", "{\"entry_count\": 5}"},
                            {"info", "watchlist_changed", "{\"entry_count\": 1}"},
                            {"info", "watchlist_changed", "{\"entry_count\": 0}"}}));
  // Another connection's change is seen at once.
  sql("INSERT INTO watchlist (position, entry) VALUES (0, 'G4ABC')");
  EXPECT_EQ(get("/api/v1/watchlist").body, R"({"entries":["G4ABC"],"transmit_locked":true})");
}

TEST_F(LogbookRoutes, RefusedWatchListsChangeNothing) {
  ASSERT_EQ(put_watchlist(R"({"entries": ["K1ABC"]})").status, 200);
  std::string too_many = R"({"entries": [)";
  for (int i = 0; i < 201; ++i) too_many += std::string(i ? "," : "") + "\"K" + std::to_string(i) + "\"";
  too_many += "]}";
  std::string at_most = R"({"entries": [)";
  for (int i = 0; i < 200; ++i) at_most += std::string(i ? "," : "") + "\"K" + std::to_string(i) + "\"";
  at_most += "]}";
  struct Case {
    std::string body;
    bool admin;
    int status;
    std::vector<std::pair<Json, std::string>> failures;  // (loc, type)
    const char* why;
  } cases[] = {
      {R"({"entries": ["DL*"]})", false, 401, {}, "administrator only"},
      {R"({"entries": ["ok", "", "K*1", 7, "ABCDEFGHIJKLMNOPQ", "K1 AB", null, "W1AW"]})", true, 422,
       {{Json::array({"body", "entries", 1}), "string_too_short"},
        {Json::array({"body", "entries", 2}), "string_pattern_mismatch"},
        {Json::array({"body", "entries", 3}), "string_type"},
        {Json::array({"body", "entries", 4}), "string_too_long"},
        {Json::array({"body", "entries", 5}), "string_pattern_mismatch"},
        {Json::array({"body", "entries", 6}), "string_type"}},
       "every bad entry, by its index"},
      {too_many, true, 422, {{Json::array({"body", "entries"}), "too_long"}}, "201 entries"},
      {R"({})", true, 422, {{Json::array({"body", "entries"}), "missing"}}, "no entries"},
      {R"({"entries": "K1ABC"})", true, 422, {{Json::array({"body", "entries"}), "list_type"}}, "not a list"},
      {R"([])", true, 422, {{Json::array({"body"}), "model_attributes_type"}}, "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = put_watchlist(c.body, c.admin);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 422) continue;
    std::vector<std::pair<Json, std::string>> failures;
    for (const auto& f : detail(r)) failures.emplace_back(f.at("loc"), f.at("type").get<std::string>());
    EXPECT_EQ(failures, c.failures);
  }
  EXPECT_EQ(get("/api/v1/watchlist").body, R"({"entries":["K1ABC"],"transmit_locked":true})");
  EXPECT_EQ(events().size(), 1u);
  ASSERT_EQ(put_watchlist(at_most).status, 200) << "200 entries are accepted";
  EXPECT_EQ(components.database->watchlist()->entries().size(), 200u);
}

// Award progress against Debian's country file.
class LogbookAwards : public LogbookRoutes {
 protected:
  static constexpr const char* COUNTRY_FILE = "/usr/share/hamradio-files/cty.csv";

  void SetUp() override {
    if (!std::filesystem::exists(COUNTRY_FILE)) GTEST_SKIP() << COUNTRY_FILE << " is not installed (hamradio-files)";
    table = read_country_file(COUNTRY_FILE).table;
    ASSERT_NE(table, nullptr);
    components.database->use_dxcc_table(table);
  }

  Json awards() const {
    const http::Response response = get("/api/v1/log/awards");
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body);
  }

  std::shared_ptr<const DxccTable> table;
};

// Worked continents and zones as lists of what is marked worked.
std::vector<std::string> worked_continents(const Json& awards) {
  std::vector<std::string> out;
  for (const auto& c : awards["continents"]) {
    if (c["worked"] == true) out.push_back(c["continent"].get<std::string>());
  }
  return out;
}
std::vector<int> worked_zones(const Json& awards) {
  std::vector<int> out;
  for (const auto& z : awards["cq_zones"]) {
    if (z["worked"] == true) out.push_back(z["zone"].get<int>());
  }
  return out;
}

TEST_F(LogbookAwards, CountsTheLogbookTableByEntityBandContinentAndZone) {
  // W6XYZ: the United States in CQ zone 3 (the file's W6 override); EA8/DL1ABC: the Canary
  // Islands (Africa, zone 33); IT9ABC: Sicily, counted as Italy; W1AW with DXCC 110: Hawaii
  // by its field, North America and zone 5 by its call; VK2ABC without a band; G4ABC/MM:
  // maritime mobile, no entity; JA1XYZ on a band the band table lacks; 0 is no entity number.
  const auto summary = components.database->import_adi(
      "<CALL:5>K1ABC<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20M<MODE:3>FT8<EOR>\n"
      "<CALL:5>W6XYZ<QSO_DATE:8>20240101<TIME_ON:4>1201<BAND:3>40m<MODE:3>FT8<EOR>\n"
      "<CALL:6>DL1ABC<QSO_DATE:8>20240101<TIME_ON:4>1202<BAND:3>20m<MODE:3>FT8<EOR>\n"
      "<CALL:10>EA8/DL1ABC<QSO_DATE:8>20240101<TIME_ON:4>1203<BAND:3>15m<MODE:3>FT8<EOR>\n"
      "<CALL:6>IT9ABC<QSO_DATE:8>20240101<TIME_ON:4>1204<BAND:3>20m<MODE:3>FT8<EOR>\n"
      "<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1205<BAND:3>20m<MODE:3>FT8<DXCC:3>110<EOR>\n"
      "<CALL:6>VK2ABC<QSO_DATE:8>20240101<TIME_ON:4>1206<MODE:3>FT8<EOR>\n"
      "<CALL:8>G4ABC/MM<QSO_DATE:8>20240101<TIME_ON:4>1207<BAND:3>20m<MODE:3>FT8<EOR>\n"
      "<CALL:6>JA1XYZ<QSO_DATE:8>20240101<TIME_ON:4>1208<BAND:5>2190m<MODE:3>FT8<DXCC:1>0<EOR>\n");
  ASSERT_EQ(summary["imported"], 9);
  // Legacy rows do not count for awards: Brazil stays unworked.
  sql("INSERT INTO qsos (station_profile_id, adif) VALUES ('ic705-demo', '<CALL:6>PY1ABC<BAND:3>20m<EOR>')");

  const Json answer = awards();
  const Json expected_dxcc = {
      {"worked", 7},
      {"by_band", {{"40m", 1}, {"20m", 4}, {"15m", 1}, {"2190m", 1}}},
      {"entities", Json::array({{{"dxcc", 150}, {"entity", "Australia"}, {"bands", Json::array()}},
                                {{"dxcc", 29}, {"entity", "Canary Islands"}, {"bands", {"15m"}}},
                                {{"dxcc", 230}, {"entity", "Fed. Rep. of Germany"}, {"bands", {"20m"}}},
                                {{"dxcc", 110}, {"entity", "Hawaii"}, {"bands", {"20m"}}},
                                {{"dxcc", 248}, {"entity", "Italy"}, {"bands", {"20m"}}},
                                {{"dxcc", 339}, {"entity", "Japan"}, {"bands", {"2190m"}}},
                                {{"dxcc", 291}, {"entity", "United States"}, {"bands", {"40m", "20m"}}}})}};
  EXPECT_EQ(answer["dxcc"], expected_dxcc) << answer["dxcc"].dump();
  std::vector<std::string> continents;
  for (const auto& c : answer["continents"]) continents.push_back(c["continent"].get<std::string>());
  EXPECT_EQ(continents, (std::vector<std::string>{"AF", "AS", "EU", "NA", "OC", "SA"}));
  EXPECT_EQ(worked_continents(answer), (std::vector<std::string>{"AF", "AS", "EU", "NA", "OC"}));
  ASSERT_EQ(answer["cq_zones"].size(), 40u);
  EXPECT_EQ(answer["cq_zones"][0]["zone"], 1);
  EXPECT_EQ(answer["cq_zones"][39]["zone"], 40);
  EXPECT_EQ(worked_zones(answer), (std::vector<int>{3, 5, 14, 15, 25, 30, 33})) << "Hawaii's zone 31 is not W1AW's";
  EXPECT_EQ(answer["transmit_locked"], true);

  // Another connection changes a QSO's DXCC field and removes one: the answer follows.
  sql("UPDATE adif_records SET adif = replace(adif, '<DXCC:3>110', '<DXCC:3>108') WHERE call = 'W1AW'");
  sql("DELETE FROM adif_records WHERE call = 'VK2ABC'");
  const Json after = awards();
  EXPECT_EQ(after["dxcc"]["worked"], 6);
  EXPECT_EQ(after["dxcc"]["entities"][0], (Json{{"dxcc", 108}, {"entity", "Brazil"}, {"bands", {"20m"}}}));
  EXPECT_EQ(worked_continents(after), (std::vector<std::string>{"AF", "AS", "EU", "NA"}))
      << "Brazil by its field, but W1AW's continent stays its call's";
}

TEST_F(LogbookRoutes, AwardsWithoutACountryFileAreRefused) {
  components.database->import_adi("<CALL:5>K1ABC<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<EOR>\n");
  const http::Response response = get("/api/v1/log/awards");
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(Json::parse(response.body), (Json{{"detail", "No country file is loaded"}}));
}

}  // namespace
}  // namespace quillmere
