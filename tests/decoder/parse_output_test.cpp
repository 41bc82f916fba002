#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "decoder/decoder_service.hpp"

namespace quillmere {
namespace {

const char* CYCLE = "2024-06-01T12:00:15+00:00";

TEST(ParseDecoderOutput, WorkedExampleFillsEveryField) {
  auto records = parse_decoder_output("120015 -12 0.3 1234 ~ CQ W1AW FN31\n", CYCLE, 14074000, "N0CALL");
  ASSERT_EQ(records.size(), 1u);
  Json j = to_json(records[0]);
  EXPECT_EQ(j.dump(),
            R"({"cycle_utc":"2024-06-01T12:00:15+00:00","utc":"120015","db":-12,"dt":0.3,"audio_hz":1234,)"
            R"("message":"CQ W1AW FN31","marker":"~","dial_frequency_hz":14074000,"station_call":"W1AW",)"
            R"("grid":"FN31","is_cq":true,"status":"CQ","transmit_locked":true,"sequence":0,"decoded_at":0.0,)"
            R"("decoded_at_utc":""})");
}

TEST(ParseDecoderOutput, DecodeLineFormat) {
  struct Case {
    std::string line;
    bool matches;
    std::string utc, message, marker;
    long long db;
    double dt;
    long long hz;
    const char* why;
  } cases[] = {
      {"000000 -10  0.0 1500 ~  CQ K1ABC FN42                           ", true, "000000", "CQ K1ABC FN42", "~", -10,
       0.0, 1500, "jt9's own padding around the message"},
      {"  120015 +05 -1.25  800 W9XYZ K1ABC -11", true, "120015", "W9XYZ K1ABC -11", "", 5, -1.25, 800,
       "leading blanks, plus sign, no marker"},
      {"120015 -3 2 1000 @ TEST", true, "120015", "TEST", "@", -3, 2.0, 1000, "integer dt"},
      {"120015\t-3\t0.1\t1000\t#\tCQ W1AW", true, "120015", "CQ W1AW", "#", -3, 0.1, 1000, "tabs separate too"},
      {"120015 -3 0.1 1000 ~", true, "120015", "~", "", -3, 0.1, 1000, "a lone marker is the message"},
      {"120015 -3 0.1 1000 ~ ", true, "120015", "~", "", -3, 0.1, 1000,
       "marker and one blank: nothing left for a message after it"},
      {"120015 -3 0.1 1000 ?  ", true, "120015", "", "?", -3, 0.1, 1000,
       "marker followed by blanks only: a blank message"},
      {"120015 -3 0.1 1000 ~X", true, "120015", "~X", "", -3, 0.1, 1000, "marker glued to text is text"},
      {"120015 -3 0.1 1000 & + ", true, "120015", "+", "&", -3, 0.1, 1000, "the message may look like a marker"},
      {"120015 -3 0.1 1000", false, "", "", "", 0, 0, 0, "no message"},
      {"120015 -3 0.1 1000 ", false, "", "", "", 0, 0, 0, "one blank cannot be both separator and message"},
      {"12001 -3 0.1 1000 CQ", false, "", "", "", 0, 0, 0, "five-digit time"},
      {"1200150 -3 0.1 1000 CQ", false, "", "", "", 0, 0, 0, "seven-digit time"},
      {"120015 x3 0.1 1000 CQ", false, "", "", "", 0, 0, 0, "db not a number"},
      {"120015 -3 0. 1000 CQ", false, "", "", "", 0, 0, 0, "point without fraction digits"},
      {"120015 -3 .5 1000 CQ", false, "", "", "", 0, 0, 0, "fraction without integer digits"},
      {"120015 -3 0.1 -1000 CQ", false, "", "", "", 0, 0, 0, "negative audio frequency"},
      {"<DecodeFinished>   0   1        0", false, "", "", "", 0, 0, 0, "jt9's closing line"},
      {"", false, "", "", "", 0, 0, 0, "empty line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto records = parse_decoder_output(c.line, CYCLE, std::nullopt, "N0CALL");
    if (!c.matches) {
      EXPECT_TRUE(records.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.line;
    EXPECT_EQ(records[0].utc, c.utc);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].marker, c.marker);
    EXPECT_EQ(records[0].db, c.db);
    EXPECT_EQ(records[0].dt, c.dt);
    EXPECT_EQ(records[0].audio_hz, c.hz);
  }
}

// jt9 prints the message padded to 37 characters, then a tag: "a1" ... "a7" for a decode
// helped by a-priori information; a doubtful one also gets "?" at column 22.
TEST(ParseDecoderOutput, DecoderTagsAndPaddingAreNotPartOfTheMessage) {
  struct Case {
    std::string line;
    std::string message;
    std::optional<std::string> station;
    std::optional<std::string> grid;
    const char* why;
  } cases[] = {
      {"000000 -24  1.6 1564 ~  CQ JI1TYA PM95                        a1", "CQ JI1TYA PM95", "JI1TYA", "PM95",
       "a1 after the padding (jt9 2.6 output)"},
      {"000000 -20  0.4 1200 ~  K1ABC W9XYZ R-07                      a7", "K1ABC W9XYZ R-07", "W9XYZ", std::nullopt,
       "a7"},
      {"000000 -22  0.4 1200 ~  CQ R7NO KN98         ?                a2", "CQ R7NO KN98", "R7NO", "KN98",
       "doubtful: ? at column 22, then the tag"},
      {"000000 -22  0.4 1200 ~  <...> ON7EE JO10     ?                a3", "<...> ON7EE JO10", "ON7EE", "JO10",
       "doubtful hashed message"},
      {"000000 -22  0.4 1200 ~  CQ R7NO KN98 ?", "CQ R7NO KN98", "R7NO", "KN98", "? alone"},
      {"000000 -22  0.4 1200 ~  CQ R7NO KN98                          ", "CQ R7NO KN98", "R7NO", "KN98",
       "padding without a tag"},
      {"000000 -22  0.4 1200 ~  CQ R7NO KN98 a8", "CQ R7NO KN98 a8", "R7NO", "KN98", "a8 is no tag"},
      {"000000 -22  0.4 1200 ~  CQ R7NO KN98 A1", "CQ R7NO KN98 A1", "R7NO", "KN98",
       "upper case is message text (messages are upper case, tags lower)"},
      {"000000 -22  0.4 1200 ~  CQ R7NO KN98a1", "CQ R7NO KN98a1", "R7NO", std::nullopt, "glued to a word: text"},
      {"000000 -22  0.4 1200 ~  a1", "a1", std::nullopt, std::nullopt, "a tag with nothing before it stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto records = parse_decoder_output(c.line, CYCLE, std::nullopt, "N0CALL");
    ASSERT_EQ(records.size(), 1u) << c.line;
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].station_call, c.station);
    EXPECT_EQ(records[0].grid, c.grid);
    EXPECT_EQ(records[0].marker, "~");
  }
}

TEST(ParseDecoderOutput, LinesInOrderOthersIgnoredAndBlankMessageHasNoStation) {
  const std::string output =
      "noise line\r\n"
      "120000 -7 0.2 600 ~ N0CALL W1AW FN31\r"
      "<DecodeFinished>   0   2        0\n"
      "120000 -9 0.4 900 ~   \n"
      "120000 -1 0.1 300 ~ W1AW N0CALL RR73";
  auto records = parse_decoder_output(output, CYCLE, std::nullopt, "N0CALL");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].audio_hz, 600);
  EXPECT_EQ(records[0].station_call, "W1AW");
  EXPECT_EQ(records[0].grid, "FN31");
  EXPECT_FALSE(records[0].is_cq);
  EXPECT_EQ(records[0].status(), "Decoded");
  EXPECT_EQ(records[1].message, "");
  EXPECT_FALSE(records[1].station_call);
  EXPECT_EQ(records[2].station_call, "W1AW");
  EXPECT_FALSE(records[2].grid);
  EXPECT_TRUE(to_json(records[0])["dial_frequency_hz"].is_null());
}

}  // namespace
}  // namespace quillmere
