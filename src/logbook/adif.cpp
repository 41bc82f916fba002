#include "logbook/adif.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "unicode_case.hpp"

namespace quillmere {

AdifRecord::AdifRecord(std::initializer_list<Field> fields) {
  for (const auto& field : fields) set(field.first, field.second);
}

AdifRecord::AdifRecord(const AdifRecord& other) : data_(other.data_), slots_(other.slots_) {
  if (other.index_) build_index();
}

AdifRecord& AdifRecord::operator=(const AdifRecord& other) {
  if (this != &other) {
    data_ = other.data_;
    slots_ = other.slots_;
    index_.reset();
    if (other.index_) build_index();
  }
  return *this;
}

uint32_t AdifRecord::name_tag(std::string_view name) {
  uint32_t tag = 0;
  std::memcpy(&tag, name.data(), std::min<size_t>(name.size(), sizeof tag));
  return tag;
}

uint32_t AdifRecord::append(std::string_view bytes) {
  if (data_.size() + bytes.size() > UINT32_MAX) throw std::length_error("ADIF record larger than 4 GiB");
  const auto at = static_cast<uint32_t>(data_.size());
  data_.append(bytes);
  return at;
}

void AdifRecord::build_index() {
  index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
  for (size_t k = 0; k < slots_.size(); ++k) index_->emplace(std::string(field(k).name), k);
}

AdifRecord::FieldView AdifRecord::field(size_t index) const {
  const Slot& slot = slots_[index];
  return {std::string_view(data_).substr(slot.name_at, slot.name_size),
          std::string_view(data_).substr(slot.value_at, slot.value_size)};
}

void AdifRecord::set(std::string_view name, std::string_view value) {
  size_t found = slots_.size();
  if (index_) {
    auto it = index_->find(std::string(name));
    if (it != index_->end()) found = it->second;
  } else {
    const char* base = data_.data();
    const uint32_t tag = name_tag(name);
    for (size_t k = 0; k < slots_.size(); ++k) {
      const Slot& slot = slots_[k];
      if (slot.name_tag == tag && slot.name_size == name.size() &&
          std::memcmp(base + slot.name_at, name.data(), name.size()) == 0) {
        found = k;
        break;
      }
    }
  }
  if (found < slots_.size()) {
    // The new value goes behind the others; the old bytes stay unused.
    const uint32_t at = append(value);
    slots_[found].value_at = at;
    slots_[found].value_size = static_cast<uint32_t>(value.size());
    return;
  }
  Slot slot{};
  slot.name_tag = name_tag(name);
  slot.name_at = append(name);
  slot.name_size = static_cast<uint32_t>(name.size());
  slot.value_at = append(value);
  slot.value_size = static_cast<uint32_t>(value.size());
  slots_.push_back(slot);
  if (index_) {
    index_->emplace(std::string(name), slots_.size() - 1);
  } else if (slots_.size() >= kIndexThreshold) {
    build_index();
  }
}

std::optional<std::string_view> AdifRecord::find(std::string_view name) const {
  if (index_) {
    auto it = index_->find(std::string(name));
    if (it == index_->end()) return std::nullopt;
    return field(it->second).value;
  }
  for (size_t k = 0; k < slots_.size(); ++k) {
    if (slots_[k].name_size == name.size()) {
      FieldView f = field(k);
      if (f.name == name) return f.value;
    }
  }
  return std::nullopt;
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
  data_.clear();
  slots_.clear();
  index_.reset();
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

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Position behind the Unicode white space that starts at `i` (stops at `end`).
size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size()) {
    size_t next = i;
    if (!is_unicode_space(next_code_point(text, next))) break;
    i = next;
  }
  return i;
}

// Trims the white space of a text known to be ASCII (the ASCII members of Unicode's set).
std::string_view ascii_trim_view(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool is_letter(char c, char upper) { return c == upper || c == upper + ('a' - 'A'); }

// Position behind the first end-of-header tag ("<", white space, EOH in any case, white
// space, ">"), found by a plain search of the text; 0 when there is none. Each white-space
// run is walked from at most one "<", so the search stays linear.
size_t end_of_header(std::string_view text) {
  size_t from = 0;
  while (true) {
    const void* hit = std::memchr(text.data() + from, '<', text.size() - from);
    if (hit == nullptr) return 0;
    size_t lt = static_cast<const char*>(hit) - text.data();
    size_t i = skip_space(text, lt + 1);
    if (i + 3 <= text.size() && is_letter(text[i], 'E') && is_letter(text[i + 1], 'O') && is_letter(text[i + 2], 'H')) {
      size_t j = skip_space(text, i + 3);
      if (j < text.size() && text[j] == '>') return j + 1;
    }
    from = lt + 1;
  }
}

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
  constexpr size_t kCap = static_cast<size_t>(1) << 62;
  for (; i < piece.size(); ++i) {
    char c = piece[i];
    if (c < '0' || c > '9') return LengthKind::Invalid;
    nonzero = nonzero || c != '0';
    value = value >= kCap / 10 ? kCap : value * 10 + static_cast<size_t>(c - '0');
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
      while (run < count && i + run < n && bytes[i + run] < 0x80) ++run;
      i += run;
      count -= run;
      continue;
    }
    next_code_point(text, i);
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
      next_code_point(text, i);
    }
    ++count;
  }
  return count;
}

}  // namespace

std::vector<AdifRecord> parse_adi(std::string_view text) {
  std::vector<AdifRecord> records;
  for_each_adi_record(text, [&records](AdifRecord& record) { records.push_back(std::move(record)); });
  return records;
}

size_t for_each_adi_record(std::string_view text, const std::function<void(AdifRecord&)>& visit) {
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  text.remove_prefix(end_of_header(text));

  size_t count = 0;
  AdifRecord current;
  size_t pos = 0;
  size_t record_start = 0;  // where the current record's text began (a size hint only)
  const size_t n = text.size();
  std::string name;
  while (pos < n) {
    // Next tag: "<", one or more characters other than "<" and ">", then ">". Between
    // fields there are usually only a few blanks, so look there before calling memchr.
    size_t lt = pos;
    while (lt < n && lt - pos < 8 && text[lt] != '<') ++lt;
    if (lt == n) break;
    if (text[lt] != '<') {
      const void* hit = std::memchr(text.data() + lt, '<', n - lt);
      if (hit == nullptr) break;
      lt = static_cast<const char*>(hit) - text.data();
    }
    size_t k = lt + 1;
    unsigned char seen = 0;  // OR of the descriptor's bytes: bit 7 set when not pure ASCII
    while (k < n) {
      const auto c = static_cast<unsigned char>(text[k]);
      if (c == '<' || c == '>') break;
      seen |= c;
      ++k;
    }
    if (k >= n) break;
    if (text[k] == '<' || k == lt + 1) {
      pos = text[k] == '<' ? k : k + 1;  // no tag here; go on from the next "<"
      continue;
    }
    const size_t gt = k;
    pos = gt + 1;
    const bool ascii = (seen & 0x80) == 0;
    auto trimmed = [ascii](std::string_view piece) { return ascii ? ascii_trim_view(piece) : unicode_trim_view(piece); };
    const std::string_view descriptor = trimmed(text.substr(lt + 1, gt - lt - 1));

    if (is_marker(descriptor, "EOR")) {
      if (!current.empty()) {
        const size_t fields = current.size();
        const size_t bytes = pos - record_start;
        ++count;
        visit(current);
        if (current.empty()) {
          current.reserve(fields, bytes);  // taken by the visitor: the next record is likely alike
        } else {
          current.clear();  // kept by the visitor: reuse its buffers
        }
      }
      record_start = pos;
      continue;
    }
    if (is_marker(descriptor, "EOH")) {
      current.clear();
      record_start = pos;
      continue;
    }
    const size_t colon = descriptor.find(':');
    if (colon == std::string_view::npos) continue;  // no length: claims no value
    const size_t colon2 = descriptor.find(':', colon + 1);
    const std::string_view length_piece =
        descriptor.substr(colon + 1, colon2 == std::string_view::npos ? std::string_view::npos : colon2 - colon - 1);
    name.clear();
    if (ascii) {
      name.assign(ascii_trim_view(descriptor.substr(0, colon)));
      for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
    } else {
      append_upper(name, unicode_trim_view(descriptor.substr(0, colon)));
    }

    size_t length = 0;
    switch (read_length(trimmed(length_piece), length)) {
      case LengthKind::Invalid:
        throw AdifError("Invalid length for ADIF field " + name);
      case LengthKind::Negative:
        throw AdifError("Invalid negative length for ADIF field " + name);
      case LengthKind::Value:
        break;
    }
    const size_t value_end = advance_characters(text, pos, length);
    if (value_end == std::string_view::npos) throw AdifError("Truncated value for ADIF field " + name);
    current.set(name, text.substr(pos, value_end - pos));
    pos = value_end;
  }
  if (!current.empty()) throw AdifError("The final ADIF record is missing <EOR>");
  if (count == 0) throw AdifError("No ADIF QSO records were found");
  return count;
}

void append_serialized(const AdifRecord& record, std::string& out) {
  std::string name;
  for (const auto [raw_name, value] : record) {
    name.clear();
    append_upper(name, unicode_trim_view(raw_name));
    if (name.empty() || name == "EOH" || name == "EOR") continue;
    out += '<';
    out += name;
    out += ':';
    out += std::to_string(character_count(value));
    out += '>';
    out += value;
  }
  out += "<EOR>";
}

std::string serialize_record(const AdifRecord& record) {
  std::string out;
  append_serialized(record, out);
  return out;
}

std::string export_adi(const std::vector<AdifRecord>& records) {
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
  for (const auto& record : records) {
    append_serialized(record, out);
    out += '\n';
  }
  return out;
}

}  // namespace quillmere
