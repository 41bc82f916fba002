// Calls looked up in Debian's country file (package hamradio-files), each expected value as
// that file gives it. Skipped when the file is not installed.
#include "dxcc/dxcc_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dxcc/country_file.hpp"

namespace quillmere {
namespace {

const std::filesystem::path DEBIAN_FILE = "/usr/share/hamradio-files/cty.csv";

class DebianCountryFile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(DEBIAN_FILE)) return;
    load_ = new CountryFileLoad(read_country_file(DEBIAN_FILE));
  }
  static void TearDownTestSuite() {
    delete load_;
    load_ = nullptr;
  }
  void SetUp() override {
    if (!load_) GTEST_SKIP() << DEBIAN_FILE << " is not installed (Debian package hamradio-files)";
    ASSERT_TRUE(load_->table) << load_->error.value_or("");
  }
  const DxccTable& table() const { return *load_->table; }

  static CountryFileLoad* load_;
};
CountryFileLoad* DebianCountryFile::load_ = nullptr;

struct Row {
  const char* call;
  const char* entity;  // nullptr: no entity
  int dxcc;
  const char* entry;   // the file's entry matched
  const char* continent;
  int cq_zone;
  int itu_zone;
  const char* why;
};

const Row ROWS[] = {
    // Home calls: the longest prefix.
    {"W1AW", "United States", 291, "United States", "NA", 5, 8, "home call"},
    {" w1aw ", "United States", 291, "United States", "NA", 5, 8, "letter case and blanks"},
    {"DL1ABC", "Fed. Rep. of Germany", 230, "Fed. Rep. of Germany", "EU", 14, 28, "home call"},
    {"JA1ABC", "Japan", 339, "Japan", "AS", 25, 45, "home call"},
    {"G4ABC", "England", 223, "England", "EU", 14, 27, "a one-letter prefix"},
    {"MM0ABC", "Scotland", 279, "Scotland", "EU", 14, 27, "MM as a prefix, not maritime mobile"},
    {"KG4ABC", "Guantanamo Bay", 105, "Guantanamo Bay", "NA", 8, 11, "the longer prefix KG4 beats K"},
    // Exact calls win over prefixes.
    {"4U1ITU", "ITU HQ", 117, "ITU HQ", "EU", 14, 28, "exact call"},
    {"4U1UN", "United Nations HQ", 289, "United Nations HQ", "NA", 5, 8, "exact call"},
    {"K6CH", "United States", 291, "United States", "NA", 5, 8, "exact call with zone overrides beats the K6 prefix"},
    {"3D2AG/P", "Rotuma Island", 460, "Rotuma Island", "OC", 32, 56, "exact call with /P, not Fiji"},
    {"W1AW/KG4", "Guantanamo Bay", 105, "Guantanamo Bay", "NA", 8, 11, "exact portable call"},
    // Zone overrides of prefixes.
    {"K6AA", "United States", 291, "United States", "NA", 3, 6, "K6(3)[6]"},
    {"K0AA", "United States", 291, "United States", "NA", 4, 7, "K0(4)[7]"},
    {"VE3ABC", "Canada", 1, "Canada", "NA", 4, 4, "VE3(4)[4]"},
    {"UA0DX", "Asiatic Russia", 15, "Asiatic Russia", "AS", 19, 33, "UA0(19)[33]: the file lists no UA0D"},
    {"UA0AX", "Asiatic Russia", 15, "Asiatic Russia", "AS", 18, 32, "the longer UA0A(18)[32]"},
    // A location part decides, in either order.
    {"EA8/DL1ABC", "Canary Islands", 29, "Canary Islands", "AF", 33, 36, "location first"},
    {"DL1ABC/EA8", "Canary Islands", 29, "Canary Islands", "AF", 33, 36, "location last"},
    {"KH6/W1AW", "Hawaii", 110, "Hawaii", "OC", 31, 61, "location first"},
    {"W1AW/KH6", "Hawaii", 110, "Hawaii", "OC", 31, 61, "location last"},
    {"VP2E/W1AW", "Anguilla", 12, "Anguilla", "NA", 8, 11, "as long as the call: fewer letters after the digit"},
    {"W1AW/VP2E", "Anguilla", 12, "Anguilla", "NA", 8, 11, "as long as the call, last"},
    {"F/DL1ABC", "France", 227, "France", "EU", 14, 27, "a one-letter location"},
    {"DL1ABC/F", "France", 227, "France", "EU", 14, 27, "a one-letter location last"},
    {"M/DL1ABC", "England", 223, "England", "EU", 14, 27, "M first is England, not mobile"},
    // How the station operates says nothing of where.
    {"DL1ABC/P", "Fed. Rep. of Germany", 230, "Fed. Rep. of Germany", "EU", 14, 28, "/P"},
    {"G4ABC/M", "England", 223, "England", "EU", 14, 27, "/M, not England again"},
    {"W1AW/QRP", "United States", 291, "United States", "NA", 5, 8, "/QRP"},
    {"K1ABC/R", "United States", 291, "United States", "NA", 5, 8, "/R (rover), not Russia"},
    {"OH2ABC/B", "Finland", 224, "Finland", "EU", 15, 18, "/B (beacon), not China"},
    {"DL1ABC/A", "Fed. Rep. of Germany", 230, "Fed. Rep. of Germany", "EU", 14, 28, "/A"},
    {"W1AW/LH", "United States", 291, "United States", "NA", 5, 8, "/LH (lighthouse), not Norway"},
    {"EA8/DL1ABC/P", "Canary Islands", 29, "Canary Islands", "AF", 33, 36, "location and /P"},
    // Maritime and aeronautical mobile: no entity, unless the file lists the call.
    {"W1AW/MM", nullptr, 0, "", "", 0, 0, "/MM"},
    {"DL1ABC/AM", nullptr, 0, "", "", 0, 0, "/AM"},
    {"EA8/DL1ABC/MM", nullptr, 0, "", "", 0, 0, "/MM after a location"},
    {"N2NL/MM", "United States", 291, "United States", "NA", 7, 8, "an exact /MM call of the file"},
    {"LU8AEU/MM", "Argentina", 100, "Argentina", "SA", 13, 14, "an exact /MM call of the file"},
    // A lone digit moves the call into that call area.
    {"W1AW/4", "United States", 291, "United States", "NA", 5, 8, "W4: the United States, zones of area 4"},
    {"W1AW/6", "United States", 291, "United States", "NA", 3, 6, "W6: the zones of California"},
    {"UA9ABC/1", "European Russia", 54, "European Russia", "EU", 16, 29, "UA1: European Russia"},
    {"VE3ABC/7", "Canada", 1, "Canada", "NA", 3, 2, "VE7(3)[2]"},
    {"KH6XX/0", "United States", 291, "United States", "NA", 4, 7, "the file lists this one exactly"},
    {"KH6ABC/0", "Mariana Islands", 166, "Mariana Islands", "OC", 27, 64, "KH0: what the rule gives where the file lists none"},
    // Parts counted under another entity's number.
    {"IT9ABC", "Italy", 248, "Sicily", "EU", 15, 28, "*IT9 counts as Italy"},
    {"IG9ABC", "Italy", 248, "African Italy", "AF", 33, 37, "*IG9 counts as Italy, in Africa"},
    {"TA1ABC", "Asiatic Turkey", 390, "European Turkey", "EU", 20, 39, "*TA1 counts under 390"},
    {"4U1A", "Austria", 206, "Vienna Intl Ctr", "EU", 15, 28, "listed under both Austria and *4U1V"},
    {"JW1I", "Svalbard", 259, "Bear Island", "EU", 40, 18, "*JW/b counts as Svalbard"},
    // No call.
    {"<...>", nullptr, 0, "", "", 0, 0, "a hashed call"},
    {"<W1AW>", nullptr, 0, "", "", 0, 0, "brackets are not part of a call (the decoder removes them)"},
    {"", nullptr, 0, "", "", 0, 0, "empty"},
    {"   ", nullptr, 0, "", "", 0, 0, "blanks"},
    {"CQ", nullptr, 0, "", "", 0, 0, "no digit"},
    {"VERSION", nullptr, 0, "", "", 0, 0, "the file's version pseudo-call has no digit"},
    {"73", nullptr, 0, "", "", 0, 0, "no letter"},
    {"-12", nullptr, 0, "", "", 0, 0, "a report"},
    {"FN31", nullptr, 0, "", "", 0, 0, "a locator ends with a digit"},
    {"RR73", nullptr, 0, "", "", 0, 0, "a sign-off ends with a digit"},
    {"W1AW//P", nullptr, 0, "", "", 0, 0, "empty part"},
    {"/W1AW", nullptr, 0, "", "", 0, 0, "leading slash"},
    {"W1AW/", nullptr, 0, "", "", 0, 0, "trailing slash"},
    {"DL1\xC3\x84" "BC", nullptr, 0, "", "", 0, 0, "a letter outside A-Z"},
    {"ABCDEFGHIJKLMN1P", nullptr, 0, "", "", 0, 0, "16 characters"},
    {"EA8/DL1ABC/F", nullptr, 0, "", "", 0, 0, "two location parts"},
};

TEST_F(DebianCountryFile, CallsResolveAsTheFileSays) {
  for (const auto& r : ROWS) {
    SCOPED_TRACE(std::string("'") + r.call + "': " + r.why);
    const auto match = lookup_dxcc(table(), r.call);
    if (!r.entity) {
      EXPECT_FALSE(match.has_value()) << "got " << match->entity->name;
      continue;
    }
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->entity->name, r.entity);
    EXPECT_EQ(match->entity->dxcc, r.dxcc);
    EXPECT_EQ(match->entry->name, r.entry);
    EXPECT_EQ(match->continent, r.continent);
    EXPECT_EQ(match->cq_zone, r.cq_zone);
    EXPECT_EQ(match->itu_zone, r.itu_zone);
  }
}

TEST_F(DebianCountryFile, PositionsAndTheFileItself) {
  // cty.csv writes longitudes west positive: W1AW's 91.87 is 91.87 degrees west.
  const auto w1aw = lookup_dxcc(table(), "W1AW");
  ASSERT_TRUE(w1aw.has_value());
  EXPECT_DOUBLE_EQ(w1aw->latitude, 37.60);
  EXPECT_DOUBLE_EQ(w1aw->longitude, -91.87);
  EXPECT_EQ(w1aw->entity->prefix, "K");
  const auto it9 = lookup_dxcc(table(), "IT9ABC");
  ASSERT_TRUE(it9.has_value());
  EXPECT_DOUBLE_EQ(it9->longitude, 14.0) << "Sicily's own position, east of Greenwich";
  EXPECT_EQ(it9->entity->prefix, "I");

  EXPECT_EQ(load_->info->entities, 340u) << "346 records, six of them parts counted under another number";
  EXPECT_EQ(table().entries().size(), 346u);
  EXPECT_EQ(load_->info->updated_from, "version");
  EXPECT_EQ(load_->skipped, 0u);
}

TEST_F(DebianCountryFile, EntitiesByNumberAndLoggedQsos) {
  ASSERT_NE(entity_by_dxcc(table(), 248), nullptr);
  EXPECT_EQ(entity_by_dxcc(table(), 248)->name, "Italy") << "not Sicily or African Italy";
  EXPECT_EQ(entity_by_dxcc(table(), 279)->name, "Scotland");
  EXPECT_EQ(entity_by_dxcc(table(), 0), nullptr);
  EXPECT_EQ(entity_by_dxcc(table(), 2), nullptr) << "Abu Ail, deleted from the list";

  struct Qso {
    const char* dxcc_field;
    const char* call;
    const char* entity;  // nullptr: none
    const char* why;
  } qsos[] = {
      {"248", "W1AW", "Italy", "a valid DXCC field wins over the call"},
      {" 291 ", "IT9ABC", "United States", "the field as ADIF writes numbers"},
      {"", "IT9ABC", "Italy", "no field: the call decides"},
      {"0", "W1AW", "United States", "0 means none: the call decides"},
      {"2", "VQ9X", "Chagos Islands", "a deleted entity's number is not in the file: the call decides"},
      {"two", "W1AW/MM", nullptr, "not a number, and the call has no entity"},
  };
  for (const auto& q : qsos) {
    SCOPED_TRACE(q.why);
    const DxccEntity* entity = qso_entity(table(), q.dxcc_field, q.call);
    if (!q.entity) {
      EXPECT_EQ(entity, nullptr);
    } else {
      ASSERT_NE(entity, nullptr);
      EXPECT_EQ(entity->name, q.entity);
    }
  }
}

// Every exact call the file lists looks up to a record of its entity with the zones that
// listing gives, read here straight from the text of each record.
TEST_F(DebianCountryFile, EveryExactCallOfTheFile) {
  std::ifstream in(DEBIAN_FILE);
  std::string line;
  const std::regex listing(R"(^=([A-Z0-9/]+)(?:\((\d+)\))?(?:\[(\d+)\])?$)");
  size_t checked = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream parts(line);
    std::string field;
    for (int i = 0; i < 9 && std::getline(parts, field, ','); ++i) fields.push_back(field);
    std::string list;
    std::getline(parts, list, ';');
    ASSERT_EQ(fields.size(), 9u) << line;
    std::stringstream tokens(list);
    std::string token;
    while (tokens >> token) {
      std::smatch m;
      if (!std::regex_match(token, m, listing)) continue;
      const std::string call = m[1];
      if (call.find_first_of("0123456789") == std::string::npos) continue;  // "VERSION"
      SCOPED_TRACE(call);
      const auto match = lookup_dxcc(table(), call);
      ASSERT_TRUE(match.has_value());
      EXPECT_EQ(match->entity->dxcc, std::stoi(fields[2]));
      EXPECT_EQ(match->cq_zone, m[2].matched ? std::stoi(m[2]) : std::stoi(fields[4]));
      EXPECT_EQ(match->itu_zone, m[3].matched ? std::stoi(m[3]) : std::stoi(fields[5]));
      ++checked;
    }
  }
  EXPECT_GT(checked, 18000u) << "the file lists about 18,700 exact calls";
}

}  // namespace
}  // namespace quillmere
