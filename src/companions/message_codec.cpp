#include "companions/message_codec.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "utf8.hpp"

namespace quillmere {

MessageWriter::MessageWriter(MessageType type, std::uint32_t schema, std::string_view id) {
  u32(MESSAGE_MAGIC);
  u32(schema);
  u32(static_cast<std::uint32_t>(type));
  text(id);
}

void MessageWriter::put(std::uint64_t value, int byte_count) {
  for (int shift = (byte_count - 1) * 8; shift >= 0; shift -= 8) {
    bytes_.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

void MessageWriter::u8(std::uint8_t value) { put(value, 1); }
void MessageWriter::boolean(bool value) { put(value ? 1 : 0, 1); }
void MessageWriter::u32(std::uint32_t value) { put(value, 4); }
void MessageWriter::i32(std::int32_t value) { put(static_cast<std::uint32_t>(value), 4); }
void MessageWriter::u64(std::uint64_t value) { put(value, 8); }

void MessageWriter::real(double value) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  put(bits, 8);
}

void MessageWriter::text(std::optional<std::string_view> value) {
  if (!value) return u32(0xffffffff);
  u32(static_cast<std::uint32_t>(value->size()));
  bytes_.append(value->data(), value->size());
}

void MessageWriter::time_of_day(std::optional<std::uint32_t> milliseconds) { u32(milliseconds.value_or(0xffffffff)); }

bool MessageReader::take(size_t count, std::uint64_t& value) {
  if (remaining() < count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
  at_ += count;
  return true;
}

bool MessageReader::u8(std::uint8_t& out) {
  std::uint64_t v = 0;
  if (!take(1, v)) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

bool MessageReader::boolean(bool& out) {
  std::uint8_t v = 0;
  if (!u8(v)) return false;
  out = v != 0;
  return true;
}

bool MessageReader::u16(std::uint16_t& out) {
  std::uint64_t v = 0;
  if (!take(2, v)) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool MessageReader::u32(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!take(4, v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool MessageReader::text(std::optional<std::string>& out) {
  const size_t start = at_;
  std::uint32_t size = 0;
  if (!u32(size)) return false;
  if (size == 0xffffffff) {
    out.reset();
    return true;
  }
  if (remaining() < size) {
    at_ = start;
    return false;
  }
  out = std::string(bytes_.substr(at_, size));
  at_ += size;
  return true;
}

namespace {

std::int32_t clamp_i32(long long value) {
  return static_cast<std::int32_t>(std::clamp<long long>(value, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t clamp_u32(long long value) {
  return static_cast<std::uint32_t>(std::clamp<long long>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::string encode_heartbeat(std::uint32_t schema, std::string_view id, std::string_view version,
                             std::string_view revision) {
  MessageWriter w(MessageType::HEARTBEAT, schema, id);
  w.u32(MAXIMUM_SCHEMA);
  w.text(version);
  w.text(revision);
  return w.bytes();
}

std::string encode_status(std::uint32_t schema, std::string_view id, const CompanionStatus& s) {
  MessageWriter w(MessageType::STATUS, schema, id);
  w.u64(s.dial_frequency_hz);
  w.text("FT8");  // mode
  w.text("");     // DX call
  w.text("");     // report
  w.text("FT8");  // TX mode
  w.boolean(false);  // TX enabled
  w.boolean(false);  // transmitting
  w.boolean(s.decoding);
  w.u32(0);  // RX audio offset
  w.u32(0);  // TX audio offset
  w.text(s.de_call);
  w.text(s.de_grid);
  w.text("");        // DX grid
  w.boolean(false);  // TX watchdog
  w.text("");        // sub-mode
  w.boolean(false);  // fast mode
  w.u8(0);           // special operation: none
  w.u32(NULL_QUINT32);  // frequency tolerance
  w.u32(NULL_QUINT32);  // T/R period
  w.text(s.configuration_name);
  w.text("");  // TX message
  return w.bytes();
}

std::string encode_decode(std::uint32_t schema, std::string_view id, const DecodeRecord& record, bool is_new) {
  MessageWriter w(MessageType::DECODE, schema, id);
  w.boolean(is_new);
  w.time_of_day(milliseconds_of_day(record.cycle_utc));
  w.i32(clamp_i32(record.db));
  w.real(record.dt);
  w.u32(clamp_u32(record.audio_hz));
  w.text("~");
  w.text(record.message);
  w.boolean(false);  // low confidence
  w.boolean(false);  // off air
  return w.bytes();
}

std::string encode_clear(std::uint32_t schema, std::string_view id) {
  return MessageWriter(MessageType::CLEAR, schema, id).bytes();
}

std::string encode_close(std::uint32_t schema, std::string_view id) {
  return MessageWriter(MessageType::CLOSE, schema, id).bytes();
}

std::optional<std::uint32_t> milliseconds_of_day(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00
  auto digits = [&](size_t at, size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int hour = 0, minute = 0, second = 0, ignored = 0;
  if (text.size() < 25 || !digits(0, 4, ignored) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' ||
      !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t at = 19;
  std::uint32_t millis = 0;
  if (text[at] == '.') {
    ++at;
    int place = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      millis += static_cast<std::uint32_t>((text[at] - '0') * place);
      place /= 10;
      ++at;
    }
  }
  if (text.substr(at) != "+00:00") return std::nullopt;
  return static_cast<std::uint32_t>(((hour * 60 + minute) * 60 + second) * 1000) + millis;
}

std::optional<std::string> MessageColor::rgb_text() const {
  if (model != 1) return std::nullopt;
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", red >> 8, green >> 8, blue >> 8);
  return std::string(text);
}

namespace {

bool read_color(MessageReader& in, MessageColor& color) {
  std::uint8_t model = 0;
  if (!in.u8(model)) return false;
  color.model = static_cast<std::int8_t>(model);
  return in.u16(color.alpha) && in.u16(color.red) && in.u16(color.green) && in.u16(color.blue) && in.u16(color.pad);
}

// The fields after the header of the messages that act on something; false when one is cut
// short. Extra bytes after the known fields are allowed (later versions add fields).
bool read_fields(MessageReader& in, IncomingMessage& m) {
  switch (static_cast<MessageType>(m.type)) {
    case MessageType::HEARTBEAT: {
      std::uint32_t maximum = 0;
      if (in.remaining() >= 4 && in.u32(maximum)) m.maximum_schema = maximum;
      return true;
    }
    case MessageType::HALT_TX:
      return in.boolean(m.auto_tx_only);
    case MessageType::HIGHLIGHT_CALLSIGN: {
      std::optional<std::string> call;
      if (!in.text(call)) return false;
      m.callsign = sanitize_utf8(call.value_or(""));
      return read_color(in, m.background) && read_color(in, m.foreground) && in.boolean(m.highlight_last);
    }
    default:
      return true;  // nothing of theirs is read: the message is ignored or has no fields
  }
}

}  // namespace

ParsedDatagram parse_datagram(std::string_view datagram) {
  MessageReader in(datagram);
  std::uint32_t magic = 0;
  IncomingMessage m;
  if (!in.u32(magic) || magic != MESSAGE_MAGIC) return {std::nullopt, "not a message of the protocol"};
  if (!in.u32(m.schema) || !in.u32(m.type)) return {std::nullopt, "header cut short"};
  if (m.schema < FIRST_SCHEMA) return {std::nullopt, "schema " + std::to_string(m.schema) + " is not spoken"};
  std::optional<std::string> id;
  if (!in.text(id)) return {std::nullopt, "id cut short"};
  if (!id || id->empty() || id->size() > MAXIMUM_ID_BYTES) return {std::nullopt, "no usable id"};
  m.id = sanitize_utf8(*id);
  if (!read_fields(in, m)) return {std::nullopt, "fields cut short"};
  return {std::move(m), ""};
}

}  // namespace quillmere
