// The datagrams against bytes written out by hand from the protocol's description: Qt's
// QDataStream forms, big-endian, behind the header (magic, schema, type, id).
#include "companions/message_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere {
namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// The bytes after the header of a message with id "Q": the fields alone.
std::string fields_of(const std::string& datagram) { return hex(datagram.substr(4 + 4 + 4 + 4 + 1)); }

TEST(MessageWriter, WritesEachFieldInQtsBigEndianForm) {
  struct Case {
    const char* why;
    void (*write)(MessageWriter&);
    const char* bytes;
  };
  const Case cases[] = {
      {"bool true is one byte 1", [](MessageWriter& w) { w.boolean(true); }, "01"},
      {"bool false is one byte 0", [](MessageWriter& w) { w.boolean(false); }, "00"},
      {"quint8", [](MessageWriter& w) { w.u8(0xab); }, "ab"},
      {"quint32 big-endian", [](MessageWriter& w) { w.u32(0x01020304); }, "01020304"},
      {"qint32 negative in two's complement", [](MessageWriter& w) { w.i32(-12); }, "fffffff4"},
      {"quint64 dial frequency", [](MessageWriter& w) { w.u64(14074000); }, "0000000000d6c090"},
      {"double 0.3 as IEEE 754", [](MessageWriter& w) { w.real(0.3); }, "3fd3333333333333"},
      {"double -1.5", [](MessageWriter& w) { w.real(-1.5); }, "bff8000000000000"},
      {"empty text: a count of 0", [](MessageWriter& w) { w.text(""); }, "00000000"},
      {"null text: a count of 0xffffffff", [](MessageWriter& w) { w.text(std::nullopt); }, "ffffffff"},
      {"text: byte count, then UTF-8 bytes", [](MessageWriter& w) { w.text("CQ é"); }, "00000005 4351 20 c3a9"},
      {"time: milliseconds since midnight", [](MessageWriter& w) { w.time_of_day(43215000); }, "02936898"},
      {"null time", [](MessageWriter& w) { w.time_of_day(std::nullopt); }, "ffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MessageWriter w(MessageType::HEARTBEAT, 3, "Q");
    c.write(w);
    EXPECT_EQ(fields_of(w.bytes()), hex(unhex(c.bytes)));
  }
}

TEST(MessageWriter, HeaderIsMagicSchemaTypeAndId) {
  EXPECT_EQ(hex(encode_clear(2, "Quillmere")), hex(unhex("adbccbda 00000002 00000003 00000009 5175696c6c6d657265")));
  EXPECT_EQ(hex(encode_close(3, "Q")), hex(unhex("adbccbda 00000003 00000006 00000001 51")));
}

TEST(MessageEncoding, HeartbeatCarriesTheHighestSchemaVersionAndRevision) {
  EXPECT_EQ(hex(encode_heartbeat(2, "Quillmere", "0.6.1a1", "abc")),
            hex(unhex("adbccbda 00000002 00000000 00000009 5175696c6c6d657265"  // header, type 0
                      "00000003"                                               // maximum schema
                      "00000007 302e362e316131"                                // version
                      "00000003 616263")));                                    // revision
}

TEST(MessageEncoding, StatusOfAReceiveOnlyStation) {
  CompanionStatus s;
  s.dial_frequency_hz = 14074000;
  s.de_call = "K1ABC";
  s.de_grid = "FN42";
  s.decoding = true;
  EXPECT_EQ(hex(encode_status(3, "Q", s)),
            hex(unhex("adbccbda 00000003 00000001 00000001 51"  // header, type 1
                      "0000000000d6c090"                        // dial frequency
                      "00000003 465438"                         // mode FT8
                      "00000000 00000000"                       // DX call, report
                      "00000003 465438"                         // TX mode FT8
                      "00 00 01"                                // TX enabled, transmitting, decoding
                      "00000000 00000000"                       // RX and TX audio offsets
                      "00000005 4b31414243 00000004 464e3432"   // DE call, DE grid
                      "00000000 00"                             // DX grid, TX watchdog
                      "00000000 00 00"                          // sub-mode, fast mode, special operation
                      "ffffffff ffffffff"                       // frequency tolerance, T/R period: not applicable
                      "00000009 5175696c6c6d657265"             // configuration name
                      "00000000")));                            // TX message
}

TEST(MessageEncoding, DecodeOfOneRecordNewAndReplayed) {
  DecodeRecord r;
  r.cycle_utc = "2024-06-01T12:00:15+00:00";
  r.utc = "120015";
  r.db = -12;
  r.dt = 0.3;
  r.audio_hz = 1234;
  r.message = "CQ K1ABC FN42";
  const std::string fields =
      "02936898"                              // time: 12:00:15.000 (the cycle's start)
      "fffffff4"                              // snr -12
      "3fd3333333333333"                      // DT 0.3
      "000004d2"                              // audio frequency 1234
      "00000001 7e"                           // mode "~"
      "0000000d 4351204b3141424320464e3432"   // message
      "00 00";                                // low confidence, off air
  EXPECT_EQ(hex(encode_decode(3, "Q", r, true)), hex(unhex(std::string("adbccbda 00000003 00000002 00000001 51 01") + fields)));
  EXPECT_EQ(hex(encode_decode(3, "Q", r, false)), hex(unhex(std::string("adbccbda 00000003 00000002 00000001 51 00") + fields)));
}

TEST(MessageEncoding, DecodeFieldsOutOfRangeAreClampedAndAnUnreadableTimeIsNull) {
  DecodeRecord r;
  r.cycle_utc = "not a time";
  r.db = -5000000000LL;
  r.audio_hz = -3;
  const std::string fields = fields_of(encode_decode(3, "Q", r, true)).substr(2);  // after "new"
  EXPECT_EQ(fields.substr(0, 8), "ffffffff") << "null time";
  EXPECT_EQ(fields.substr(8, 8), "80000000") << "snr at the qint32 minimum";
  EXPECT_EQ(fields.substr(32, 8), "00000000") << "a negative audio frequency becomes 0";
}

TEST(MillisecondsOfDay, ReadsTheCycleStart) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"2024-06-01T12:00:15+00:00", 43215000},
      {"2024-06-01T00:00:00+00:00", 0},
      {"2024-06-01T23:59:59.999000+00:00", 86399999},
      {"2024-06-01T12:00:27.250000+00:00", 43227250},
      {"2024-06-01T12:00:15+01:00", std::nullopt},
      {"2024-06-01 12:00:15+00:00", std::nullopt},
      {"2024-06-01T24:00:00+00:00", std::nullopt},
      {"2024-06-01T12:0a:15+00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(milliseconds_of_day(c.text), c.expected);
  }
}

TEST(ParseDatagram, ReadsTheMessagesThatActOnSomething) {
  const std::string header3 = "adbccbda 00000003 ";
  {
    const auto p = parse_datagram(unhex(header3 + "00000000 00000009 5175696c6c6d657265 00000003 ffffffff ffffffff"));
    ASSERT_TRUE(p.message) << p.problem;
    EXPECT_EQ(p.message->type, 0u);
    EXPECT_EQ(p.message->schema, 3u);
    EXPECT_EQ(p.message->id, "Quillmere");
    EXPECT_EQ(p.message->maximum_schema, 3u);
  }
  {
    const auto p = parse_datagram(unhex("adbccbda 00000002 00000000 00000001 51"));
    ASSERT_TRUE(p.message) << "a schema 2 heartbeat has no maximum schema";
    EXPECT_FALSE(p.message->maximum_schema);
  }
  {
    const auto p = parse_datagram(unhex(header3 + "00000008 00000001 51 01"));
    ASSERT_TRUE(p.message) << p.problem;
    EXPECT_EQ(p.message->type, 8u);
    EXPECT_TRUE(p.message->auto_tx_only);
  }
  {
    // HighlightCallsign: call, background RGB (model 1), foreground invalid (model 0), last only.
    const auto p = parse_datagram(unhex(header3 + "0000000d 00000001 51 00000005 4b31414243"
                                                  "01 ffff ff00 8000 0000 0000"
                                                  "00 0000 0000 0000 0000 0000"
                                                  "01"));
    ASSERT_TRUE(p.message) << p.problem;
    EXPECT_EQ(p.message->callsign, "K1ABC");
    EXPECT_EQ(p.message->background.rgb_text(), "#ff8000");
    EXPECT_FALSE(p.message->foreground.valid());
    EXPECT_TRUE(p.message->highlight_last);
  }
}

TEST(ParseDatagram, RefusesWhatIsNotAWholeMessage) {
  struct Case {
    const char* why;
    const char* bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"replay: header only", "adbccbda 00000003 00000007 00000001 51", true},
      {"fields a later version added are ignored", "adbccbda 00000003 00000008 00000001 51 00 0102030405", true},
      {"an unknown type is read, not refused", "adbccbda 00000003 00000063 00000001 51", true},
      {"a server schema above ours is read", "adbccbda 00000007 00000007 00000001 51", true},
      {"empty datagram", "", false},
      {"wrong magic", "adbccbdb 00000003 00000007 00000001 51", false},
      {"schema 1 (Qt 5.0, broken)", "adbccbda 00000001 00000007 00000001 51", false},
      {"header cut in the type", "adbccbda 00000003 0000", false},
      {"id longer than the datagram", "adbccbda 00000003 00000007 00000009 51", false},
      {"null id", "adbccbda 00000003 00000007 ffffffff", false},
      {"empty id", "adbccbda 00000003 00000007 00000000", false},
      {"HaltTx without its flag", "adbccbda 00000003 00000008 00000001 51", false},
      {"HighlightCallsign without the foreground", "adbccbda 00000003 0000000d 00000001 51 00000001 4b 01 ffff ffff 0000 0000 0000", false},
      {"HighlightCallsign with a call longer than the datagram", "adbccbda 00000003 0000000d 00000001 51 ffff0000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto p = parse_datagram(unhex(c.bytes));
    EXPECT_EQ(p.message.has_value(), c.accepted) << p.problem;
    EXPECT_EQ(p.problem.empty(), c.accepted);
  }
  const std::string long_id = unhex("adbccbda 00000003 00000007 00000101") + std::string(257, 'x');
  EXPECT_FALSE(parse_datagram(long_id).message) << "an id of 257 bytes";
  const auto bad_utf8 = parse_datagram(unhex("adbccbda 00000003 00000007 00000002 51ff"));
  ASSERT_TRUE(bad_utf8.message);
  EXPECT_EQ(bad_utf8.message->id, "Q\xEF\xBF\xBD") << "a bad byte in the id is replaced";
}

TEST(MessageColor, OnlyRgbHasAText) {
  EXPECT_EQ((MessageColor{1, 0xffff, 0x1234, 0xabcd, 0x00ff, 0}).rgb_text(), "#12ab00");
  EXPECT_FALSE((MessageColor{2, 0xffff, 100, 200, 300, 0}).rgb_text()) << "HSV";
  EXPECT_FALSE((MessageColor{0, 0, 0, 0, 0, 0}).valid());
}

}  // namespace
}  // namespace quillmere
