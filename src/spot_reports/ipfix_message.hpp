// The reception-report message: one IPFIX message (version 10) as the public propagation
// reporter reads it, in the reporter's enterprise space. It carries the receiver's record
// (call, locator, decoding software, antenna) and one record per station heard (call,
// frequency, SNR, mode, information source, locator, the cycle's start), optionally preceded
// by the two templates that describe them.
//
// Pure functions; safe on any thread. All numbers are written in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

// IPFIX message version and the reporter's private enterprise number.
inline constexpr uint16_t IPFIX_VERSION = 10;
inline constexpr uint32_t REPORTER_ENTERPRISE_NUMBER = 30351;

// Template ids of the receiver record (an options template) and the sender records.
inline constexpr uint16_t RECEIVER_TEMPLATE_ID = 0x9992;
inline constexpr uint16_t SENDER_TEMPLATE_ID = 0x9993;

// Set ids that introduce a template set and an options template set.
inline constexpr uint16_t TEMPLATE_SET_ID = 2;
inline constexpr uint16_t OPTIONS_TEMPLATE_SET_ID = 3;

// Information elements of the reporter's enterprise space (the enterprise bit 0x8000 is set
// when they are written in a template), and the standard flowStartSeconds.
enum class ReporterField : uint16_t {
  SENDER_CALLSIGN = 1,
  RECEIVER_CALLSIGN = 2,
  SENDER_LOCATOR = 3,
  RECEIVER_LOCATOR = 4,
  FREQUENCY = 5,
  SNR = 6,
  DECODING_SOFTWARE = 8,
  ANTENNA_INFORMATION = 9,
  MODE = 10,
  INFORMATION_SOURCE = 11,
};
inline constexpr uint16_t FLOW_START_SECONDS = 150;

// Every sender record is an FT8 reception found automatically in decoded traffic.
inline constexpr const char* SPOT_MODE = "FT8";
inline constexpr int8_t INFORMATION_SOURCE_AUTOMATIC = 1;

// The station that sends the reports. An empty antenna leaves its field out of the receiver
// template and record.
struct ReceiverInfo {
  std::string call;
  std::string locator;
  std::string software;
  std::string antenna;
};

// One station heard. An empty locator is sent as an empty text.
struct SpotRecord {
  std::string call;
  std::string locator;
  uint32_t frequency_hz = 0;        // dial frequency plus audio offset
  int snr_db = 0;                   // sent as a signed byte, limited to -128..127
  uint32_t flow_start_seconds = 0;  // start of the cycle, seconds since the Unix epoch
};

// The message header's own values.
struct MessageHeader {
  uint32_t export_time = 0;         // seconds since the Unix epoch when the message leaves
  uint32_t sequence_number = 0;     // data records sent before this message (modulo 2^32)
  uint32_t observation_domain = 0;  // chosen at random once per run
};

// The whole message: header; with `with_templates` the receiver options template set and the
// sender template set; the receiver data set; the sender data set when `spots` is not empty.
// Each set is padded with zero bytes to a multiple of four. Texts longer than 65535 bytes
// throw std::length_error (the callers' texts are far shorter).
std::string encode_message(const MessageHeader& header, const ReceiverInfo& receiver,
                           const std::vector<SpotRecord>& spots, bool with_templates);

// The length encode_message gives for the same arguments, without building it.
size_t encoded_size(const ReceiverInfo& receiver, const std::vector<SpotRecord>& spots, bool with_templates);

// Data records in a message: the receiver's and one per spot (what the sequence number counts).
inline uint32_t data_record_count(const std::vector<SpotRecord>& spots) {
  return static_cast<uint32_t>(spots.size() + 1);
}

}  // namespace quillmere
