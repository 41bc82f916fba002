// The reception-report message against byte fixtures written by hand from the reporter's
// description of its protocol: the IPFIX header, the receiver options template and the
// sender template in enterprise 30351, the data records, the padding and the lengths.
#include "spot_reports/ipfix_message.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quillmere {
namespace {

// "00 0a ..." -> bytes; white space and comments after '#' on a line are ignored.
std::string hex(const std::string& text) {
  std::string bytes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    while (words >> word) bytes.push_back(static_cast<char>(std::stoi(word, nullptr, 16)));
  }
  return bytes;
}

const ReceiverInfo RECEIVER{.call = "K1QLM", .locator = "FN42AB", .software = "Quillmere 0.6.1a1", .antenna = "Dipole"};
const std::vector<SpotRecord> SPOTS = {
    {.call = "DG0OFT", .locator = "JO50", .frequency_hz = 14074447, .snr_db = 16, .flow_start_seconds = 1700000000},
    {.call = "S51SG", .locator = "", .frequency_hz = 14074397, .snr_db = -8, .flow_start_seconds = 1700000000},
};
const MessageHeader HEADER{.export_time = 1700000100, .sequence_number = 0, .observation_domain = 0x12345678};

TEST(IpfixMessage, FirstDatagramWithBothTemplatesAntennaAndTwoSpots) {
  const std::string expected = hex(R"(
    00 0a 00 d8                 # version 10, message length 216
    65 53 f1 64                 # export time 1700000100
    00 00 00 00                 # sequence number: no data record sent before
    12 34 56 78                 # observation domain id
    00 03 00 2c                 # options template set, 44 bytes
    99 92 00 04 00 01           # template 0x9992, 4 fields, 1 scope field
    80 02 ff ff 00 00 76 8f     # receiverCallsign, variable length, enterprise 30351
    80 04 ff ff 00 00 76 8f     # receiverLocator
    80 08 ff ff 00 00 76 8f     # decodingSoftware
    80 09 ff ff 00 00 76 8f     # antennaInformation
    00 00                       # padding to a multiple of four
    00 02 00 3c                 # template set, 60 bytes
    99 93 00 07                 # template 0x9993, 7 fields
    80 01 ff ff 00 00 76 8f     # senderCallsign, variable length
    80 05 00 04 00 00 76 8f     # frequency, 4 bytes
    80 06 00 01 00 00 76 8f     # sNR, 1 byte
    80 0a ff ff 00 00 76 8f     # mode, variable length
    80 0b 00 01 00 00 76 8f     # informationSource, 1 byte
    80 03 ff ff 00 00 76 8f     # senderLocator, variable length
    00 96 00 04                 # flowStartSeconds (150), 4 bytes, no enterprise
    99 92 00 2c                 # receiver data set, 44 bytes
    05 4b 31 51 4c 4d           # "K1QLM"
    06 46 4e 34 32 41 42        # "FN42AB"
    11 51 75 69 6c 6c 6d 65 72 65 20 30 2e 36 2e 31 61 31   # "Quillmere 0.6.1a1"
    06 44 69 70 6f 6c 65        # "Dipole"
    00 00                       # padding
    99 93 00 34                 # sender data set, 52 bytes
    06 44 47 30 4f 46 54        # "DG0OFT"
    00 d6 c2 4f                 # 14074447 Hz
    10                          # SNR +16
    03 46 54 38                 # "FT8"
    01                          # information source: automatic
    04 4a 4f 35 30              # "JO50"
    65 53 f1 00                 # the cycle's start, 1700000000
    05 53 35 31 53 47           # "S51SG"
    00 d6 c2 1d                 # 14074397 Hz
    f8                          # SNR -8
    03 46 54 38                 # "FT8"
    01                          # automatic
    00                          # no locator: empty text
    65 53 f1 00                 # 1700000000
    00                          # padding
  )");
  const std::string message = encode_message(HEADER, RECEIVER, SPOTS, true);
  EXPECT_EQ(message, expected);
  EXPECT_EQ(encoded_size(RECEIVER, SPOTS, true), expected.size());
}

TEST(IpfixMessage, ReceiverWithoutAntennaHasThreeFieldsAndNoSpotsNoSenderSet) {
  const ReceiverInfo receiver{.call = "K1QLM", .locator = "FN42AB", .software = "Quillmere 0.6.1a1", .antenna = ""};
  const MessageHeader header{.export_time = 1700000400, .sequence_number = 7, .observation_domain = 1};
  EXPECT_EQ(encode_message(header, receiver, {}, true), hex(R"(
    00 0a 00 94  65 53 f2 90  00 00 00 07  00 00 00 01   # 148 bytes, sequence 7, domain 1
    00 03 00 24                 # options template set, 36 bytes
    99 92 00 03 00 01           # three fields, one of them scope
    80 02 ff ff 00 00 76 8f
    80 04 ff ff 00 00 76 8f
    80 08 ff ff 00 00 76 8f
    00 00
    00 02 00 3c  99 93 00 07
    80 01 ff ff 00 00 76 8f  80 05 00 04 00 00 76 8f  80 06 00 01 00 00 76 8f
    80 0a ff ff 00 00 76 8f  80 0b 00 01 00 00 76 8f  80 03 ff ff 00 00 76 8f
    00 96 00 04
    99 92 00 24                 # receiver data set, 36 bytes
    05 4b 31 51 4c 4d  06 46 4e 34 32 41 42
    11 51 75 69 6c 6c 6d 65 72 65 20 30 2e 36 2e 31 61 31
    00                          # padding
  )"));
  // Without the templates the message is the header and the receiver's record alone.
  EXPECT_EQ(encode_message(header, receiver, {}, false).substr(16), hex(R"(
    99 92 00 24  05 4b 31 51 4c 4d  06 46 4e 34 32 41 42
    11 51 75 69 6c 6c 6d 65 72 65 20 30 2e 36 2e 31 61 31  00
  )"));
}

TEST(IpfixMessage, SizeAndLengthFieldsAgreeWithTheBytes) {
  struct Case {
    const char* why;
    ReceiverInfo receiver;
    std::vector<SpotRecord> spots;
    bool templates;
  } cases[] = {
      {"receiver only", RECEIVER, {}, false},
      {"no antenna, templates", {.call = "W1AW", .locator = "FN31", .software = "x", .antenna = ""}, SPOTS, true},
      {"spot texts that need no padding", RECEIVER, {SPOTS[0], SPOTS[0], SPOTS[0], SPOTS[0]}, false},
      {"one spot", RECEIVER, {SPOTS[1]}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string message = encode_message(HEADER, c.receiver, c.spots, c.templates);
    ASSERT_EQ(message.size(), encoded_size(c.receiver, c.spots, c.templates));
    EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(message[2]) << 8 | static_cast<unsigned char>(message[3])),
              message.size());
    // Each set's length covers it to the next one, a multiple of four.
    size_t at = 16;
    int sets = 0;
    while (at < message.size()) {
      const size_t length = static_cast<unsigned char>(message[at + 2]) << 8 | static_cast<unsigned char>(message[at + 3]);
      EXPECT_EQ(length % 4, 0u);
      ASSERT_GE(length, 4u);
      at += length;
      ++sets;
    }
    EXPECT_EQ(at, message.size());
    EXPECT_EQ(sets, (c.templates ? 2 : 0) + 1 + (c.spots.empty() ? 0 : 1));
  }
}

TEST(IpfixMessage, LongTextsTakeTheThreeByteLengthAndSnrIsASignedByte) {
  ReceiverInfo receiver = RECEIVER;
  receiver.software = std::string(300, 's');
  const std::string message = encode_message(HEADER, receiver, {}, false);
  // After the set header and the call and locator: 255, then the length 300 in two bytes.
  EXPECT_EQ(message.substr(16 + 4 + 6 + 7, 3), hex("ff 01 2c"));
  EXPECT_EQ(message.substr(16 + 4 + 6 + 7 + 3, 300), std::string(300, 's'));
  EXPECT_EQ(message.size(), encoded_size(receiver, {}, false));

  std::vector<SpotRecord> spots = {SPOTS[1], SPOTS[1]};
  spots[0].snr_db = -200;
  spots[1].snr_db = 300;
  const std::string with_spots = encode_message(HEADER, RECEIVER, spots, false);
  const size_t first = 16 + 44 + 4;  // header, receiver set, sender set header
  EXPECT_EQ(with_spots[first + 6 + 4], '\x80') << "below -128 is sent as -128";
  EXPECT_EQ(with_spots[first + 21 + 6 + 4], '\x7f') << "above 127 is sent as 127";
}

}  // namespace
}  // namespace quillmere
