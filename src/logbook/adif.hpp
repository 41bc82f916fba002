// ADIF codec for the tagged "ADI" text form: parse an uploaded or stored text into records,
// write one record back, write a whole export file.
//
// The codec checks structure only: it knows no field names besides the export header fields
// and the EOH/EOR markers, and checks no data types. A text that begins with "<" has no
// header; otherwise the header runs to the first end-of-header tag, read tag by tag, so
// "<EOH>" inside a value is always data. Records hold UTF-8 text. In a UTF-8 text every
// length counts Unicode code points; in an 8-bit text (a file that is not UTF-8) lengths
// count bytes and each name and value is read as UTF-8 where its bytes are valid UTF-8, else
// as Windows-1252. A parse never reads outside its input whatever the bytes.
//
// Pure functions without shared state; safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models.hpp"

namespace quillmere {

inline constexpr const char* ADIF_VERSION = "3.1.7";
inline constexpr const char* PROGRAM_ID = "Quillmere";
// A fixed text of this module, not the service's version.
inline constexpr const char* PROGRAM_VERSION = "0.5.1";

// An ADI text that cannot be parsed; what() is the user-facing message.
class AdifError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// An ordered map of field name to value. Order is first appearance; setting a name that is
// already present replaces its value in place. Names and values live back to back in one
// buffer, so a record costs two allocations however many fields it holds (three past
// INDEX_THRESHOLD fields, with the name index).
class AdifRecord {
 public:
  using Field = std::pair<std::string, std::string>;
  // Beyond this many fields a name index keeps lookups constant-time, so a hostile record
  // of a million fields stays linear to read.
  static constexpr size_t INDEX_THRESHOLD = 48;
  // A buffer larger than this belongs to a hostile record: it is not kept for the next one.
  static constexpr size_t LARGE_BUFFER_BYTES = 1024 * 1024;
  struct FieldView {
    std::string_view name;
    std::string_view value;
  };

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FieldView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FieldView;
    Iterator(const AdifRecord* record, size_t index) : record_(record), index_(index) {}
    FieldView operator*() const { return record_->field(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const AdifRecord* record_;
    size_t index_;
  };

  AdifRecord() = default;
  AdifRecord(std::initializer_list<Field> fields);
  AdifRecord(const AdifRecord& other);
  AdifRecord& operator=(const AdifRecord& other);
  // A record moved from is empty.
  AdifRecord(AdifRecord&& other) noexcept;
  AdifRecord& operator=(AdifRecord&& other) noexcept;

  void set(std::string_view name, std::string_view value);
  // As set(), with the value that `write` appends to the string it is given (a value made
  // straight into the record, without a copy of its own); `size` is the value's size in
  // bytes, room made for it before `write` runs.
  void set_with(std::string_view name, size_t size, const std::function<void(std::string&)>& write);
  // Bytes of the names and values held (values replaced since included): more than the
  // record's serialised text only by its tags.
  size_t bytes() const { return data_.size(); }
  // The value of `name`, or nothing when the record lacks it. Views stay valid until the
  // record changes.
  std::optional<std::string_view> find(std::string_view name) const;
  // The value of `name`, or the empty text.
  std::string_view value_or_empty(std::string_view name) const;

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  FieldView field(size_t index) const;
  // The fields as owned pairs, in order.
  std::vector<Field> fields() const;
  // Empties the record; buffers grown beyond LARGE_BUFFER_BYTES (a hostile record) are given
  // back, smaller ones are kept for the next record.
  void clear();
  void reserve(size_t fields, size_t bytes);

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, slots_.size()); }

  bool operator==(const AdifRecord& other) const;

 private:
  struct Slot {
    uint32_t name_at, name_size, value_at, value_size;
  };
  // One of 64 bits for a name: a name whose bit is clear in names_seen_ is not in the record.
  static uint64_t name_bit(std::string_view name);
  // A name's place in the index, from a hash seeded once per process (names chosen to
  // collide cannot be prepared in advance).
  static uint64_t name_hash(std::string_view name);
  template <class Write>
  void place(std::string_view name, size_t size, Write&& write);
  // The slot holding `name`, or size() when the record lacks it.
  size_t slot_of(std::string_view name) const;
  void index_slot(size_t slot);
  // The index takes one more slot and stays at most 3/4 full.
  bool index_has_room() const;
  void build_index();

  std::string data_;
  std::vector<Slot> slots_;
  uint64_t names_seen_ = 0;  // the bits of the names present
  // Past the threshold: an open-addressing table of slot numbers plus one (0: empty), a
  // power of two in size and at most 3/4 full. Empty below the threshold.
  std::vector<uint32_t> index_;
};

// How the bytes of an ADI text are read (see the top of this file).
enum class AdiEncoding {
  Utf8,         // UTF-8 text; lengths count code points
  Windows1252,  // 8-bit text; lengths count bytes; values valid as UTF-8 are read as UTF-8
};

// The reading of an uploaded file: Utf8 when its bytes are valid UTF-8, else Windows1252.
AdiEncoding upload_encoding(std::string_view bytes);

// Parses a whole ADI text into records, in the order of their end-of-record markers; never
// empty. Throws AdifError with one of the user-facing messages:
//   "Invalid length for ADIF field {F}", "Invalid negative length for ADIF field {F}",
//   "Truncated value for ADIF field {F}", "The final ADIF record is missing <EOR>",
//   "No ADIF QSO records were found".
// A single forward scan: each value is taken by its declared length.
std::vector<AdifRecord> parse_adi(std::string_view text, AdiEncoding encoding = AdiEncoding::Utf8);

// A bound on one record's text for a scan: a record whose text (from the end of the record
// before to its end-of-record marker) is longer than `largest_bytes` is not read into a
// record; its values past the bound are skipped undecoded and `oversized` is called in place
// of the visitor.
struct RecordLimit {
  size_t largest_bytes;
  std::function<void()> oversized;
};

// The same scan without keeping the records: calls `visit` with each record in order (the
// visitor may move it away) and returns their number (oversized ones included). Refuses
// exactly as parse_adi does, but records before the refusal have already been visited; run it
// once with a no-op visitor to check a whole text first.
size_t for_each_adi_record(std::string_view text, AdiEncoding encoding,
                           const std::function<void(AdifRecord&)>& visit, const RecordLimit* limit = nullptr);
inline size_t for_each_adi_record(std::string_view text, const std::function<void(AdifRecord&)>& visit) {
  return for_each_adi_record(text, AdiEncoding::Utf8, visit);
}

// One record as one line of ADI ("<NAME:len>value...<EOR>", no line break). Names are
// trimmed and upper-cased; fields named "", "EOH" or "EOR" are left out.
std::string serialize_record(const AdifRecord& record);
void append_serialized(const AdifRecord& record, std::string& out);
// The same text handed to `sink` in pieces: each field's tag, then its value in slices of
// at most `slice_bytes` (>= 4) that end between characters, then "<EOR>". A huge record is
// written without a copy of its whole text.
void serialize_record_pieces(const AdifRecord& record, const std::function<void(std::string_view)>& sink,
                             size_t slice_bytes = 64 * 1024);

// A complete export file: a title line, the header line ending in <EOH>, then one line per
// record; every line ends in "\n".
std::string export_adi(const std::vector<AdifRecord>& records);
// The export file's title line and header line.
std::string adi_export_header();

}  // namespace quillmere
