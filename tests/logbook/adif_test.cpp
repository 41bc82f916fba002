// The ADI codec: parsing rules, every refusal with its exact text, serialising and the
// export file.
#include "logbook/adif.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "logbook/database.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::vector<Fields> fields_of(const std::vector<AdifRecord>& records) {
  std::vector<Fields> out;
  for (const auto& r : records) out.push_back(r.fields());
  return out;
}

std::string message_of(std::string_view text) {
  try {
    parse_adi(text);
  } catch (const AdifError& e) {
    return e.what();
  }
  return "<no error>";
}

std::string message_of_8bit(std::string_view text) {
  try {
    parse_adi(text, AdiEncoding::Windows1252);
  } catch (const AdifError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(AdifWorkedExample, ParsesSerialisesAndExports) {
  const std::string text =
      "a sentence of free text\n"
      "<ADIF_VER:5>3.1.4 <eoh>\n"
      "<call:4>W1AW <qso_date:8:d>20240101 <TIME_ON:4>1200<band:3>20m<mode:3>FT8<gridsquare:4>FN31<submode:0><eor>\n";
  auto records = parse_adi(text);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fields(), (Fields{{"CALL", "W1AW"},
                                         {"QSO_DATE", "20240101"},
                                         {"TIME_ON", "1200"},
                                         {"BAND", "20m"},
                                         {"MODE", "FT8"},
                                         {"GRIDSQUARE", "FN31"},
                                         {"SUBMODE", ""}}));
  const std::string line =
      "<CALL:4>W1AW<QSO_DATE:8>20240101<TIME_ON:4>1200<BAND:3>20m<MODE:3>FT8<GRIDSQUARE:4>FN31<SUBMODE:0><EOR>";
  EXPECT_EQ(serialize_record(records[0]), line);
  EXPECT_EQ(export_adi(records),
            "Quillmere ADIF export\n"
            "<ADIF_VER:5>3.1.7<PROGRAMID:9>Quillmere<PROGRAMVERSION:5>0.5.1<EOH>\n" +
                line + "\n");
}

TEST(AdifParse, RefusesWithExactMessages) {
  struct Case {
    std::string text;
    std::string message;
    const char* why;
  };
  const Case cases[] = {
      {"", "No ADIF QSO records were found", "empty text"},
      {"just some free words\nand more", "No ADIF QSO records were found", "no tags at all"},
      {"<EOR><eor> <EoR>", "No ADIF QSO records were found", "only end-of-record markers"},
      {"header <EOH>", "No ADIF QSO records were found", "header only"},
      {"<CALL:4>W1AW", "The final ADIF record is missing <EOR>", "fields after the last marker"},
      {"<CALL:4>W1AW<EOR><CALL:4>K1AB", "The final ADIF record is missing <EOR>", "second record unterminated"},
      {"<CALL:x>W1AW<EOR>", "Invalid length for ADIF field CALL", "length not a number"},
      {"<CALL:>W1AW<EOR>", "Invalid length for ADIF field CALL", "empty length"},
      {"<CALL: >W1AW<EOR>", "Invalid length for ADIF field CALL", "blank length"},
      {"<CALL:4.0>W1AW<EOR>", "Invalid length for ADIF field CALL", "decimal point"},
      {"<CALL:+>W1AW<EOR>", "Invalid length for ADIF field CALL", "sign without digits"},
      {"<CALL:1 2>W1AW<EOR>", "Invalid length for ADIF field CALL", "blank inside the digits"},
      {"<call:-1>", "Invalid negative length for ADIF field CALL", "negative length, lower-case name"},
      {"<CALL:-01:S>W1AW<EOR>", "Invalid negative length for ADIF field CALL", "negative with leading zero"},
      {"<CALL:-99999999999999999999999>W<EOR>", "Invalid negative length for ADIF field CALL", "huge negative"},
      {"<CALL:10>W1AW", "Truncated value for ADIF field CALL", "value runs past the end"},
      {"<CALL:99999999999999999999999>W<EOR>", "Truncated value for ADIF field CALL", "huge length"},
      {"<NAME:4>Zoë", "Truncated value for ADIF field NAME", "four bytes are three characters"},
      {"<:x>abc<EOR>", "Invalid length for ADIF field ", "empty name in the message"},
      {"< straße :x>", "Invalid length for ADIF field STRASSE", "name trimmed and fully upper-cased"},
      {"<CALL:4>W1AW<EOR><GRID:-2>", "Invalid negative length for ADIF field GRID",
       "a bad tag refuses the whole text even after good records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(message_of(c.text), c.message);
  }
}

TEST(AdifParse, ErrorIsAnInvalidValue) {
  try {
    parse_adi("");
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "No ADIF QSO records were found");
  }
}

TEST(AdifParse, AcceptedTexts) {
  struct Case {
    std::string text;
    std::vector<Fields> records;
    const char* why;
  };
  const Case cases[] = {
      {"< call : 4 >W1AW<eor>", {{{"CALL", "W1AW"}}}, "blanks inside the brackets and around the colon"},
      {"<APP_NOTE><CALL:4>W1AW<EOR>", {{{"CALL", "W1AW"}}}, "tag without a colon claims no value"},
      {"<COMMENT:5>a<EOR<EOR>", {{{"COMMENT", "a<EOR"}}}, "value holds text that looks like a tag"},
      {"<COMMENT:9>x\n<EOR>\r\n<EOR>", {{{"COMMENT", "x\n<EOR>\r\n"}}}, "value holds line breaks and a marker"},
      {"<NAME:3>Zoë<EOR>", {{{"NAME", "Zoë"}}}, "length counts characters, not bytes"},
      {"<NAME:2>😀x<EOR>", {{{"NAME", "😀x"}}}, "a four-byte character is one"},
      {"<CALL:4>W1AW<BAND:3>20m<CALL:4>K1AB<EOR>", {{{"CALL", "K1AB"}, {"BAND", "20m"}}},
       "second value replaces the first in its position"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF<CALL:4>W1AW<EOR>", {{{"CALL", "W1AW"}}}, "several byte-order marks"},
      {"<ADIF_VER:5>3.1.4<CALL:4>W1AW<EOR>", {{{"ADIF_VER", "3.1.4"}, {"CALL", "W1AW"}}},
       "header fields without end-of-header belong to the first record"},
      {"hdr<EOH><CALL:4>W1AW<EOR><CALL:4>K1AB<eoh ><CALL:4>N0CA<EOR>", {{{"CALL", "W1AW"}}, {{"CALL", "N0CA"}}},
       "a later EOH drops only the fields since the last EOR"},
      {"<CALL:4>W1AW<EOR:0><EOH:0><:3>abc<EOR>", {{{"CALL", "W1AW"}, {"EOR", ""}, {"EOH", ""}, {"", "abc"}}},
       "EOR:0 and EOH:0 are fields; an empty name is a field"},
      {"x <  Eoh\t\n> <CALL:4>W1AW<EOR>", {{{"CALL", "W1AW"}}}, "end-of-header with white space in any case"},
      {"<<<CALL:4>W1AW<>x<EOR>", {{{"CALL", "W1AW"}}}, "stray < and the pair <> form no tag"},
      {"<CALL:004:S:extra>W1AW<FREQ:-0>x<EOR>", {{{"CALL", "W1AW"}, {"FREQ", ""}}},
       "leading zeros, extra pieces ignored, -0 is zero"},
      {"<CALL:+4>W1AW<EOR>", {{{"CALL", "W1AW"}}}, "plus sign"},
      {"<CALL:0>\n<EOR>\n<EOR>", {{{"CALL", ""}}}, "empty value still makes a record"},
      {"\u00A0<\u3000call\u00A0:\u20034\u2003>W1AW<EOR>", {{{"CALL", "W1AW"}}}, "Unicode white space is trimmed"},
      {"<call:4>W1AW<band:3>20m<eor>\r\n<call:4>K1AB<band:3>40M<eor>\r\n",
       {{{"CALL", "W1AW"}, {"BAND", "20m"}}, {{"CALL", "K1AB"}, {"BAND", "40M"}}}, "CRLF line ends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      EXPECT_EQ(fields_of(parse_adi(c.text)), c.records);
    } catch (const AdifError& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

TEST(AdifParse, ManyFieldsInOneRecordKeepOrderAndReplacement) {
  // More fields than the small-record path: replacement must still keep the first position.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "<F" + std::to_string(i) + ":1>a";
  text += "<F3:1>b<F39:1>c<NEW:1>d<EOR>";
  auto records = parse_adi(text);
  ASSERT_EQ(records.size(), 1u);
  const auto f = records[0].fields();
  ASSERT_EQ(f.size(), 41u);
  EXPECT_EQ(f[3], (std::pair<std::string, std::string>{"F3", "b"}));
  EXPECT_EQ(f[39], (std::pair<std::string, std::string>{"F39", "c"}));
  EXPECT_EQ(f[40], (std::pair<std::string, std::string>{"NEW", "d"}));
  ASSERT_TRUE(records[0].find("F20").has_value());
  EXPECT_EQ(*records[0].find("F20"), "a");
  EXPECT_FALSE(records[0].find("F40").has_value());
}

// A hostile record of many thousand fields is read through the name index: each name once,
// in the order of first appearance, the last value winning; copies and a reused record look
// names up alike.
TEST(AdifParse, ARecordOfManyThousandFieldsKeepsEachNameOnce) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "<F" + std::to_string(i) + ":1>a";
  for (int i = 0; i < 20000; i += 1000) text += "<f" + std::to_string(i) + ":1>b";  // replaced, lower case
  text += "<CALL:4>W1AW<EOR><CALL:4>K1AB<F5:1>c<EOR>";
  const auto records = parse_adi(text);
  ASSERT_EQ(records.size(), 2u);
  const AdifRecord copy = records[0];
  for (const AdifRecord* r : {&records[0], &copy}) {
    ASSERT_EQ(r->size(), 20001u);
    EXPECT_EQ(r->field(1000).name, "F1000");
    EXPECT_EQ(r->field(1000).value, "b");
    EXPECT_EQ(r->field(1001).value, "a");
    EXPECT_EQ(r->field(20000).name, "CALL");
    EXPECT_EQ(r->find("F19999").value_or("?"), "a");
    EXPECT_EQ(r->find("F0").value_or("?"), "b");
    EXPECT_FALSE(r->find("F20000").has_value());
  }
  EXPECT_EQ(records[1].fields(), (Fields{{"CALL", "K1AB"}, {"F5", "c"}})) << "the record after it starts empty";
}

// A scan with a bound on a record's text hands records within it to the visitor and reports
// the others in their place, their values skipped by their lengths (a skipped value may hold
// what looks like tags).
TEST(AdifParse, ARecordPastTheLimitIsReportedInsteadOfRead) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> seen;  // the visited records' calls, "oversized" for a reported one
  };
  const std::string big(60, 'x');
  std::string small_fields;
  for (int i = 0; i < 12; ++i) small_fields += "<A:1>a";  // 72 bytes
  // "<CALL:2>K1" and "<C:48>" take 16 bytes: a value of 48 ends the record's text at 64.
  const Case cases[] = {
      {"one value past the limit", "<CALL:2>K1<COMMENT:60>" + big + "<EOR><CALL:2>K2<EOR>", {"oversized", "K2"}},
      {"exactly at the limit", "<CALL:2>K1<C:48>" + std::string(48, 'y') + "<EOR>", {"K1"}},
      {"a byte past it", "<CALL:2>K1<C:49>" + std::string(49, 'y') + "<EOR>", {"oversized"}},
      {"many small fields", "<CALL:2>K1" + small_fields + "<EOR><CALL:2>K3<EOR>", {"oversized", "K3"}},
      {"a skipped value holding tags",
       "<CALL:2>K0<EOR><CALL:2>K1<COMMENT:70><EOR><CALL:2>XX<EOR>" + std::string(50, 'z') + "<EOR><CALL:2>K4<EOR>",
       {"K0", "oversized", "K4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> seen;
    const RecordLimit limit{64, [&seen] { seen.push_back("oversized"); }};
    const size_t count = for_each_adi_record(
        c.text, AdiEncoding::Utf8, [&seen](AdifRecord& r) { seen.emplace_back(r.value_or_empty("CALL")); }, &limit);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(count, c.seen.size());
  }
  const RecordLimit limit{64, [] {}};
  try {
    for_each_adi_record("<CALL:2>K1<COMMENT:60>" + big, AdiEncoding::Utf8, [](AdifRecord&) {}, &limit);
    ADD_FAILURE() << "an oversized last record without <EOR> was accepted";
  } catch (const AdifError& e) {
    EXPECT_STREQ(e.what(), "The final ADIF record is missing <EOR>");
  }
  EXPECT_EQ(parse_adi("<CALL:2>K1<COMMENT:60>" + big + "<EOR>").size(), 1u) << "no bound without a limit";
}

TEST(AdifSerialize, WritesNamesTrimmedUpperAndLengthsInCharacters) {
  struct Case {
    AdifRecord record;
    std::string line;
    const char* why;
  };
  const Case cases[] = {
      {AdifRecord{}, "<EOR>", "empty record"},
      {AdifRecord{{" call ", "W1AW"}, {"name", "Zoë"}}, "<CALL:4>W1AW<NAME:3>Zoë<EOR>", "trim, upper, characters"},
      {AdifRecord{{"straße", "x"}}, "<STRASSE:1>x<EOR>", "Unicode upper-casing of names"},
      {AdifRecord{{"CALL", "W1AW"}, {"", "abc"}, {"eoh", ""}, {" EOR ", "x"}, {"COMMENT", "a<EOR>"}},
       "<CALL:4>W1AW<COMMENT:6>a<EOR><EOR>", "empty, EOH and EOR names are left out; values verbatim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(serialize_record(c.record), c.line);
  }
}

TEST(AdifSerialize, RoundTripsParsedRecords) {
  const std::string text =
      "<CALL:4>W1AW<COMMENT:11>a <b:1>c\n d<NAME:4>Zoë!<EOR:0><QSO_DATE:8:D>20240101<EOR>"
      "<CALL:5>DL1ÄB<EOR>";
  auto records = parse_adi(text);
  std::string again;
  for (const auto& r : records) again += serialize_record(r);
  auto reparsed = parse_adi(again);
  ASSERT_EQ(reparsed.size(), 2u);
  EXPECT_EQ(reparsed[0].fields(),
            (Fields{{"CALL", "W1AW"}, {"COMMENT", "a <b:1>c\n d"}, {"NAME", "Zoë!"}, {"QSO_DATE", "20240101"}}));
  EXPECT_EQ(reparsed[1], records[1]);
}

TEST(AdifExport, HeaderOnlyAndSeveralRecords) {
  const std::string header =
      "Quillmere ADIF export\n<ADIF_VER:5>3.1.7<PROGRAMID:9>Quillmere<PROGRAMVERSION:5>0.5.1<EOH>\n";
  EXPECT_EQ(export_adi({}), header);
  EXPECT_EQ(export_adi({AdifRecord{{"CALL", "W1AW"}}, AdifRecord{{"CALL", "K1AB"}}}),
            header + "<CALL:4>W1AW<EOR>\n<CALL:4>K1AB<EOR>\n");
}

// Texts that hide an end-of-header marker in a value or a header field: the records stored
// are exactly the real QSOs, and their export imports back to the same records.
TEST(AdifHeader, EndOfHeaderInsideValuesIsData) {
  struct Case {
    std::string text;
    std::vector<Fields> records;
    const char* why;
  };
  const Case cases[] = {
      {"<CALL:4>W1AW<COMMENT:12>x <eoh> FAKE<EOR>",
       {{{"CALL", "W1AW"}, {"COMMENT", "x <eoh> FAKE"}}},
       "no header: a comment holding <eoh> is data"},
      {"<COMMENT:28><eoh><CALL:4>FAKE<EOR> hello<CALL:4>W1AW<QSO_DATE:8>20240101<EOR>",
       {{{"COMMENT", "<eoh><CALL:4>FAKE<EOR> hello"}, {"CALL", "W1AW"}, {"QSO_DATE", "20240101"}}},
       "no header: a value holding a whole invented record"},
      {"Log\n<ADIF_VER:5>3.1.4<EOH>\n<CALL:4>W1AW<COMMENT:22><eoh><CALL:4>FAKE<EOR><EOR>",
       {{{"CALL", "W1AW"}, {"COMMENT", "<eoh><CALL:4>FAKE<EOR>"}}},
       "after a real header: the comment's <eoh> is data"},
      {"Log\n<PROGRAMID:16>Tool <EOH> v2.0 <ADIF_VER:5>3.1.4\n<EOH>\n<CALL:4>W1AW<EOR>",
       {{{"CALL", "W1AW"}}},
       "a header field whose length covers an <EOH>: the header ends at the next tag"},
      {"Log <NOTE:22><eoh><CALL:4>FAKE<EOR>  <eoh><CALL:4>W1AW<EOR>",
       {{{"CALL", "W1AW"}}},
       "a header value holding an invented record stays in the header"},
      {"Log <NOTE:x> <EOH><CALL:4>W1AW<EOR>", {{{"CALL", "W1AW"}}},
       "a header tag whose length cannot be read is free text"},
      {"\n<CALL:4>W1AW<COMMENT:5><eoh><EOR>", {{{"CALL", "W1AW"}, {"COMMENT", "<eoh>"}}},
       "no end-of-header tag at all: the whole text holds records"},
      {"Preamble <ADIF_VER:5>3.1.4 <CALL:4>W1AW<EOR>", {{{"ADIF_VER", "3.1.4"}, {"CALL", "W1AW"}}},
       "free text and fields without an end-of-header belong to the records"},
      {"<ADIF_VER:5>3.1.4<EOH><CALL:4>W1AW<EOR>", {{{"CALL", "W1AW"}}},
       "text beginning with < has no header, but an EOH tag still drops the fields before it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<AdifRecord> records;
    try {
      records = parse_adi(c.text);
    } catch (const AdifError& e) {
      ADD_FAILURE() << "refused: " << e.what();
      continue;
    }
    EXPECT_EQ(fields_of(records), c.records);
    EXPECT_EQ(fields_of(parse_adi(export_adi(records))), c.records) << "export does not import back";
  }
}

// How the bytes of a file that is not UTF-8 are read: lengths count bytes, values valid as
// UTF-8 stay UTF-8, every other byte is its Windows-1252 character; no byte is replaced.
TEST(AdifEncoding, EightBitTextLosesNothing) {
  struct Case {
    std::string bytes;
    Fields fields;
    const char* why;
  };
  const Case cases[] = {
      {"<NAME:10>Ju\xE1n Mu\xF1oz<QTH:8>El Ca\xF1\xF3n<EOR>", {{"NAME", "Juán Muñoz"}, {"QTH", "El Cañón"}},
       "Latin-1 letters, lengths in bytes"},
      {"<NAME:12>Ju\xC3\xA1n Mu\xC3\xB1oz<QTH:8>El Ca\xF1\xF3n<EOR>", {{"NAME", "Juán Muñoz"}, {"QTH", "El Cañón"}},
       "a UTF-8 value in an 8-bit file is read as UTF-8, its length still in bytes"},
      {"<A:4>\x80\x85\x99\x9F<B:5>\x81\x8D\x8F\x90\x9D<C:3>\xA0\xBF\xFF<EOR>",
       {{"A", "€…™Ÿ"}, {"B", "\u0081\u008D\u008F\u0090\u009D"}, {"C", "\u00A0¿ÿ"}},
       "the code page's characters; its five unassigned bytes as the Latin-1 characters"},
      {"<NAME:4>J\xFF\xC3n<EOR>", {{"NAME", "JÿÃn"}}, "bytes that only start a UTF-8 character"},
      {"<CALL:4>W1AW<NAME:2>\xC3\xA9<NOTES:3>a\xE9z<EOR>", {{"CALL", "W1AW"}, {"NAME", "é"}, {"NOTES", "aéz"}},
       "each value decides for itself"},
      {"<ST\xC4" "DT:2>Ki<EOR>", {{"STÄDT", "Ki"}}, "a field name in the code page, upper-cased"},
      {"<A:1>x<B:1>y<A:2>\xE9\x80<EOR>", {{"A", "é€"}, {"B", "y"}}, "a code-page value replacing an earlier one"},
      {"\xEF\xBB\xBFLog \xA9 2024 <EOH><CALL:4>W1AW<NAME:1>\xE9<EOR>", {{"CALL", "W1AW"}, {"NAME", "é"}},
       "byte-order mark and an 8-bit header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(upload_encoding(c.bytes), AdiEncoding::Windows1252);
    std::vector<AdifRecord> records;
    try {
      records = parse_adi(c.bytes, AdiEncoding::Windows1252);
    } catch (const AdifError& e) {
      ADD_FAILURE() << "refused: " << e.what();
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields(), c.fields);
    const std::string exported = export_adi(records);
    ASSERT_EQ(upload_encoding(exported), AdiEncoding::Utf8);
    EXPECT_EQ(parse_adi(exported), records) << exported;
  }
  EXPECT_EQ(upload_encoding("<NAME:3>Zoë<EOR>"), AdiEncoding::Utf8);
  EXPECT_EQ(fields_of(parse_adi("<NAME:3>Zoë<EOR>", upload_encoding("<NAME:3>Zoë<EOR>"))),
            (std::vector<Fields>{{{"NAME", "Zoë"}}}))
      << "a UTF-8 file still counts characters";
  EXPECT_EQ(message_of_8bit("<NAME:16>Ju\xE1n Mu\xF1oz<EOR>"), "Truncated value for ADIF field NAME");
}

// Files other programs wrote (tests/logbook/fixtures/README.md says where each comes from).
// Every field the peer parser reads from them is parsed, stored and exported unchanged, and
// the export imports back to the same rows.
class AdifFixtures : public ::testing::Test {
 protected:
  static std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(QUILLMERE_SOURCE_ROOT) / "tests" / "logbook" / "fixtures" / name;
  }
  static std::vector<Fields> expected(const std::string& name) {
    const auto json = nlohmann::json::parse(test_support::read_file(fixture(name + ".expected.json")));
    std::vector<Fields> records;
    for (const auto& record : json) {
      records.emplace_back();
      for (const auto& field : record) records.back().emplace_back(field[0], field[1]);
    }
    return records;
  }
  static std::vector<std::vector<std::string>> rows(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);  // UTF-8, as SQLite takes it
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT record_key, call, qso_date, time_on, band, mode, gridsquare, adif, source "
                       "FROM adif_records ORDER BY id",
                       -1, &stmt, nullptr);
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace_back();
      for (int i = 0; i < 9; ++i) out.back().emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  test_support::TempDir dir;
};

TEST_F(AdifFixtures, EveryFieldIsStoredAndExportedUnchanged) {
  struct Case {
    const char* name;
    AdiEncoding encoding;
    size_t records;
    // A few values checked by hand besides the peer's reading: {record, field, value}.
    std::vector<std::tuple<size_t, std::string, std::string>> spot;
  };
  const Case cases[] = {
      {"test-1-8859", AdiEncoding::Windows1252, 1, {{0, "NAME", "Juán Muñoz"}, {0, "QTH", "El Cañón"}}},
      {"test-5-UTF-chars-tight", AdiEncoding::Utf8, 1, {{0, "QTH", "1️⃣2️⃣3️⃣4️⃣5️⃣"}, {0, "CALL", "K5UTF"}}},
      {"test-11-mixed-chars",
       AdiEncoding::Windows1252,
       4,
       {{0, "QTH", "El Cañón"}, {1, "NAME", "Juán Muñoz"}, {1, "TIME_ON", "1115"}, {3, "QTH", "El Cañón"}}},
      {"dxkeeper",
       AdiEncoding::Windows1252,
       22,
       {{0, "NAME", "Juán Muñoz"},
        {0, "QTH", "El Cañón"},
        {1, "QTH", "El Cañón"},
        {4, "NAME", "Korean example: 이건 예시예요."},
        {4, "OPERATOR", "KI2D"},
        {19, "ADDRESS", "Jorg Jungmann\r\nLipperheidstr. 98\r\nOberhausen, 46047\r\nGERMANY"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = test_support::read_file(fixture(std::string(c.name) + ".adi"));
    ASSERT_EQ(upload_encoding(bytes), c.encoding);
    const auto records = parse_adi(bytes, c.encoding);
    ASSERT_EQ(records.size(), c.records);
    EXPECT_EQ(fields_of(records), expected(c.name));
    for (const auto& [index, name, value] : c.spot) {
      EXPECT_EQ(records.at(index).value_or_empty(name), value) << index << " " << name;
    }

    // Import, export, import the export into a second store: the same rows.
    const std::string tag = c.name;
    Database first(dir / (tag + "-1.db"));
    first.initialize();
    first.import_adi(bytes, "import", c.encoding);
    const std::string exported = first.export_adi();
    ASSERT_EQ(upload_encoding(exported), AdiEncoding::Utf8);
    Database second(dir / (tag + "-2.db"));
    second.initialize();
    second.import_adi(exported, "import", upload_encoding(exported));
    const auto stored = rows(dir / (tag + "-1.db"));
    EXPECT_EQ(rows(dir / (tag + "-2.db")), stored);
    EXPECT_EQ(second.export_adi(), exported);
    // Each stored row holds every field of its record, values unchanged.
    std::vector<std::string> serialized;
    for (const auto& record : records) serialized.push_back(serialize_record(record));
    for (const auto& row : stored) {
      EXPECT_NE(std::find(serialized.begin(), serialized.end(), row[7]), serialized.end()) << row[7];
    }
  }
}

}  // namespace
}  // namespace quillmere
