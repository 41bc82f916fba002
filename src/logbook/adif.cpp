#include "logbook/adif.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>

#include "unicode_text.hpp"
#include "utf8.hpp"

namespace quillmere {

AdifRecord::AdifRecord(std::initializer_list<Field> fields) {
  for (const auto& field : fields) set(field.first, field.second);
}

AdifRecord::AdifRecord(const AdifRecord& other) = default;
AdifRecord& AdifRecord::operator=(const AdifRecord& other) = default;

AdifRecord::AdifRecord(AdifRecord&& other) noexcept
    : data_(std::move(other.data_)),
      slots_(std::move(other.slots_)),
      names_seen_(std::exchange(other.names_seen_, 0)),
      index_(std::move(other.index_)) {
  other.data_.clear();
  other.slots_.clear();
  other.index_.clear();
}

AdifRecord& AdifRecord::operator=(AdifRecord&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    slots_ = std::move(other.slots_);
    names_seen_ = std::exchange(other.names_seen_, 0);
    index_ = std::move(other.index_);
    other.data_.clear();
    other.slots_.clear();
    other.index_.clear();
  }
  return *this;
}

uint64_t AdifRecord::name_bit(std::string_view name) {
  // The length and the first, second and last bytes tell most field names apart.
  uint32_t mixed = static_cast<uint32_t>(name.size());
  if (!name.empty()) {
    mixed ^= static_cast<uint32_t>(static_cast<unsigned char>(name.front())) << 8 ^
             static_cast<uint32_t>(static_cast<unsigned char>(name.back())) << 16 ^
             static_cast<uint32_t>(static_cast<unsigned char>(name[name.size() > 1 ? 1 : 0])) << 24;
  }
  return uint64_t{1} << ((mixed * 0x9E3779B1u) >> 26);
}

uint64_t AdifRecord::name_hash(std::string_view name) {
  static const uint64_t seed = [] {
    std::random_device random;
    return (static_cast<uint64_t>(random()) << 32) ^ random();
  }();
  // FNV-1a from a secret start, then a final mix so that every bit reaches the table index.
  uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (const unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

void AdifRecord::index_slot(size_t slot) {
  const size_t mask = index_.size() - 1;
  for (size_t k = name_hash(field(slot).name) & mask;; k = (k + 1) & mask) {
    if (index_[k] == 0) {
      index_[k] = static_cast<uint32_t>(slot + 1);
      return;
    }
  }
}

bool AdifRecord::index_has_room() const { return !index_.empty() && slots_.size() * 4 <= index_.size() * 3; }

void AdifRecord::build_index() {
  size_t size = 64;
  while (size * 3 < slots_.size() * 4) size *= 2;
  std::vector<uint32_t>().swap(index_);  // the old table is let go before the new one is made
  index_.assign(size, 0);
  for (size_t k = 0; k < slots_.size(); ++k) index_slot(k);
}

AdifRecord::FieldView AdifRecord::field(size_t index) const {
  const Slot& slot = slots_[index];
  return {std::string_view(data_).substr(slot.name_at, slot.name_size),
          std::string_view(data_).substr(slot.value_at, slot.value_size)};
}

size_t AdifRecord::slot_of(std::string_view name) const {
  if ((names_seen_ & name_bit(name)) == 0) return slots_.size();
  if (!index_.empty()) {
    const size_t mask = index_.size() - 1;
    for (size_t k = name_hash(name) & mask; index_[k] != 0; k = (k + 1) & mask) {
      if (field(index_[k] - 1).name == name) return index_[k] - 1;
    }
    return slots_.size();
  }
  const char* base = data_.data();
  for (size_t k = 0; k < slots_.size(); ++k) {
    const Slot& slot = slots_[k];
    if (slot.name_size == name.size() && std::memcmp(base + slot.name_at, name.data(), name.size()) == 0) return k;
  }
  return slots_.size();
}

template <class Write>
void AdifRecord::place(std::string_view name, size_t size, Write&& write) {
  const size_t found = slot_of(name);
  const size_t at = data_.size();
  // Room for the whole field at once: a large value grown piece by piece would need its
  // buffer doubled, and the old one held meanwhile.
  if (data_.capacity() < at + name.size() + size) data_.reserve(std::max(at + name.size() + size, 2 * at));
  if (found < slots_.size()) {
    // The new value goes behind the others; the old bytes stay unused.
    write(data_);
    if (data_.size() > UINT32_MAX) throw std::length_error("ADIF record larger than 4 GiB");
    slots_[found].value_at = static_cast<uint32_t>(at);
    slots_[found].value_size = static_cast<uint32_t>(data_.size() - at);
    return;
  }
  // Name and value go behind the others, side by side.
  data_.append(name);
  write(data_);
  if (data_.size() > UINT32_MAX) throw std::length_error("ADIF record larger than 4 GiB");
  if (slots_.size() == slots_.capacity() && slots_.size() >= INDEX_THRESHOLD) {
    slots_.reserve(slots_.size() + slots_.size() / 2);  // a hostile record's slots grow by half, not double
  }
  Slot slot{};
  slot.name_at = static_cast<uint32_t>(at);
  slot.name_size = static_cast<uint32_t>(name.size());
  slot.value_at = static_cast<uint32_t>(at + name.size());
  slot.value_size = static_cast<uint32_t>(data_.size() - at - name.size());
  slots_.push_back(slot);
  names_seen_ |= name_bit(name);
  if (index_has_room()) {
    index_slot(slots_.size() - 1);
  } else if (slots_.size() >= INDEX_THRESHOLD) {
    build_index();  // the first index, or a larger one
  }
}

void AdifRecord::set(std::string_view name, std::string_view value) {
  place(name, value.size(), [value](std::string& data) { data.append(value); });
}

void AdifRecord::set_with(std::string_view name, size_t size, const std::function<void(std::string&)>& write) {
  place(name, size, write);
}

std::optional<std::string_view> AdifRecord::find(std::string_view name) const {
  const size_t slot = slot_of(name);
  if (slot == slots_.size()) return std::nullopt;
  return field(slot).value;
}

std::string_view AdifRecord::value_or_empty(std::string_view name) const {
  return find(name).value_or(std::string_view());
}

std::vector<AdifRecord::Field> AdifRecord::fields() const {
  std::vector<Field> out;
  out.reserve(slots_.size());
  for (const auto f : *this) out.emplace_back(std::string(f.name), std::string(f.value));
  return out;
}

void AdifRecord::clear() {
  if (data_.capacity() > LARGE_BUFFER_BYTES) {
    std::string().swap(data_);
  } else {
    data_.clear();
  }
  if (slots_.capacity() * sizeof(Slot) > LARGE_BUFFER_BYTES) {
    std::vector<Slot>().swap(slots_);
  } else {
    slots_.clear();
  }
  if (index_.capacity() * sizeof(uint32_t) > LARGE_BUFFER_BYTES) {
    std::vector<uint32_t>().swap(index_);
  } else {
    index_.clear();
  }
  names_seen_ = 0;
}

void AdifRecord::reserve(size_t fields, size_t bytes) {
  slots_.reserve(fields);
  data_.reserve(bytes);
}

bool AdifRecord::operator==(const AdifRecord& other) const {
  if (slots_.size() != other.slots_.size()) return false;
  for (size_t k = 0; k < slots_.size(); ++k) {
    FieldView a = field(k);
    FieldView b = other.field(k);
    if (a.name != b.name || a.value != b.value) return false;
  }
  return true;
}

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The characters of the Windows-1252 bytes 0x80-0x9F. The five bytes the code page leaves
// unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the Latin-1 characters of the same
// number, so every byte has a character and none is lost.
constexpr char32_t WINDOWS1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The UTF-8 size of the bytes read as Windows-1252 characters.
size_t windows1252_size(std::string_view bytes) {
  size_t size = 0;
  for (const unsigned char b : bytes) {
    if (b < 0x80) {
      size += 1;
    } else if (b >= 0xA0) {
      size += 2;
    } else {
      size += WINDOWS1252_HIGH[b - 0x80] < 0x800 ? 2 : 3;
    }
  }
  return size;
}

// Appends the bytes read as Windows-1252 characters.
void append_windows1252(std::string& out, std::string_view bytes) {
  for (const unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      append_utf8(out, b < 0xA0 ? WINDOWS1252_HIGH[b - 0x80] : static_cast<char32_t>(b));
    }
  }
}

// The text of a piece of an 8-bit file: the piece itself when its bytes are valid UTF-8
// (a program that mixes UTF-8 values into code-page text), otherwise the piece read as
// Windows-1252 into `scratch`.
std::string_view legacy_text(std::string_view bytes, std::string& scratch) {
  if (is_valid_utf8(bytes)) return bytes;
  scratch.clear();
  append_windows1252(scratch, bytes);
  return scratch;
}

bool is_letter(char c, char upper) { return c == upper || c == upper + ('a' - 'A'); }

// A descriptor is a marker when, upper-cased, it equals the marker. Only the ASCII letters
// upper-case to E, O, R or H, so the comparison is an ASCII case-insensitive one.
bool is_marker(std::string_view descriptor, const char* marker) {
  return descriptor.size() == 3 && is_letter(descriptor[0], marker[0]) && is_letter(descriptor[1], marker[1]) &&
         is_letter(descriptor[2], marker[2]);
}

enum class LengthKind { Invalid, Negative, Value };

// Reads the length piece: optional sign, ASCII decimal digits (leading zeros allowed).
// Values too large for the text saturate, which the truncation check then refuses.
LengthKind read_length(std::string_view piece, size_t& length) {
  size_t i = 0;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
    negative = piece[i] == '-';
    ++i;
  }
  if (i == piece.size()) return LengthKind::Invalid;
  bool nonzero = false;
  size_t value = 0;
  constexpr size_t CAP = static_cast<size_t>(1) << 62;
  for (; i < piece.size(); ++i) {
    char c = piece[i];
    if (c < '0' || c > '9') return LengthKind::Invalid;
    nonzero = nonzero || c != '0';
    value = value >= CAP / 10 ? CAP : value * 10 + static_cast<size_t>(c - '0');
  }
  if (negative && nonzero) return LengthKind::Negative;
  length = negative ? 0 : value;
  return LengthKind::Value;
}

// Position behind `count` characters starting at `i`, or npos when the text ends first.
size_t advance_characters(std::string_view text, size_t i, size_t count) {
  const size_t n = text.size();
  if (count > n - i) return std::string_view::npos;  // every character takes at least one byte
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (count > 0) {
    if (i >= n) return std::string_view::npos;
    // Whole run of ASCII: one byte per character.
    if (bytes[i] < 0x80) {
      size_t run = 0;
      // Eight bytes at a time while they are all ASCII, then byte by byte.
      while (run + 8 <= count && i + run + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, bytes + i + run, sizeof word);
        if ((word & 0x8080808080808080u) != 0) break;
        run += 8;
      }
      while (run < count && i + run < n && bytes[i + run] < 0x80) ++run;
      i += run;
      count -= run;
      continue;
    }
    i += decode_utf8(text, i).size;
    --count;
  }
  return i;
}

// Number of characters, counted the way the parser reads them.
size_t character_count(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      i += decode_utf8(text, i).size;
    }
    ++count;
  }
  return count;
}

std::string_view without_byte_order_marks(std::string_view text) {
  while (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
  return text;
}

// One tag: its descriptor (the text between the brackets, white space trimmed) as text.
struct Tag {
  std::string_view descriptor;
  bool ascii = true;  // the descriptor holds only ASCII
  // Where the descriptor's first two colons are (npos when it has fewer).
  size_t colon = std::string_view::npos;
  size_t colon2 = std::string_view::npos;
};

// The pieces of a field tag's descriptor: name and length (the data type, if any, is ignored).
struct FieldTag {
  std::string_view name;
  std::string_view length;
};

// A descriptor without a colon is no field and claims no value.
bool split_field(const Tag& tag, FieldTag& field) {
  const size_t colon = tag.colon;
  if (colon == std::string_view::npos) return false;
  const size_t colon2 = tag.colon2;
  field.name = tag.descriptor.substr(0, colon);
  field.length =
      tag.descriptor.substr(colon + 1, colon2 == std::string_view::npos ? std::string_view::npos : colon2 - colon - 1);
  return true;
}

// A piece without white space at its ends. Most pieces have none: a printable ASCII
// character (never white space) at both ends says so without a closer look.
std::string_view trim_piece(std::string_view piece) {
  if (piece.empty()) return piece;
  const auto first = static_cast<unsigned char>(piece.front());
  const auto last = static_cast<unsigned char>(piece.back());
  if (first > ' ' && first < 0x7F && last > ' ' && last < 0x7F) return piece;
  return trim_view(piece);
}

// Reads one ADI text tag by tag. The reading position only moves forward: to behind a
// tag, or over a value's declared length (characters of UTF-8 text, bytes of 8-bit text).
class AdiReader {
 public:
  AdiReader(std::string_view text, AdiEncoding encoding) : text_(text), encoding_(encoding) {}

  size_t position() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }

  // Finds the next tag ("<", one or more characters other than "<" and ">", ">") at or
  // after the reading position and moves behind it; false when there is none. A "<"
  // followed by another "<" before any ">", and the pair "<>", form no tag.
  bool next_tag(Tag& tag) {
    const size_t n = text_.size();
    while (pos_ < n) {
      // Between fields there are usually only a few blanks: look there before memchr.
      size_t lt = pos_;
      while (lt < n && lt - pos_ < 8 && text_[lt] != '<') ++lt;
      if (lt == n) break;
      if (text_[lt] != '<') {
        const void* hit = std::memchr(text_.data() + lt, '<', n - lt);
        if (hit == nullptr) break;
        lt = static_cast<const char*>(hit) - text_.data();
      }
      const char* const data = text_.data();
      size_t k = lt + 1;
      unsigned char seen = 0;  // OR of the descriptor's bytes: bit 7 set when not pure ASCII
      size_t colon = 0;        // the first two colons' positions (0: none yet)
      size_t colon2 = 0;
      while (k < n) {
        const auto c = static_cast<unsigned char>(data[k]);
        if (c <= '>' && (c == '<' || c == '>' || c == ':')) {
          if (c != ':') break;
          if (colon == 0) {
            colon = k;
          } else if (colon2 == 0) {
            colon2 = k;
          }
        }
        seen |= c;
        ++k;
      }
      if (k >= n) break;
      if (data[k] == '<' || k == lt + 1) {
        pos_ = data[k] == '<' ? k : k + 1;  // no tag here; go on from the next "<"
        continue;
      }
      pos_ = k + 1;
      const std::string_view raw = text_.substr(lt + 1, k - lt - 1);
      tag.ascii = (seen & 0x80) == 0;
      if (!tag.ascii && encoding_ == AdiEncoding::Windows1252) {
        // Read as other characters: the colons are looked up again in the text read.
        tag.descriptor = trim_piece(legacy_text(raw, descriptor_scratch_));
        tag.colon = tag.descriptor.find(':');
        tag.colon2 = tag.colon == std::string_view::npos ? tag.colon : tag.descriptor.find(':', tag.colon + 1);
        return true;
      }
      tag.descriptor = trim_piece(raw);
      // Trimming takes white space off the ends only, never a colon.
      const size_t start = static_cast<size_t>(tag.descriptor.data() - data);
      tag.colon = colon == 0 ? std::string_view::npos : colon - start;
      tag.colon2 = colon2 == 0 ? std::string_view::npos : colon2 - start;
      return true;
    }
    pos_ = n;
    return false;
  }

  // Takes `length` units of value behind the reading position; false when the text ends first.
  bool take_value(size_t length, std::string_view& raw) {
    size_t end;
    if (encoding_ == AdiEncoding::Windows1252) {
      if (length > text_.size() - pos_) return false;
      end = pos_ + length;
    } else {
      end = advance_characters(text_, pos_, length);
      if (end == std::string_view::npos) return false;
    }
    raw = text_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

  // Stores a value in the record as UTF-8 text: itself in a UTF-8 text; in an 8-bit text,
  // its bytes read as UTF-8 when they are valid UTF-8, else as Windows-1252, decoded
  // straight into the record (a value may take three times its bytes: no second copy).
  void store_value(AdifRecord& record, std::string_view name, std::string_view raw) const {
    if (encoding_ == AdiEncoding::Utf8 || is_valid_utf8(raw)) return record.set(name, raw);
    record.set_with(name, windows1252_size(raw), [raw](std::string& out) { append_windows1252(out, raw); });
  }

  // A field name: trimmed and upper-cased. Valid until the next call.
  const std::string& name_of(std::string_view piece) {
    name_.clear();
    append_upper(name_, trim_piece(piece));
    return name_;
  }

 private:
  std::string_view text_;
  AdiEncoding encoding_;
  size_t pos_ = 0;
  std::string descriptor_scratch_;
  std::string name_;
};

// Where the records begin. A text that begins with "<" has no header. Otherwise the header
// runs from the start to the first end-of-header tag, read tag by tag: each field's value
// is taken by its declared length, so "<EOH>" inside a value is data, and a tag whose length
// cannot be read claims nothing (the header is free text). Without an end-of-header tag the
// text has no header and is read from its start.
size_t header_end(std::string_view text, AdiEncoding encoding) {
  if (text.empty() || text.front() == '<') return 0;
  AdiReader reader(text, encoding);
  Tag tag;
  while (reader.next_tag(tag)) {
    if (is_marker(tag.descriptor, "EOH")) return reader.position();
    FieldTag field;
    size_t length = 0;
    if (!split_field(tag, field) ||
        read_length(trim_piece(field.length), length) != LengthKind::Value) {
      continue;
    }
    std::string_view value;
    if (!reader.take_value(length, value)) return 0;
  }
  return 0;
}

// Reads one field tag's value into the record; a descriptor without a colon reads nothing.
// Reads the field of `tag` into `record`, unless the record's text up to the value's end,
// from `record_start`, is longer than `largest` bytes: false then, the value skipped unread.
bool read_field(AdiReader& reader, const Tag& tag, AdifRecord& record, size_t record_start, size_t largest) {
  FieldTag field;
  if (!split_field(tag, field)) return true;
  const std::string& name = reader.name_of(field.name);
  size_t length = 0;
  switch (read_length(trim_piece(field.length), length)) {
    case LengthKind::Invalid:
      throw AdifError("Invalid length for ADIF field " + name);
    case LengthKind::Negative:
      throw AdifError("Invalid negative length for ADIF field " + name);
    case LengthKind::Value:
      break;
  }
  std::string_view raw;
  if (!reader.take_value(length, raw)) throw AdifError("Truncated value for ADIF field " + name);
  if (reader.position() - record_start > largest) return false;
  reader.store_value(record, name, raw);
  return true;
}

// Hands a finished record to the visitor; an end-of-record marker without fields yields no
// record. `text_bytes` (the record's text size) sizes the next record's buffers.
bool hand_over(AdifRecord& record, size_t text_bytes, const std::function<void(AdifRecord&)>& visit) {
  if (record.empty()) return false;
  const size_t fields = record.size();
  visit(record);
  if (record.empty()) {
    // Taken by the visitor: the next record is likely alike (unless this one was huge).
    if (text_bytes <= AdifRecord::LARGE_BUFFER_BYTES) record.reserve(fields, text_bytes);
  } else {
    record.clear();  // kept by the visitor: reuse its buffers
  }
  return true;
}

}  // namespace

AdiEncoding upload_encoding(std::string_view bytes) {
  return is_valid_utf8(bytes) ? AdiEncoding::Utf8 : AdiEncoding::Windows1252;
}

std::vector<AdifRecord> parse_adi(std::string_view text, AdiEncoding encoding) {
  std::vector<AdifRecord> records;
  for_each_adi_record(text, encoding, [&records](AdifRecord& record) { records.push_back(std::move(record)); });
  return records;
}

size_t for_each_adi_record(std::string_view text, AdiEncoding encoding,
                           const std::function<void(AdifRecord&)>& visit, const RecordLimit* limit) {
  text = without_byte_order_marks(text);
  AdiReader reader(text, encoding);
  reader.seek(header_end(text, encoding));
  const size_t largest = limit ? limit->largest_bytes : std::numeric_limits<size_t>::max();

  size_t count = 0;
  size_t record_start = reader.position();
  AdifRecord current;
  bool oversized = false;  // the current record has passed the limit: its fields are skipped
  Tag tag;
  while (reader.next_tag(tag)) {
    if (is_marker(tag.descriptor, "EOR")) {
      if (oversized) {
        limit->oversized();
        ++count;
      } else if (hand_over(current, reader.position() - record_start, visit)) {
        ++count;
      }
      oversized = false;
      record_start = reader.position();
    } else if (is_marker(tag.descriptor, "EOH")) {
      current.clear();  // a later end-of-header drops the fields read since the last record
      oversized = false;
      record_start = reader.position();
    } else if (!read_field(reader, tag, current, record_start, oversized ? 0 : largest)) {
      if (!oversized) current.clear();  // gives a large record's buffers back
      oversized = true;
    }
  }
  if (!current.empty() || oversized) throw AdifError("The final ADIF record is missing <EOR>");
  if (count == 0) throw AdifError("No ADIF QSO records were found");
  return count;
}

namespace {

// The name a field is written with (trimmed, upper-cased) into `name`; false for a field
// that is left out ("", "EOH", "EOR").
bool serialized_name(std::string_view raw_name, std::string& name) {
  name.clear();
  append_upper(name, trim_view(raw_name));
  return !(name.empty() || name == "EOH" || name == "EOR");
}

void append_tag(std::string& out, std::string_view name, std::string_view value) {
  out += '<';
  out += name;
  out += ':';
  out += std::to_string(character_count(value));
  out += '>';
}

}  // namespace

void append_serialized(const AdifRecord& record, std::string& out) {
  std::string name;
  for (const auto [raw_name, value] : record) {
    if (!serialized_name(raw_name, name)) continue;
    append_tag(out, name, value);
    out += value;
  }
  out += "<EOR>";
}

void serialize_record_pieces(const AdifRecord& record, const std::function<void(std::string_view)>& sink,
                             size_t slice_bytes) {
  std::string name;
  std::string tag;
  for (const auto [raw_name, value] : record) {
    if (!serialized_name(raw_name, name)) continue;
    tag.clear();
    append_tag(tag, name, value);
    sink(tag);
    for (std::string_view rest = value; !rest.empty();) {
      const size_t slice = utf8_prefix_length(rest, slice_bytes);
      sink(rest.substr(0, slice));
      rest.remove_prefix(slice);
    }
  }
  sink("<EOR>");
}

std::string serialize_record(const AdifRecord& record) {
  std::string out;
  append_serialized(record, out);
  return out;
}

std::string adi_export_header() {
  std::string out = "Quillmere ADIF export\n";
  for (auto [name, value] : {std::pair{"ADIF_VER", ADIF_VERSION}, std::pair{"PROGRAMID", PROGRAM_ID},
                             std::pair{"PROGRAMVERSION", PROGRAM_VERSION}}) {
    out += '<';
    out += name;
    out += ':';
    out += std::to_string(character_count(value));
    out += '>';
    out += value;
  }
  out += "<EOH>\n";
  return out;
}

std::string export_adi(const std::vector<AdifRecord>& records) {
  std::string out = adi_export_header();
  for (const auto& record : records) {
    append_serialized(record, out);
    out += '\n';
  }
  return out;
}

}  // namespace quillmere
