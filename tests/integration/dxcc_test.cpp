// The country file through the running server: Debian's file at its default place, a file
// with malformed records, and a missing file (the service starts without entities).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/server_process.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace {

using test_support::ServerProcess;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const fs::path DEBIAN_FILE = "/usr/share/hamradio-files/cty.csv";
const fs::path FIXTURE = fs::path(QUILLMERE_SOURCE_ROOT) / "tests" / "dxcc" / "fixtures" / "edge_cases.csv";

// The version entry's date ("=VER20230502" -> "2023-05-02") as the file itself holds it.
std::string version_of(const fs::path& file) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(=VER(\d{4})(\d{2})(\d{2})\b)"))) return "";
  return m[1].str() + "-" + m[2].str() + "-" + m[3].str();
}

TEST(DxccServer, DebiansFileByDefault) {
  if (!fs::exists(DEBIAN_FILE)) GTEST_SKIP() << DEBIAN_FILE << " is not installed (Debian package hamradio-files)";
  ServerProcess server;
  const Json status = server.get("/api/v1/status").json();
  ASSERT_TRUE(status["country_file"].is_object()) << status.dump();
  EXPECT_EQ(status["country_file"]["path"], DEBIAN_FILE.string());
  EXPECT_GT(status["country_file"]["entities"].get<int>(), 330);
  EXPECT_EQ(status["country_file"]["updated"], version_of(DEBIAN_FILE));
  EXPECT_EQ(status["country_file"]["updated_from"], "version");
  EXPECT_TRUE(status["country_file_error"].is_null());

  struct Case {
    const char* query;
    const char* call;
    int dxcc;
    const char* entity;
  } cases[] = {
      {"W1AW", "W1AW", 291, "United States"},
      {"ea8%2Fdl1abc", "EA8/DL1ABC", 29, "Canary Islands"},
      {"%3CIT9ABC%3E", "IT9ABC", 248, "Italy"},
      {"KH6%2FW1AW", "KH6/W1AW", 110, "Hawaii"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto res = server.get(std::string("/api/v1/dxcc?call=") + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["call"], c.call);
    EXPECT_EQ(res.json()["dxcc"], c.dxcc);
    EXPECT_EQ(res.json()["entity"], c.entity);
  }
  EXPECT_EQ(server.get("/api/v1/dxcc?call=W1AW%2FMM").status, 404);

  // The logbook's awards through the running server, an import of two entities later.
  const auto imported = server.post("/api/v1/log/adif/import",
                                    "<CALL:10>EA8/DL1ABC<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>15m<EOR>\n"
                                    "<CALL:6>IT9ABC<QSO_DATE:8>20240101<TIME_ON:4>1201<BAND:3>20M<EOR>\n",
                                    {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const Json awards = server.get("/api/v1/log/awards").json();
  EXPECT_EQ(awards["dxcc"],
            (Json{{"worked", 2},
                  {"by_band", {{"20m", 1}, {"15m", 1}}},
                  {"entities", Json::array({{{"dxcc", 29}, {"entity", "Canary Islands"}, {"bands", {"15m"}}},
                                            {{"dxcc", 248}, {"entity", "Italy"}, {"bands", {"20m"}}}})}}));
  EXPECT_EQ(awards["continents"][0], (Json{{"continent", "AF"}, {"worked", true}}));
  EXPECT_EQ(awards["cq_zones"][32], (Json{{"zone", 33}, {"worked", true}}));
  EXPECT_EQ(awards["cq_zones"][14], (Json{{"zone", 15}, {"worked", true}}));
  EXPECT_TRUE(server.stderr_text().empty()) << server.stderr_text();
}

TEST(DxccServer, WithoutTheFileTheServiceStartsAndSaysWhy) {
  const fs::path missing = fs::temp_directory_path() / "quillmere-no-such-dir" / "cty.csv";
  ServerProcess server({{"FT8_COUNTRY_FILE", missing.string()}});
  const auto res = server.get("/api/v1/status");
  ASSERT_EQ(res.status, 200);
  const Json status = res.json();
  EXPECT_TRUE(status["country_file"].is_null());
  EXPECT_EQ(status["country_file_error"], "Country file " + missing.string() + " not found");
  EXPECT_EQ(server.get("/api/v1/dxcc?call=W1AW").status, 503);
  const auto awards = server.get("/api/v1/log/awards");
  EXPECT_EQ(awards.status, 503);
  EXPECT_EQ(awards.json(), (Json{{"detail", "No country file is loaded"}}));
  EXPECT_EQ(server.get("/api/v1/profiles").status, 200) << "everything else works";

  const auto messages = test_support::websocket_messages(server.port(), "/api/v1/live", 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(Json::parse(messages[0])["country_file_error"], status["country_file_error"]) << "the live feed says so too";

  EXPECT_EQ(server.stop(), 0);
  const auto lines = split_lines(server.stderr_text());
  ASSERT_EQ(lines.size(), 1u) << server.stderr_text();
  EXPECT_EQ(lines[0], "quillmere: Country file " + missing.string() + " not found; calls have no DXCC entity");
}

TEST(DxccServer, MalformedRecordsAreLeftOutWithOneLine) {
  ServerProcess server({{"FT8_COUNTRY_FILE", FIXTURE.string()}});
  const Json status = server.get("/api/v1/status").json();
  EXPECT_EQ(status["country_file"],
            (Json{{"path", FIXTURE.string()}, {"entities", 10}, {"updated", "2024-01-15"}, {"updated_from", "version"}}));
  EXPECT_EQ(server.get("/api/v1/dxcc?call=JA1ABC").json()["entity"], "Japan");
  EXPECT_EQ(server.stop(), 0);
  const auto lines = split_lines(server.stderr_text());
  ASSERT_EQ(lines.size(), 1u) << server.stderr_text();
  EXPECT_EQ(lines[0], "quillmere: Country file " + FIXTURE.string() +
                          ": 2 malformed records or prefixes left out, the first on line 8");
}

}  // namespace
}  // namespace quillmere
