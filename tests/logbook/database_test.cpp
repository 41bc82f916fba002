// The station store against a real SQLite file in a temporary directory: schema and WAL,
// events, profiles, record keys, import, worked calls (also after changes made by other
// connections) and export.
#include "logbook/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dxcc/country_file.hpp"
#include "logbook/event_pruner.hpp"
#include "logbook/logbook_export.hpp"
#include "logbook/sha256.hpp"
#include "logbook/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Runs SQL on a connection of its own (like another program would) and returns the rows.
Rows query(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
  sqlite3_busy_timeout(db, 5000);
  Rows rows;
  char* error = nullptr;
  int rc = sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        std::vector<std::string> row;
        for (int i = 0; i < n; ++i) row.emplace_back(values[i] ? values[i] : "<null>");
        static_cast<Rows*>(out)->push_back(std::move(row));
        return 0;
      },
      &rows, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(message);
  return rows;
}

std::vector<std::string> column(const Rows& rows, size_t index = 0) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(index));
  return out;
}

// Debian's country file (null when hamradio-files is not installed).
std::shared_ptr<const DxccTable> debian_table() {
  static const std::shared_ptr<const DxccTable> table = read_country_file("/usr/share/hamradio-files/cty.csv").table;
  return table;
}

// Every member of two logbook indexes but their source.
void expect_same_index(const LogbookIndex& index, const LogbookIndex& fresh) {
  EXPECT_EQ(index.calls, fresh.calls);
  EXPECT_EQ(index.call_bands, fresh.call_bands);
  EXPECT_EQ(index.grid_prefixes, fresh.grid_prefixes);
  EXPECT_EQ(index.dxcc_table, fresh.dxcc_table);
  EXPECT_EQ(index.entities, fresh.entities);
  EXPECT_EQ(index.entity_bands, fresh.entity_bands);
  EXPECT_EQ(index.awards.entity_bands, fresh.awards.entity_bands);
  EXPECT_EQ(index.awards.continents, fresh.awards.continents);
  EXPECT_EQ(index.awards.cq_zones, fresh.awards.cq_zones);
}

const std::string HEADER =
    "Quillmere ADIF export\n<ADIF_VER:5>3.1.7<PROGRAMID:9>Quillmere<PROGRAMVERSION:5>0.5.1<EOH>\n";

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { db.initialize(); }
  std::filesystem::path file() const { return dir.path() / "quillmere.db"; }
  Rows sql(const std::string& text) const { return query(file(), text); }

  test_support::TempDir dir;
  Database db{dir.path() / "quillmere.db"};
};

TEST_F(DatabaseTest, InitializeCreatesTheSchemaInWalModeAndCanBeRepeated) {
  EXPECT_EQ(sql("PRAGMA journal_mode"), (Rows{{"wal"}}));
  db.initialize();
  EXPECT_EQ(column(sql("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid")),
            (std::vector<std::string>{"profiles", "qsos", "adif_records", "idx_adif_records_call",
                                      "idx_adif_records_date_time", "event_log", "watchlist", "logbook_changes",
                                      "adif_records_rows_changed", "adif_records_deleted", "qsos_changed",
                                      "qsos_deleted"}));
  EXPECT_EQ(sql("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_adif_records_call'"), (Rows{{"adif_records"}}));
  // The export walks the date index: no sort of the whole table before its first row.
  EXPECT_EQ(column(sql("EXPLAIN QUERY PLAN SELECT adif FROM adif_records ORDER BY qso_date, time_on, id"), 3),
            (std::vector<std::string>{"SCAN adif_records USING INDEX idx_adif_records_date_time"}));
  // AUTOINCREMENT keys: the sequence table exists and ids are never reused.
  sql("INSERT INTO event_log (severity, event_type, detail) VALUES ('info', 'a', '{}');"
      "DELETE FROM event_log; INSERT INTO event_log (severity, event_type, detail) VALUES ('info', 'b', '{}')");
  EXPECT_EQ(sql("SELECT id FROM event_log"), (Rows{{"2"}}));
  sql("INSERT INTO qsos (station_profile_id, adif) VALUES ('p', 'x')");
  EXPECT_EQ(sql("SELECT lotw_status, qrz_status, n3fjp_status, length(created_at) FROM qsos"),
            (Rows{{"pending", "pending", "pending", "19"}}));

  // A file made before changes to a record's text were counted gets the trigger that counts them.
  sql("DROP TRIGGER adif_records_rows_changed; CREATE TRIGGER adif_records_changed AFTER UPDATE OF id, call, band, "
      "gridsquare ON adif_records BEGIN UPDATE logbook_changes SET n = n + 1; END");
  db.initialize();
  EXPECT_EQ(column(sql("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'adif_records' ORDER BY name")),
            (std::vector<std::string>{"adif_records_deleted", "adif_records_rows_changed"}));
  sql("INSERT INTO adif_records (record_key, call, adif) VALUES ('k', 'N0AA', '<CALL:4>N0AA<EOR>')");
  const Rows before = sql("SELECT n FROM logbook_changes");
  sql("UPDATE adif_records SET adif = '<CALL:4>N0AA<DXCC:3>291<EOR>'");
  EXPECT_EQ(std::stoi(sql("SELECT n FROM logbook_changes")[0][0]), std::stoi(before[0][0]) + 1);
}

TEST_F(DatabaseTest, AddEventStoresTextUnchangedAndMapsAsSortedJson) {
  db.add_event("info", "adif_imported",
               Json{{"records_received", 1}, {"imported", 1}, {"duplicates", 0}, {"invalid", 0}, {"worked_calls", 1}});
  db.add_event("warning", "stop_all_tx", std::string("plain {text}, kept"));
  db.add_event("info", "profile_saved", Json{{"profile_id", "ic705-demo"}});
  db.add_event("info", "x", Json{{"z", Json{{"b", true}, {"a", nullptr}}}, {"name", "Zoë"}, {"p", 10.0}});
  db.add_event("info", "service_stopped", Json::object());
  db.add_event("info", "y", "literal");
  db.add_event("info", "z", Json("json text stays text"));
  Rows rows = sql("SELECT severity, event_type, detail, length(created_at) FROM event_log ORDER BY id");
  EXPECT_EQ(rows, (Rows{
                      {"info", "adif_imported",
                       "{\"duplicates\": 0, \"imported\": 1, \"invalid\": 0, \"records_received\": 1, "
                       "\"worked_calls\": 1}",
                       "19"},
                      {"warning", "stop_all_tx", "plain {text}, kept", "19"},
                      {"info", "profile_saved", "{\"profile_id\": \"ic705-demo\"}", "19"},
                      {"info", "x", "{\"name\": \"Zo\\u00eb\", \"p\": 10.0, \"z\": {\"a\": null, \"b\": true}}", "19"},
                      {"info", "service_stopped", "{}", "19"},
                      {"info", "y", "literal", "19"},
                      {"info", "z", "json text stays text", "19"},
                  }));
}

TEST_F(DatabaseTest, SeedingFillsOnlyAnEmptyStoreInTheGivenOrder) {
  db.seed_profiles({default_705(), default_7300()});
  auto profiles = db.list_profiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0], default_705());
  EXPECT_EQ(profiles[1], default_7300());
  EXPECT_EQ(sql("SELECT payload FROM profiles WHERE id = 'ic705-demo'"), (Rows{{profile_payload(default_705())}}));

  // A store holding any profile, even a foreign one, is left alone.
  test_support::TempDir other_dir;
  Database other(other_dir.path() / "quillmere.db");
  other.initialize();
  StationProfile mine = default_705();
  mine.id = "mine";
  other.save_profile(mine);
  other.seed_profiles({default_705(), default_7300()});
  auto kept = other.list_profiles();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "mine");
}

TEST_F(DatabaseTest, ListingOrdersByUpdateTimeThenIdAndSavingRefreshesTheTime) {
  StationProfile a = default_705();
  a.id = "b-profile";
  StationProfile b = default_705();
  b.id = "a-profile";
  StationProfile c = default_705();
  c.id = "c-profile";
  db.save_profile(a);
  db.save_profile(b);
  db.save_profile(c);
  // Same second: by id.
  sql("UPDATE profiles SET updated_at = '2024-01-01 00:00:00'");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& p : db.list_profiles()) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"a-profile", "b-profile", "c-profile"}));
  // Saving again replaces the payload and moves it behind the older ones.
  a.location = "Garden";
  db.save_profile(a);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a-profile", "c-profile", "b-profile"}));
  EXPECT_EQ(db.list_profiles().back().location, "Garden");
  EXPECT_EQ(sql("SELECT count(*) FROM profiles"), (Rows{{"3"}}));
}

TEST_F(DatabaseTest, AnInvalidStoredPayloadFailsTheListing) {
  db.save_profile(default_705());
  sql("UPDATE profiles SET payload = '{\"id\": \"ic705-demo\", \"default_power_w\": 500}'");
  EXPECT_THROW(db.list_profiles(), InvalidValue);
  EXPECT_THROW(db.seed_profiles({default_705()}), InvalidValue);
  sql("UPDATE profiles SET payload = 'not json'");
  EXPECT_THROW(db.list_profiles(), InvalidValue);
}

TEST(AdifKey, HashesTheEightIdentifyingFields) {
  AdifRecord r{{"CALL", "w1aw"}, {"QSO_DATE", "20240101"}, {"TIME_ON", "1200"}, {"BAND", "20m"}, {"MODE", "FT8"}};
  EXPECT_EQ(Database::adif_key_text(r), "W1AW|20240101|1200|20M||FT8||");
  EXPECT_EQ(Database::adif_key(r), "a99fda776b44d4a75beb6fa4b2b80da4cbdbb4958525997c904af02090915cea");

  struct Case {
    AdifRecord record;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {AdifRecord{{"CALL", " w1aw "}, {"QSO_DATE", "20240101"}, {"TIME_ON", "1200"}, {"RST_SENT", "-10"},
                  {"GRIDSQUARE", "FN31"}, {"STATION_CALLSIGN", "dl1äß"}, {"SUBMODE", "x"}, {"FREQ", "14.074"}},
       "W1AW|20240101|1200||14.074||X|DL1ÄSS", "other fields ignored; Unicode upper-casing"},
      {AdifRecord{{"CALL", "W1AW"}, {"BAND", "20m"}}, "<CALL:4>W1AW<BAND:3>20M<EOR>", "no date: whole text"},
      {AdifRecord{{"CALL", "W1AW"}, {"QSO_DATE", ""}, {"TIME_ON", "1200"}}, "<CALL:4>W1AW<QSO_DATE:0><TIME_ON:4>1200<EOR>",
       "empty date: whole text"},
      {AdifRecord{{"CALL", "W1AW"}, {"QSO_DATE", "2024"}, {"TIME_ON", ""}}, "<CALL:4>W1AW<QSO_DATE:4>2024<TIME_ON:0><EOR>",
       "empty time: whole text"},
      {AdifRecord{{"CALL", "W1AW"}, {"QSO_DATE", "  "}, {"TIME_ON", "1200"}}, "W1AW||1200|||||",
       "a date of blanks counts as present"},
      {AdifRecord{{"name", "straße"}}, "<NAME:6>STRASSE<EOR>", "whole text upper-cased, lengths kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Database::adif_key_text(c.record), c.text);
    EXPECT_EQ(Database::adif_key(c.record).size(), 64u);
  }
  EXPECT_EQ(Database::adif_key(AdifRecord{{"CALL", "W1AW"}, {"BAND", "20m"}}),
            "d5740e86f1c1d7d519ec2e14d849cf87e098dcfa9bd265a42f784d9f73e61c39");

  // A record keyed on its whole text is hashed piece by piece as it is written: the key is
  // the digest of the whole upper-cased text, also where a value spans many pieces and a
  // character lies across their ends.
  std::string long_value = "x";
  for (int i = 0; i < 100000; ++i) long_value += "\xC3\xA9";  // é
  for (const AdifRecord& record :
       {AdifRecord{{"CALL", "W1AW"}, {"COMMENT", long_value}},
        AdifRecord{{"CALL", "W1AW"}, {"EOR", "left out"}, {" name ", "straße"}, {"COMMENT", long_value}}}) {
    const std::string text = Database::adif_key_text(record);
    ASSERT_EQ(text.find("\xC3\xA9"), std::string::npos) << "every é upper-cased";
    EXPECT_EQ(Database::adif_key(record), sha256_hex(text));
  }
}

TEST_F(DatabaseTest, ImportCountsStoresAndDeduplicates) {
  const std::string text =
      "Exported by a logger\n<ADIF_VER:5>3.1.4<eoh>\n"
      "<call:4>w1aw <qso_date:8:d>20240101 <time_on:4>1200 <band:3>20m <mode:3>ft8 <gridsquare:4>fn31 <eor>\n"
      "<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20M<MODE:3>FT8<RST_SENT:3>-10<EOR>\n"
      "<CALL:3>   <QSO_DATE:8>20240101<TIME_ON:4>1300<EOR>\n"
      "<QSO_DATE:8>20240101<TIME_ON:4>1300<EOR>\n"
      "<CALL:5>dl1äb<QSO_DATE:9> 20240102<TIME_ON:4>0900<BAND:3>40m<EOR>\n";
  Json summary = db.import_adi(text);
  EXPECT_EQ(summary.dump(), R"({"records_received":5,"imported":2,"duplicates":1,"invalid":2,"worked_calls":2})");
  EXPECT_EQ(sql("SELECT call, qso_date, time_on, band, mode, gridsquare, adif, source, length(record_key) "
                "FROM adif_records ORDER BY id"),
            (Rows{{"W1AW", "20240101", "1200", "20M", "FT8", "FN31",
                   "<CALL:4>w1aw<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<MODE:3>ft8<GRIDSQUARE:4>fn31<EOR>",
                   "import", "64"},
                  {"DL1ÄB", "20240102", "0900", "40M", "", "", "<CALL:5>dl1äb<QSO_DATE:9> 20240102<TIME_ON:4>0900<BAND:3>40m<EOR>",
                   "import", "64"}}));
  EXPECT_EQ(sql("SELECT record_key FROM adif_records WHERE call = 'W1AW'"),
            (Rows{{Database::adif_key(parse_adi(text)[0])}}));

  // The same file again: every stored record is a duplicate, nothing changes.
  Json again = db.import_adi(text, "second");
  EXPECT_EQ(again.dump(), R"({"records_received":5,"imported":0,"duplicates":3,"invalid":2,"worked_calls":2})");
  EXPECT_EQ(sql("SELECT count(*) FROM adif_records"), (Rows{{"2"}}));
  EXPECT_EQ(db.worked_calls(), (std::set<std::string>{"DL1ÄB", "W1AW"}));
}

// A record larger than any QSO (a hostile file's 8-bit value, a list of field names) is
// counted invalid and not stored; the records around it are, and one just within the bound is.
TEST_F(DatabaseTest, ARecordAboveTheLargestImportedSizeIsInvalid) {
  const std::string head = "<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<COMMENT:";
  auto record_of = [&](size_t text_bytes, char fill) {
    const size_t value = text_bytes - head.size() - 7 - 1;  // the length's 7 digits and ">"
    return head + std::to_string(value) + ">" + std::string(value, fill) + "<EOR>";
  };
  const std::string within = record_of(LARGEST_IMPORTED_RECORD_BYTES, 'a');
  const std::string above = record_of(LARGEST_IMPORTED_RECORD_BYTES + 1, '\x80');
  ASSERT_EQ(within.size(), LARGEST_IMPORTED_RECORD_BYTES + 5);
  std::string names = "<CALL:4>K1AB";
  while (names.size() <= LARGEST_IMPORTED_RECORD_BYTES) names += "<F" + std::to_string(names.size()) + ":0>";
  const std::string text = "<CALL:4>K2AB<EOR>" + above + names + "<EOR>" + within + "<CALL:4>K3AB<EOR>";
  const Json summary = db.import_adi(text, "import", AdiEncoding::Windows1252);
  EXPECT_EQ(summary.dump(), R"({"records_received":5,"imported":3,"duplicates":0,"invalid":2,"worked_calls":3})");
  EXPECT_EQ(sql("SELECT call, length(adif) FROM adif_records ORDER BY id"),
            (Rows{{"K2AB", "17"}, {"W1AW", std::to_string(within.size())}, {"K3AB", "17"}}));
}

TEST_F(DatabaseTest, RecordsWithoutDateOrTimeAreDuplicatesOnlyWhenTheirFieldsAgree) {
  Json s = db.import_adi(
      "<CALL:4>W1AW<BAND:3>20m<EOR>"
      "<call:4>w1aw<band:3>20M<EOR>"        // differs only in letter case: duplicate
      "<BAND:3>20m<CALL:4>W1AW<EOR>"        // other order: a different QSO
      "<CALL:4>W1AW<BAND:3>20m<RST:2>59<EOR>");  // one more field: different
  EXPECT_EQ(s["imported"], 3);
  EXPECT_EQ(s["duplicates"], 1);
}

TEST_F(DatabaseTest, AParseFailureLeavesTheStoreUntouched) {
  EXPECT_THROW(db.import_adi("<CALL:4>W1AW<EOR><CALL:4>K1AB"), AdifError);
  EXPECT_THROW(db.import_adi(""), AdifError);
  EXPECT_EQ(sql("SELECT count(*) FROM adif_records"), (Rows{{"0"}}));
}

TEST_F(DatabaseTest, ADatabaseFailureRollsTheWholeImportBack) {
  sql("CREATE TRIGGER refuse BEFORE INSERT ON adif_records WHEN NEW.call = 'BOOM' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_THROW(db.import_adi("<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>"
                             "<CALL:4>K1AB<QSO_DATE:8>20240101<TIME_ON:4>1201<EOR>"
                             "<CALL:4>boom<QSO_DATE:8>20240101<TIME_ON:4>1202<EOR>"),
               sqlite::DatabaseError);
  EXPECT_EQ(sql("SELECT count(*) FROM adif_records"), (Rows{{"0"}}));
  EXPECT_TRUE(db.worked_calls().empty());
}

TEST_F(DatabaseTest, WorkedCallsJoinTheLogbookAndParsableLegacyRows) {
  db.import_adi("<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR><CALL:4>K1AB<QSO_DATE:8>20240101<TIME_ON:4>1300<EOR>");
  sql("INSERT INTO qsos (station_profile_id, adif) VALUES "
      "('p', '<CALL:6> ve3xx <EOR><CALL:3>   <EOR><CALL:4>w1aw<EOR>'),"
      "('p', '<CALL:4>N0ZZ'),"           // does not parse: skipped
      "('p', '<CALL:5>straß<EOR>')");
  EXPECT_EQ(db.worked_calls(), (std::set<std::string>{"K1AB", "STRASS", "VE3XX", "W1AW"}));
}

TEST_F(DatabaseTest, WorkedCallsFollowChangesMadeByOtherConnectionsAndFiles) {
  EXPECT_TRUE(db.worked_calls().empty());
  db.import_adi("<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>");
  EXPECT_EQ(db.worked_calls(), (std::set<std::string>{"W1AW"}));
  auto before = db.worked_calls_shared();
  EXPECT_EQ(db.worked_calls_shared(), before) << "an unchanged file answers from the cache";

  // Another program writes to the file: the next answer sees it.
  sql("INSERT INTO qsos (station_profile_id, adif) VALUES ('p', '<CALL:4>K1AB<EOR>')");
  EXPECT_EQ(db.worked_calls(), (std::set<std::string>{"K1AB", "W1AW"}));
  sql("INSERT INTO adif_records (record_key, call, adif) VALUES ('k', 'n0zz', '<CALL:4>n0zz<EOR>')");
  EXPECT_EQ(db.worked_calls(), (std::set<std::string>{"K1AB", "N0ZZ", "W1AW"}));
  // A second Database on the same file (another process's view) sees the same.
  Database twin(file());
  EXPECT_EQ(twin.worked_calls(), db.worked_calls());

  // The file is replaced by another one: the answer follows the new file.
  // (made by a program that has closed it since)
  std::filesystem::path replacement = dir.path() / "other.db";
  {
    Database other(replacement);
    other.initialize();
    other.import_adi("<CALL:4>VE3X<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>");
  }
  std::filesystem::remove(file().string() + "-wal");
  std::filesystem::remove(file().string() + "-shm");
  std::filesystem::rename(replacement, file());
  EXPECT_EQ(db.worked_calls(), (std::set<std::string>{"VE3X"}));
}

// The import brings the cached index up to date from the rows it stored; it must equal the
// index read afresh from the file, whatever the file held before and whatever was refused.
TEST_F(DatabaseTest, TheIndexAfterAnImportEqualsOneReadFromTheFile) {
  // With the country file where it is installed, so that the entities are compared too.
  db.use_dxcc_table(debian_table());
  auto same_as_file = [this](const LogbookIndex& index) {
    Database other(file());  // a second Database: read from the file
    other.use_dxcc_table(debian_table());
    expect_same_index(index, *other.logbook_index());
  };
  sql("INSERT INTO qsos (station_profile_id, adif) VALUES ('p', '<CALL:4>ve3x<BAND:3>40m<GRIDSQUARE:4>fn03<EOR>')");
  db.import_adi("<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<GRIDSQUARE:4>FN31<EOR>");
  ASSERT_TRUE(db.logbook_index()->grid_logged("FN31"));

  Json summary = db.import_adi(
      // the same QSO with another locator: a duplicate, so its locator is not logged
      "<CALL:4>w1aw<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20M<GRIDSQUARE:4>JO22<EOR>"
      "<CALL:6> dl1ßb<QSO_DATE:8>20240102<TIME_ON:4>0900<BAND:5> 40m <GRIDSQUARE:6>jo62qm<DXCC:3>223<EOR>"
      "<CALL:4>K1AB<QSO_DATE:8>20240103<TIME_ON:4>1000<EOR>"   // no band, no locator
      "<CALL:3>   <QSO_DATE:8>20240103<TIME_ON:4>1100<GRIDSQUARE:4>KP20<EOR>"  // no call: not stored
      "<CALL:4>VE3X<QSO_DATE:8>20240104<TIME_ON:4>1200<BAND:3>6m<GRIDSQUARE:2>fn<EOR>");
  EXPECT_EQ(summary["imported"], 3);
  EXPECT_EQ(summary["duplicates"], 1);
  auto index = db.logbook_index();
  EXPECT_EQ(summary["worked_calls"], index->calls.size());
  EXPECT_EQ(index->calls, (std::set<std::string>{"DL1SSB", "K1AB", "VE3X", "W1AW"}));
  EXPECT_TRUE(index->worked_on_band("dl1ssb", "40m"));
  EXPECT_TRUE(index->worked_on_band("VE3X", "40M"));  // from the legacy table
  EXPECT_TRUE(index->grid_logged("JO62"));
  EXPECT_FALSE(index->grid_logged("JO22"));
  EXPECT_FALSE(index->grid_logged("KP20"));
  if (debian_table()) {
    // W1AW and K1AB: the United States; DL1SSB: England by its DXCC field; VE3X: Canada, on
    // 40m from the legacy table, where it does not count for awards.
    EXPECT_EQ(index->entities, (std::unordered_set<int>{291, 223, 1}));
    EXPECT_TRUE(index->entity_worked_on_band(223, "40m"));
    EXPECT_FALSE(index->entity_worked_on_band(230, "40m")) << "Germany only by the call, which the field overrides";
    EXPECT_TRUE(index->entity_worked_on_band(1, "40M"));
    // VE3X's logbook row counts for Canada (its band as stored: "6M<", by the record's length).
    EXPECT_EQ(index->awards.entity_bands,
              (std::map<int, std::set<std::string>>{{1, {"6M<"}}, {223, {"40M"}}, {291, {"20M"}}}));
  }
  same_as_file(*index);

  // A refused text changes nothing; a later write by another connection is seen.
  EXPECT_THROW(db.import_adi("<CALL:4>N0ZZ<QSO_DATE:8>20240105<TIME_ON:4>1200<EOR><CALL:4>N0YY"), AdifError);
  EXPECT_EQ(db.logbook_index()->calls.count("N0ZZ"), 0u);
  same_as_file(*db.logbook_index());
  sql("INSERT INTO adif_records (record_key, call, band, gridsquare, adif) VALUES ('k', 'n0zz', '2m', 'EM', 'x')");
  EXPECT_TRUE(db.logbook_index()->worked_on_band("N0ZZ", "2M"));
  same_as_file(*db.logbook_index());
}

// Other connections change the file in every way: the cached index keeps itself for a commit
// that leaves the logbook alone, adds the rows of one that only added rows, and is read
// again for any other; each time it equals the index read afresh from the file.
TEST_F(DatabaseTest, TheIndexFollowsEveryKindOfChangeByOtherConnections) {
  db.use_dxcc_table(debian_table());
  db.import_adi("<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<GRIDSQUARE:4>FN31<EOR>"
                "<CALL:4>K1AB<QSO_DATE:8>20240102<TIME_ON:4>1200<BAND:3>40m<EOR>");
  sql("INSERT INTO qsos (station_profile_id, adif) VALUES ('p', '<CALL:4>VE3X<BAND:3>15m<EOR>')");
  struct Case {
    std::string sql;
    bool same_index;  // the cached index itself is kept
    const char* why;
  } cases[] = {
      {"INSERT INTO event_log (severity, event_type, detail) VALUES ('info', 'x', '{}')", true,
       "an event: the logbook is untouched"},
      {"UPDATE qsos SET lotw_status = 'done'", true, "an uploader's status column: not read by the index"},
      {"INSERT INTO adif_records (record_key, call, band, adif) VALUES ('k1', 'N0AA', '6m', 'x')", false,
       "a row added after the last"},
      {"INSERT INTO qsos (station_profile_id, adif) VALUES ('p', '<CALL:4>N0BB<GRIDSQUARE:4>EM10<EOR>')", false,
       "a legacy row added"},
      {"UPDATE adif_records SET band = '2m' WHERE call = 'N0AA'", false, "a band changed"},
      {"UPDATE adif_records SET adif = '<CALL:4>N0AA<DXCC:3>230<EOR>' WHERE call = 'N0AA'", false,
       "a record's text changed: the DXCC field is read from it"},
      {"DELETE FROM adif_records WHERE call = 'K1AB'", false, "a row deleted"},
      {"INSERT INTO adif_records (id, record_key, call, adif) VALUES (2, 'k2', 'N0CC', 'x')", false,
       "a row added before the last id (where the deleted one was)"},
      {"UPDATE qsos SET adif = '<CALL:4>N0DD<EOR>' WHERE adif LIKE '%VE3X%'", false, "a legacy text changed"},
      {"DELETE FROM qsos WHERE adif LIKE '%N0BB%'", false, "a legacy row deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto before = db.logbook_index();
    sql(c.sql);
    const auto after = db.logbook_index();
    EXPECT_EQ(after == before, c.same_index);
    Database other(file());
    other.use_dxcc_table(debian_table());
    expect_same_index(*after, *other.logbook_index());
  }
  EXPECT_EQ(db.worked_calls(), (std::set<std::string>{"N0AA", "N0CC", "N0DD", "W1AW"}));
  EXPECT_TRUE(db.logbook_index()->worked_on_band("N0AA", "2m"));
  EXPECT_FALSE(db.logbook_index()->grid_logged("EM10"));
}

// Files of thousands of records: read and stored in many steps, still all or nothing.
TEST_F(DatabaseTest, ALargeImportIsAllOrNothingAndKeepsTheIndexExact) {
  // 3000 records; from the 1200th on, every tenth repeats the QSO of 1200 records before
  // (another locator); every 97th lacks a call.
  std::string text;
  long long repeats = 0;  // repeats of a stored QSO
  for (int i = 0; i < 3000; ++i) {
    const bool repeat = i >= 1200 && i % 10 == 9;
    const int q = repeat ? i - 1200 : i;
    repeats += repeat && q < 1200 && i % 97 != 5 && q % 97 != 5;
    std::string call;
    if (i % 97 != 5) call.append("K").append(std::to_string(q % 700)).append("X");
    const std::string date = "2024" + std::to_string(1000 + q % 1231).substr(0, 4);
    const std::string time = std::to_string(1000 + q % 1000);
    const std::string grid = (repeat ? "JJ" : std::string(1, static_cast<char>('A' + q % 18)) + "M") +
                             std::to_string(10 + q % 90);
    for (const std::string& piece : {"<CALL:" + std::to_string(call.size()) + ">", call, "<QSO_DATE:8>" + date,
                                     "<TIME_ON:4>" + time, "<BAND:3>" + std::to_string(10 + q % 7),
                                     std::string("m<GRIDSQUARE:4>"), grid, std::string("<EOR>\n")}) {
      text += piece;
    }
  }
  const std::string refused_at_the_end = text + "<CALL:4>N0ZZ";
  EXPECT_THROW(db.import_adi(refused_at_the_end), AdifError);
  EXPECT_EQ(sql("SELECT count(*) FROM adif_records"), (Rows{{"0"}}));
  EXPECT_TRUE(db.worked_calls().empty());

  sql("CREATE TRIGGER refuse BEFORE INSERT ON adif_records WHEN NEW.call = 'K650X' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  EXPECT_THROW(db.import_adi(text), sqlite::DatabaseError);
  EXPECT_EQ(sql("SELECT count(*) FROM adif_records"), (Rows{{"0"}}));
  EXPECT_TRUE(db.worked_calls().empty());
  sql("DROP TRIGGER refuse");

  Json summary = db.import_adi(text);
  const Rows stored = sql("SELECT count(*) FROM adif_records");
  EXPECT_EQ(summary["records_received"], 3000);
  EXPECT_EQ(summary["invalid"], 31);
  EXPECT_EQ(std::to_string(summary["imported"].get<long long>()), stored[0][0]);
  EXPECT_EQ(summary["imported"].get<long long>() + summary["duplicates"].get<long long>(), 3000 - 31);
  EXPECT_EQ(summary["duplicates"], repeats);
  auto index = db.logbook_index();
  auto fresh = Database(file()).logbook_index();
  EXPECT_EQ(summary["worked_calls"], fresh->calls.size());
  EXPECT_EQ(index->calls, fresh->calls);
  EXPECT_EQ(index->call_bands, fresh->call_bands);
  EXPECT_EQ(index->grid_prefixes, fresh->grid_prefixes);
  EXPECT_FALSE(index->grid_logged("JJ10")) << "only duplicates carried JJ locators";
}

TEST_F(DatabaseTest, ExportOrdersLogbookThenLegacyAndWritesEachQsoOnce) {
  EXPECT_EQ(db.export_adi(), HEADER);
  db.import_adi(
      "<CALL:2>C1<QSO_DATE:8>20240102<TIME_ON:4>0000<EOR>"
      "<CALL:2>A1<QSO_DATE:8>20240101<TIME_ON:4>2359<EOR>"
      "<CALL:2>B1<QSO_DATE:8>20240101<TIME_ON:4>0100<EOR>"
      "<CALL:2>N1<BAND:3>20m<EOR>"  // no date: sorts first
      "<CALL:2>D1<QSO_DATE:8>20240101<TIME_ON:4>0100<EOR>");
  sql("INSERT INTO qsos (station_profile_id, adif, created_at) VALUES "
      "('p', '<CALL:2>L2<EOR>', '2024-01-02 00:00:00'),"
      "('p', '<call:2>a1<qso_date:8>20240101<time_on:4>2359<rst:2>59<eor>', '2024-01-01 00:00:00'),"  // same QSO as A1
      "('p', 'broken <CALL:9>X', '2023-01-01 00:00:00'),"
      "('p', '<CALL:2>L1<EOR><CALL:2>L1<EOR>', '2024-01-01 00:00:00')");
  EXPECT_EQ(db.export_adi(), HEADER +
                                 "<CALL:2>N1<BAND:3>20m<EOR>\n"
                                 "<CALL:2>B1<QSO_DATE:8>20240101<TIME_ON:4>0100<EOR>\n"
                                 "<CALL:2>D1<QSO_DATE:8>20240101<TIME_ON:4>0100<EOR>\n"
                                 "<CALL:2>A1<QSO_DATE:8>20240101<TIME_ON:4>2359<EOR>\n"
                                 "<CALL:2>C1<QSO_DATE:8>20240102<TIME_ON:4>0000<EOR>\n"
                                 "<CALL:2>L1<EOR>\n"
                                 "<CALL:2>L2<EOR>\n");
}


// The export is one snapshot of the store, read in pieces: what other connections commit
// while it is under way is not in it, and every piece holds at least the piece size (the
// last row of a piece may go beyond it) until the file ends.
TEST_F(DatabaseTest, AnExportInPiecesIsOneSnapshotOfTheStore) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    const std::string call = "K" + std::to_string(i);
    text += "<CALL:" + std::to_string(call.size()) + ">" + call + "<QSO_DATE:8>2024" + (i % 2 ? "0102" : "0101") +
            "<TIME_ON:4>1200<COMMENT:20>a comment to fill it<EOR>\n";
  }
  db.import_adi(text);
  const std::string before = db.export_adi();

  std::unique_ptr<LogbookExport> exporter = db.open_export();
  std::string first;
  ASSERT_TRUE(exporter->next(first, 4096));
  // Another connection adds a QSO and a legacy row meanwhile.
  Database(file()).import_adi("<CALL:4>W1AW<QSO_DATE:8>20200101<TIME_ON:4>0000<EOR>");
  sql("INSERT INTO qsos (station_profile_id, adif) VALUES ('p', '<CALL:4>W2AW<EOR>')");
  std::vector<size_t> sizes{first.size()};
  std::string all = first;
  for (bool more = true; more;) {
    std::string piece;
    more = exporter->next(piece, 4096);
    sizes.push_back(piece.size());
    all += piece;
  }
  EXPECT_EQ(all, before) << "the export is the store as it was when it began";
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], 4096u) << "piece " << i;
    EXPECT_LT(sizes[i], 4096u + 100) << "piece " << i << ": at most one row beyond the piece size";
  }
  EXPECT_GT(sizes.size(), 30u);
  const std::string after = db.export_adi();
  EXPECT_NE(after.find("<CALL:4>W1AW"), std::string::npos);
  EXPECT_NE(after.find("<CALL:4>W2AW<EOR>\n"), std::string::npos);
}

// Events older than the retention go, in steps of a batch; a step whose rows are all newer
// ends the sweep.
TEST_F(DatabaseTest, PruningRemovesOldEventsInBatchesAndStopsAtNewerOnes) {
  // Ten events of 100 days ago, one of 89 days ago, then ten of today (in time order, as the
  // service writes them).
  for (int i = 0; i < 10; ++i) {
    sql("INSERT INTO event_log (severity, event_type, detail, created_at) "
        "VALUES ('info', 'old', '{}', datetime('now', '-100 days'))");
  }
  sql("INSERT INTO event_log (severity, event_type, detail, created_at) "
      "VALUES ('info', 'kept', '{}', datetime('now', '-89 days'))");
  for (int i = 0; i < 10; ++i) db.add_event("info", "new", Json::object());

  Database::PruneStep step = db.prune_events_step(90, 0, 4);
  EXPECT_EQ(step.removed, 4);
  EXPECT_FALSE(step.done);
  EXPECT_EQ(sql("SELECT count(*) FROM event_log WHERE event_type = 'old'"), (Rows{{"6"}})) << "one batch at a time";
  long long steps = 1;
  while (!step.done) {
    step = db.prune_events_step(90, step.last_id, 4);
    ++steps;
  }
  EXPECT_EQ(steps, 4) << "three steps with old rows, then one that finds none and ends the sweep";
  EXPECT_EQ(column(sql("SELECT event_type, count(*) FROM event_log GROUP BY event_type ORDER BY 1")),
            (std::vector<std::string>{"kept", "new"}));
  EXPECT_EQ(sql("SELECT count(*) FROM event_log"), (Rows{{"11"}}));
  EXPECT_TRUE(db.prune_events_step(90, 0, 4).done) << "nothing old is left";
  EXPECT_EQ(db.prune_events_step(90, 1000, 4).removed, 0) << "past the last row";
}

TEST_F(DatabaseTest, ThePrunerSweepsAtStartAndStopsAtOnce) {
  for (int i = 0; i < 25; ++i) {
    sql("INSERT INTO event_log (severity, event_type, detail, created_at) "
        "VALUES ('info', 'old', '{}', datetime('now', '-31 days'))");
  }
  db.add_event("info", "new", Json::object());
  EventPruner pruner(db, 30, {.batch = 4, .pause = std::chrono::milliseconds(1), .interval = std::chrono::hours(1)});
  pruner.start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sql("SELECT count(*) FROM event_log")[0][0] != "1" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(column(sql("SELECT event_type FROM event_log")), (std::vector<std::string>{"new"}));
  const auto stop_at = std::chrono::steady_clock::now();
  pruner.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(1))
      << "stop does not wait for the hour between sweeps";
}
}  // namespace
}  // namespace quillmere
