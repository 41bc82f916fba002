// The ADI codec: parsing rules, every refusal with its exact text, serialising and the
// export file.
#include "logbook/adif.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
      {"<COMMENT:7>see<EOH><CALL:4>W1AW<EOR>", {{{"CALL", "W1AW"}}},
       "end-of-header is searched before any tag is read, also inside a value"},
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

}  // namespace
}  // namespace quillmere
