#include "spot_reports/ipfix_message.hpp"

#include <algorithm>
#include <stdexcept>

namespace quillmere {
namespace {

constexpr size_t MESSAGE_HEADER_BYTES = 16;
constexpr size_t SET_HEADER_BYTES = 4;
constexpr uint16_t ENTERPRISE_BIT = 0x8000;
constexpr uint16_t VARIABLE_LENGTH = 0xFFFF;

void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value >> 16));
  put16(out, static_cast<uint16_t>(value & 0xFFFF));
}

// Bytes of a variable-length text: one length byte below 255, else 255 and two length bytes.
size_t text_size(const std::string& text) {
  if (text.size() > 0xFFFF) throw std::length_error("a reception-report text is longer than 65535 bytes");
  return (text.size() < 255 ? 1 : 3) + text.size();
}

void put_text(std::string& out, const std::string& text) {
  text_size(text);
  if (text.size() < 255) {
    out.push_back(static_cast<char>(text.size()));
  } else {
    out.push_back(static_cast<char>(0xFF));
    put16(out, static_cast<uint16_t>(text.size()));
  }
  out += text;
}

size_t padded(size_t length) { return (length + 3) / 4 * 4; }

// One field specifier of the reporter's enterprise space.
void put_reporter_field(std::string& out, ReporterField field, uint16_t length) {
  put16(out, static_cast<uint16_t>(ENTERPRISE_BIT | static_cast<uint16_t>(field)));
  put16(out, length);
  put32(out, REPORTER_ENTERPRISE_NUMBER);
}

// Ends the set begun at `start`: zero padding to a multiple of four, then its length.
void close_set(std::string& out, size_t start) {
  out.append(padded(out.size() - start) - (out.size() - start), '\0');
  const size_t length = out.size() - start;
  out[start + 2] = static_cast<char>(length >> 8);
  out[start + 3] = static_cast<char>(length & 0xFF);
}

size_t open_set(std::string& out, uint16_t set_id) {
  const size_t start = out.size();
  put16(out, set_id);
  put16(out, 0);  // the length, written by close_set
  return start;
}

bool has_antenna(const ReceiverInfo& receiver) { return !receiver.antenna.empty(); }

// Options template set: template id, field count, scope field count (the receiver's call is
// the scope), then the receiver's fields.
void put_receiver_template(std::string& out, const ReceiverInfo& receiver) {
  const size_t start = open_set(out, OPTIONS_TEMPLATE_SET_ID);
  put16(out, RECEIVER_TEMPLATE_ID);
  put16(out, has_antenna(receiver) ? 4 : 3);
  put16(out, 1);
  put_reporter_field(out, ReporterField::RECEIVER_CALLSIGN, VARIABLE_LENGTH);
  put_reporter_field(out, ReporterField::RECEIVER_LOCATOR, VARIABLE_LENGTH);
  put_reporter_field(out, ReporterField::DECODING_SOFTWARE, VARIABLE_LENGTH);
  if (has_antenna(receiver)) put_reporter_field(out, ReporterField::ANTENNA_INFORMATION, VARIABLE_LENGTH);
  close_set(out, start);
}

void put_sender_template(std::string& out) {
  const size_t start = open_set(out, TEMPLATE_SET_ID);
  put16(out, SENDER_TEMPLATE_ID);
  put16(out, 7);
  put_reporter_field(out, ReporterField::SENDER_CALLSIGN, VARIABLE_LENGTH);
  put_reporter_field(out, ReporterField::FREQUENCY, 4);
  put_reporter_field(out, ReporterField::SNR, 1);
  put_reporter_field(out, ReporterField::MODE, VARIABLE_LENGTH);
  put_reporter_field(out, ReporterField::INFORMATION_SOURCE, 1);
  put_reporter_field(out, ReporterField::SENDER_LOCATOR, VARIABLE_LENGTH);
  put16(out, FLOW_START_SECONDS);
  put16(out, 4);
  close_set(out, start);
}

size_t templates_size(const ReceiverInfo& receiver) {
  const size_t receiver_template = padded(SET_HEADER_BYTES + 6 + (has_antenna(receiver) ? 4 : 3) * 8);
  const size_t sender_template = padded(SET_HEADER_BYTES + 4 + 6 * 8 + 4);
  return receiver_template + sender_template;
}

size_t receiver_record_size(const ReceiverInfo& receiver) {
  return text_size(receiver.call) + text_size(receiver.locator) + text_size(receiver.software) +
         (has_antenna(receiver) ? text_size(receiver.antenna) : 0);
}

size_t spot_record_size(const SpotRecord& spot) {
  return text_size(spot.call) + 4 + 1 + text_size(SPOT_MODE) + 1 + text_size(spot.locator) + 4;
}

int8_t snr_byte(int snr_db) { return static_cast<int8_t>(std::clamp(snr_db, -128, 127)); }

}  // namespace

std::string encode_message(const MessageHeader& header, const ReceiverInfo& receiver,
                           const std::vector<SpotRecord>& spots, bool with_templates) {
  std::string out;
  out.reserve(encoded_size(receiver, spots, with_templates));
  put16(out, IPFIX_VERSION);
  put16(out, 0);  // the message length, written at the end
  put32(out, header.export_time);
  put32(out, header.sequence_number);
  put32(out, header.observation_domain);
  if (with_templates) {
    put_receiver_template(out, receiver);
    put_sender_template(out);
  }

  size_t start = open_set(out, RECEIVER_TEMPLATE_ID);
  put_text(out, receiver.call);
  put_text(out, receiver.locator);
  put_text(out, receiver.software);
  if (has_antenna(receiver)) put_text(out, receiver.antenna);
  close_set(out, start);

  if (!spots.empty()) {
    start = open_set(out, SENDER_TEMPLATE_ID);
    for (const auto& spot : spots) {
      put_text(out, spot.call);
      put32(out, spot.frequency_hz);
      out.push_back(static_cast<char>(snr_byte(spot.snr_db)));
      put_text(out, SPOT_MODE);
      out.push_back(static_cast<char>(INFORMATION_SOURCE_AUTOMATIC));
      put_text(out, spot.locator);
      put32(out, spot.flow_start_seconds);
    }
    close_set(out, start);
  }
  out[2] = static_cast<char>(out.size() >> 8);
  out[3] = static_cast<char>(out.size() & 0xFF);
  return out;
}

size_t encoded_size(const ReceiverInfo& receiver, const std::vector<SpotRecord>& spots, bool with_templates) {
  size_t size = MESSAGE_HEADER_BYTES + (with_templates ? templates_size(receiver) : 0) +
                padded(SET_HEADER_BYTES + receiver_record_size(receiver));
  if (!spots.empty()) {
    size_t records = 0;
    for (const auto& spot : spots) records += spot_record_size(spot);
    size += padded(SET_HEADER_BYTES + records);
  }
  return size;
}

}  // namespace quillmere
