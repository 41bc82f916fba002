// ADIF codec for the tagged "ADI" text form: parse an uploaded or stored text into records,
// write one record back, write a whole export file.
//
// The codec checks structure only: it knows no field names besides the export header fields
// and the EOH/EOR markers, and checks no data types. Every length counts Unicode code points,
// never bytes. Texts are UTF-8; a parse never reads outside its input whatever the bytes.
//
// Pure functions without shared state; safe on any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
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
// already present replaces its value in place.
class AdifRecord {
 public:
  using Field = std::pair<std::string, std::string>;

  AdifRecord() = default;
  AdifRecord(std::initializer_list<Field> fields);

  void set(std::string name, std::string value);
  // The value of `name`, or nullptr when the record lacks it.
  const std::string* find(std::string_view name) const;
  // The value of `name`, or the empty text.
  std::string value_or_empty(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear();

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  bool operator==(const AdifRecord& other) const { return fields_ == other.fields_; }

 private:
  // Records are small; beyond this many fields a name index keeps lookups constant-time.
  static constexpr size_t kIndexThreshold = 16;
  std::vector<Field> fields_;
  std::unordered_map<std::string, size_t> index_;  // name -> position, once past the threshold
};

// Parses a whole ADI text into records, in the order of their end-of-record markers; never
// empty. Throws AdifError with one of the user-facing messages:
//   "Invalid length for ADIF field {F}", "Invalid negative length for ADIF field {F}",
//   "Truncated value for ADIF field {F}", "The final ADIF record is missing <EOR>",
//   "No ADIF QSO records were found".
// A single forward scan: each value is taken by its declared length.
std::vector<AdifRecord> parse_adi(std::string_view text);

// One record as one line of ADI ("<NAME:len>value...<EOR>", no line break). Names are
// trimmed and upper-cased; fields named "", "EOH" or "EOR" are left out.
std::string serialize_record(const AdifRecord& record);
void append_serialized(const AdifRecord& record, std::string& out);

// A complete export file: a title line, the header line ending in <EOH>, then one line per
// record; every line ends in "\n".
std::string export_adi(const std::vector<AdifRecord>& records);

}  // namespace quillmere
