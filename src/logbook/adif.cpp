#include "logbook/adif.hpp"

#include <cstring>

#include "logbook/unicode_case.hpp"

namespace quillmere {

AdifRecord::AdifRecord(std::initializer_list<Field> fields) {
  for (const auto& field : fields) set(field.first, field.second);
}

void AdifRecord::set(std::string name, std::string value) {
  if (fields_.size() < kIndexThreshold) {
    for (auto& field : fields_) {
      if (field.first == name) {
        field.second = std::move(value);
        return;
      }
    }
    fields_.emplace_back(std::move(name), std::move(value));
    if (fields_.size() == kIndexThreshold) {
      for (size_t k = 0; k < fields_.size(); ++k) index_.emplace(fields_[k].first, k);
    }
    return;
  }
  auto [it, inserted] = index_.emplace(name, fields_.size());
  if (inserted) {
    fields_.emplace_back(std::move(name), std::move(value));
  } else {
    fields_[it->second].second = std::move(value);
  }
}

const std::string* AdifRecord::find(std::string_view name) const {
  if (fields_.size() >= kIndexThreshold) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &fields_[it->second].second;
  }
  for (const auto& field : fields_) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

std::string AdifRecord::value_or_empty(std::string_view name) const {
  const std::string* value = find(name);
  return value ? *value : std::string();
}

void AdifRecord::clear() {
  fields_.clear();
  index_.clear();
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
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  text.remove_prefix(end_of_header(text));

  std::vector<AdifRecord> records;
  AdifRecord current;
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    // Next tag: "<", one or more characters other than "<" and ">", then ">".
    const void* hit = std::memchr(text.data() + pos, '<', n - pos);
    if (hit == nullptr) break;
    size_t lt = static_cast<const char*>(hit) - text.data();
    size_t k = lt + 1;
    while (k < n && text[k] != '<' && text[k] != '>') ++k;
    if (k >= n) break;
    if (text[k] == '<' || k == lt + 1) {
      pos = text[k] == '<' ? k : k + 1;  // no tag here; go on from the next "<"
      continue;
    }
    const size_t gt = k;
    pos = gt + 1;
    const std::string_view descriptor = unicode_trim_view(text.substr(lt + 1, gt - lt - 1));

    if (is_marker(descriptor, "EOR")) {
      if (!current.empty()) {
        records.push_back(std::move(current));
        current = AdifRecord();
      }
      continue;
    }
    if (is_marker(descriptor, "EOH")) {
      current.clear();
      continue;
    }
    const size_t colon = descriptor.find(':');
    if (colon == std::string_view::npos) continue;  // no length: claims no value
    const size_t colon2 = descriptor.find(':', colon + 1);
    const std::string_view length_piece =
        descriptor.substr(colon + 1, colon2 == std::string_view::npos ? std::string_view::npos : colon2 - colon - 1);
    std::string name = trim_upper(descriptor.substr(0, colon));

    size_t length = 0;
    switch (read_length(unicode_trim_view(length_piece), length)) {
      case LengthKind::Invalid:
        throw AdifError("Invalid length for ADIF field " + name);
      case LengthKind::Negative:
        throw AdifError("Invalid negative length for ADIF field " + name);
      case LengthKind::Value:
        break;
    }
    const size_t value_end = advance_characters(text, pos, length);
    if (value_end == std::string_view::npos) throw AdifError("Truncated value for ADIF field " + name);
    current.set(std::move(name), std::string(text.substr(pos, value_end - pos)));
    pos = value_end;
  }
  if (!current.empty()) throw AdifError("The final ADIF record is missing <EOR>");
  if (records.empty()) throw AdifError("No ADIF QSO records were found");
  return records;
}

void append_serialized(const AdifRecord& record, std::string& out) {
  for (const auto& [raw_name, value] : record) {
    std::string name = trim_upper(raw_name);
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
