// The datagrams of the UDP message protocol that FT8 companion programs (mapping and alerting
// rosters, loggers, contest programs, award trackers) speak with their decoder: Qt's
// big-endian QDataStream forms behind a header of magic 0xadbccbda, schema number, message
// type and the client's id.
//
// Field forms: integers big-endian; bool one byte (0 or 1); real an IEEE 754 double;
// text a quint32 byte count then UTF-8 bytes, the null text a count of 0xffffffff; a time of
// day a quint32 of milliseconds since midnight (0xffffffff: none); a colour a qint8 colour
// model then five quint16 (alpha, three components, pad).
//
// Pure functions and value types; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decoder/decoder_service.hpp"

namespace quillmere {

inline constexpr std::uint32_t MESSAGE_MAGIC = 0xadbccbda;
// The highest schema we speak, and the one used until a server has told us its own.
inline constexpr std::uint32_t MAXIMUM_SCHEMA = 3;
inline constexpr std::uint32_t FIRST_SCHEMA = 2;
// "Not applicable" in a quint32 field (frequency tolerance, T/R period).
inline constexpr std::uint32_t NULL_QUINT32 = 0xffffffff;

enum class MessageType : std::uint32_t {
  HEARTBEAT = 0,
  STATUS = 1,
  DECODE = 2,
  CLEAR = 3,
  REPLY = 4,
  QSO_LOGGED = 5,
  CLOSE = 6,
  REPLAY = 7,
  HALT_TX = 8,
  FREE_TEXT = 9,
  WSPR_DECODE = 10,
  LOCATION = 11,
  LOGGED_ADIF = 12,
  HIGHLIGHT_CALLSIGN = 13,
  SWITCH_CONFIGURATION = 14,
  CONFIGURE = 15,
};

// Writes one datagram: the header at construction, then the fields in order.
class MessageWriter {
 public:
  MessageWriter(MessageType type, std::uint32_t schema, std::string_view id);

  void u8(std::uint8_t value);
  void boolean(bool value);
  void u32(std::uint32_t value);
  void i32(std::int32_t value);
  void u64(std::uint64_t value);
  void real(double value);
  // The text's bytes as they are (UTF-8); nullopt writes the null text.
  void text(std::optional<std::string_view> value);
  // Milliseconds since midnight; nullopt writes the null time.
  void time_of_day(std::optional<std::uint32_t> milliseconds);

  const std::string& bytes() const { return bytes_; }

 private:
  void put(std::uint64_t value, int byte_count);
  std::string bytes_;
};

// Reads fields in order; each read fails (false, nothing read) when too few bytes remain.
class MessageReader {
 public:
  explicit MessageReader(std::string_view bytes) : bytes_(bytes) {}

  bool u8(std::uint8_t& out);
  bool boolean(bool& out);
  bool u16(std::uint16_t& out);
  bool u32(std::uint32_t& out);
  // A text; the null text reads as nullopt.
  bool text(std::optional<std::string>& out);
  size_t remaining() const { return bytes_.size() - at_; }

 private:
  bool take(size_t count, std::uint64_t& value);
  std::string_view bytes_;
  size_t at_ = 0;
};

// What a Status datagram tells: the fields that vary. Everything else is fixed for a
// receive-only station (mode and TX mode "FT8", not transmitting, TX off, no DX call, no
// sub-mode, no special operation, frequency tolerance and T/R period not applicable).
struct CompanionStatus {
  std::uint64_t dial_frequency_hz = 0;  // 0 while the radio's frequency is not known
  std::string de_call;
  std::string de_grid;
  bool decoding = false;  // a cycle is in sox and jt9
  std::string configuration_name = "Quillmere";
};

std::string encode_heartbeat(std::uint32_t schema, std::string_view id, std::string_view version,
                             std::string_view revision);
std::string encode_status(std::uint32_t schema, std::string_view id, const CompanionStatus& status);
// One decode record: the cycle's start as the time, mode "~", not low confidence, on air.
// `is_new` is false when the record is sent again (Replay).
std::string encode_decode(std::uint32_t schema, std::string_view id, const DecodeRecord& record, bool is_new);
std::string encode_clear(std::uint32_t schema, std::string_view id);
std::string encode_close(std::uint32_t schema, std::string_view id);

// Milliseconds since UTC midnight of a utc_iso text ("2024-06-01T12:00:15+00:00", fraction
// allowed); nullopt when the text is not of that form.
std::optional<std::uint32_t> milliseconds_of_day(std::string_view utc_iso_text);

// A colour as the protocol carries it. Only the invalid colour (model 0) and RGB (model 1) have
// a meaning here.
struct MessageColor {
  std::int8_t model = 0;
  std::uint16_t alpha = 0, red = 0, green = 0, blue = 0, pad = 0;

  bool valid() const { return model != 0; }
  // "#rrggbb" of an RGB colour (each component's high byte); nullopt for any other model.
  std::optional<std::string> rgb_text() const;
};

// One datagram received from a companion program, its header read and, for the messages that
// act on something, its fields.
struct IncomingMessage {
  std::uint32_t schema = 0;
  std::uint32_t type = 0;  // a MessageType value, or one this side does not know
  std::string id;          // the target's id (ours, when meant for us); bad UTF-8 replaced
  // HEARTBEAT: the sender's highest schema (absent in schema 2 senders).
  std::optional<std::uint32_t> maximum_schema;
  // HALT_TX
  bool auto_tx_only = false;
  // HIGHLIGHT_CALLSIGN
  std::string callsign;
  MessageColor background;
  MessageColor foreground;
  bool highlight_last = false;
};

// The datagram read as a message, or why it is not one (`problem`): not the protocol's magic,
// a schema below 2, a header or a field of a known message cut short.
struct ParsedDatagram {
  std::optional<IncomingMessage> message;
  std::string problem;
};

// Longest id accepted, in bytes.
inline constexpr size_t MAXIMUM_ID_BYTES = 256;

ParsedDatagram parse_datagram(std::string_view datagram);

}  // namespace quillmere
