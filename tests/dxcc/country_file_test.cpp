// The country file reader: a small file of its own (tests/dxcc/fixtures/edge_cases.csv) for
// the form's edge cases, and the files that cannot be used.
#include "dxcc/country_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

fs::path fixture(const std::string& name) { return fs::path(QUILLMERE_SOURCE_ROOT) / "tests" / "dxcc" / "fixtures" / name; }

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct Expect {
  const char* call;
  std::optional<const char*> entity;  // nothing: no entity
  const char* entry;
  const char* continent;
  int cq_zone;
  int itu_zone;
  double latitude;
  double longitude;
  const char* why;
};

void expect_lookups(const DxccTable& table) {
  const Expect cases[] = {
      {"W1AW", "United States", "United States", "NA", 5, 8, 38.0, -92.0, "the record's own values; longitude turned east positive"},
      {"K2KW", "United States", "United States", "NA", 3, 8, 38.0, -92.0, "an exact call's CQ zone override"},
      {"W1XYZ", "United States", "United States", "NA", 4, 7, 38.0, -92.0, "an exact call on the list's second line"},
      {"K7ABC", "United States", "United States", "NA", 3, 6, 38.0, -92.0, "a prefix on the list's second line, both zones overridden"},
      {"N2NL/MM", "United States", "United States", "NA", 7, 8, 38.0, -92.0, "an exact /MM call has the entity the file gives it"},
      {"4U1A", "Austria", "Vienna Intl Ctr", "EU", 15, 28, 48.25, 16.25, "listed twice: the entity is Austria, the place the finer listing's"},
      {"OE1ABC", "Austria", "Austria", "EU", 15, 28, 47.0, 13.0, "the entity's own prefix"},
      {"ZZ1AB", std::nullopt, "", "", 0, 0, 0, 0, "the malformed record is left out"},
      {"VP8DXU", "South Shetland Islands", "South Shetland Islands", "AN", 13, 73, -62.25, -58.75, "continent and position overrides"},
      {"CE9AA", "South Shetland Islands", "South Shetland Islands", "AN", 12, 73, -62.0, -58.5, "continent and CQ zone overrides on a prefix"},
      {"KC4AAA", "South Shetland Islands", "South Shetland Islands", "SA", 13, 74, -62.0, -58.5,
       "its malformed exact listing is left out: the prefix KC4 decides"},
      {"VE2ABC", "Canada", "Canada", "NA", 5, 4, 44.0, -79.0, "a record without its ';' keeps its list"},
      {"JA1ABC", "Japan", "Japan", "AS", 25, 45, 36.0, 138.5, "the record after one without ';' is read as a record"},
      {"3D2EU", "Rotuma Island", "Rotuma Island", "OC", 32, 56, -12.5, 177.0, "a list separated by commas, second line"},
      {"3D2AG/P", "Rotuma Island", "Rotuma Island", "OC", 32, 56, -12.5, 177.0, "a list separated by commas, first line"},
      {"TA1ABC", "Asiatic Turkey", "European Turkey", "EU", 20, 39, 41.0, 29.0,
       "a part counts under the entity of its number, even when listed first"},
      {"EA8/DL1ABC", "Canary Islands", "Canary Islands", "AF", 33, 36, 28.0, -16.0, "a location prefix before the call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + ": " + c.why);
    const auto match = lookup_dxcc(table, c.call);
    if (!c.entity) {
      EXPECT_FALSE(match.has_value());
      continue;
    }
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->entity->name, *c.entity);
    EXPECT_EQ(match->entry->name, c.entry);
    EXPECT_EQ(match->continent, c.continent);
    EXPECT_EQ(match->cq_zone, c.cq_zone);
    EXPECT_EQ(match->itu_zone, c.itu_zone);
    EXPECT_DOUBLE_EQ(match->latitude, c.latitude);
    EXPECT_DOUBLE_EQ(match->longitude, c.longitude);
  }
}

TEST(CountryFile, EdgeCasesOfTheForm) {
  const std::string text = test_support::read_file(fixture("edge_cases.csv"));
  for (const auto& [form, body] : {std::pair{"LF", text}, std::pair{"CR LF", crlf(text)}}) {
    SCOPED_TRACE(form);
    const CountryText parsed = parse_country_text(body);
    expect_lookups(*parsed.table);
    EXPECT_EQ(parsed.version, "2024-01-15");
    EXPECT_EQ(parsed.skipped, 2u) << "the record of line 8 and the exact call KC4AAA(99)";
    EXPECT_EQ(parsed.first_skipped_line, 8u);
    EXPECT_EQ(parsed.table->entries().size(), 12u);
    EXPECT_EQ(parsed.table->dxcc_count(), 10u) << "Vienna and European Turkey share their entities' numbers";
    ASSERT_NE(entity_by_dxcc(*parsed.table, 390), nullptr);
    EXPECT_EQ(entity_by_dxcc(*parsed.table, 390)->name, "Asiatic Turkey");
    EXPECT_EQ(entity_by_dxcc(*parsed.table, 999), nullptr);
  }
}

TEST(CountryFile, TextWithoutRecords) {
  for (const auto& text : {std::string(), std::string("\n\n"), std::string("<CALL:4>W1AW<EOR>\n"),
                           std::string("Canary Islands:   33:  36:  AF:   28.00:   16.00:    0.0:  EA8:\n    EA8,EB8;\n")}) {
    SCOPED_TRACE(text);
    const CountryText parsed = parse_country_text(text);
    EXPECT_TRUE(parsed.table->entries().empty());
    EXPECT_FALSE(parsed.version.has_value());
  }
}

TEST(CountryFile, ReadsTheFileAndTellsItsVersion) {
  const CountryFileLoad load = read_country_file(fixture("edge_cases.csv"));
  ASSERT_TRUE(load.table) << load.error.value_or("");
  EXPECT_FALSE(load.error.has_value());
  ASSERT_TRUE(load.info.has_value());
  EXPECT_EQ(load.info->path, fixture("edge_cases.csv").string());
  EXPECT_EQ(load.info->entities, 10u);
  EXPECT_EQ(load.info->updated, "2024-01-15");
  EXPECT_EQ(load.info->updated_from, "version");
  EXPECT_EQ(load.skipped, 2u);
  EXPECT_EQ(load.first_skipped_line, 8u);
}

TEST(CountryFile, WithoutAVersionEntryTheFileTimeTellsTheDay) {
  TempDir dir;
  const auto path = dir / "cty.csv";
  write_file(path, "EA8,Canary Islands,29,AF,33,36,28.00,16.00,0.0,EA8;\n");
  // 2024-03-09 23:59:50 UTC
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1710028790));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
  const CountryFileLoad load = read_country_file(path);
  ASSERT_TRUE(load.info.has_value());
  EXPECT_EQ(load.info->updated, "2024-03-09");
  EXPECT_EQ(load.info->updated_from, "file_time");
}

TEST(CountryFile, FilesThatCannotBeUsed) {
  TempDir dir;
  write_file(dir / "notes.txt", "these are not the records of a country file\n");
  // A file one byte over the bound (sparse: no 4 MiB is written).
  write_file(dir / "huge.csv", "EA8,Canary Islands,29,AF,33,36,28.00,16.00,0.0,EA8;\n");
  fs::resize_file(dir / "huge.csv", MAX_COUNTRY_FILE_BYTES + 1);
  fs::create_directory(dir / "folder.csv");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "missing.csv", "Country file " + (dir / "missing.csv").string() + " not found"},
      {dir / "folder.csv", "Country file " + (dir / "folder.csv").string() + " is not a regular file"},
      {dir / "huge.csv", "Country file " + (dir / "huge.csv").string() + " is larger than 4 MiB"},
      {dir / "notes.txt", "Country file " + (dir / "notes.txt").string() + " holds no country record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const CountryFileLoad load = read_country_file(c.path);
    EXPECT_EQ(load.table, nullptr);
    EXPECT_FALSE(load.info.has_value());
    EXPECT_EQ(load.error, c.error);
  }
}

TEST(CountryFile, AFileWithoutReadPermission) {
#ifdef _WIN32
  GTEST_SKIP() << "permission bits do not keep a file from being read on Windows";
#else
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permission bits";
#endif
  TempDir dir;
  write_file(dir / "cty.csv", "EA8,Canary Islands,29,AF,33,36,28.00,16.00,0.0,EA8;\n");
  fs::permissions(dir / "cty.csv", fs::perms::none);
  const CountryFileLoad load = read_country_file(dir / "cty.csv");
  EXPECT_EQ(load.table, nullptr);
  EXPECT_EQ(load.error, "Country file " + (dir / "cty.csv").string() + " cannot be read");
}

TEST(CountryFile, DebiansCtyDatIsNotTheCsvForm) {
  const fs::path dat = "/usr/share/hamradio-files/cty.dat";
  if (!fs::exists(dat)) GTEST_SKIP() << dat << " is not installed (Debian package hamradio-files)";
  const CountryFileLoad load = read_country_file(dat);
  EXPECT_EQ(load.table, nullptr);
  EXPECT_EQ(load.error, "Country file " + dat.string() + " holds no country record");
}

}  // namespace
}  // namespace quillmere
