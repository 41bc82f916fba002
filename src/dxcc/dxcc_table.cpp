#include "dxcc/dxcc_table.hpp"

#include <algorithm>
#include <array>

#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace {

// Parts after the first that say how a station operates, not where.
constexpr std::array<std::string_view, 8> OPERATING_SUFFIXES = {"P", "M", "R", "A", "B", "QRP", "QRPP", "LH"};
// Maritime and aeronautical mobile: no entity.
constexpr std::array<std::string_view, 2> MOBILE_AT_SEA_OR_AIR = {"MM", "AM"};
// A call of MAX_CALL_LENGTH characters has at most this many parts.
constexpr size_t MAX_PARTS = MAX_CALL_LENGTH / 2 + 1;

bool is_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view part) {
  return std::find(words.begin(), words.end(), part) != words.end();
}

// The call upper-cased into `out`, or 0 when it is not a callsign: 3 to MAX_CALL_LENGTH
// characters of A-Z, 0-9 and "/" after trimming, a letter and a digit, no empty part.
size_t normalize_call(std::string_view call, char (&out)[MAX_CALL_LENGTH]) {
  call = trim_view(call);
  if (call.size() < 3 || call.size() > MAX_CALL_LENGTH) return 0;
  bool letter = false, digit = false;
  for (size_t i = 0; i < call.size(); ++i) {
    char c = call[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '/') {
      if (i == 0 || i + 1 == call.size() || out[i - 1] == '/') return 0;
    } else if (is_letter(c)) {
      letter = true;
    } else if (is_digit(c)) {
      digit = true;
    } else {
      return 0;
    }
    out[i] = c;
  }
  return letter && digit ? call.size() : 0;
}

size_t letters_after_last_digit(std::string_view part) {
  const size_t last = part.find_last_of("0123456789");
  return last == std::string_view::npos ? 0 : part.size() - last - 1;
}

// Of a home call and one other part, the one that tells where the station is.
std::string_view location_part(std::string_view head, std::string_view other) {
  if (head.size() != other.size()) return head.size() < other.size() ? head : other;
  return letters_after_last_digit(other) < letters_after_last_digit(head) ? other : head;
}

// A call's own part ends with a letter (its suffix); locators ("FN31") and "RR73" do not.
bool ends_with_letter(std::string_view part) { return !part.empty() && is_letter(part.back()); }

std::optional<DxccMatch> by_prefix(const DxccTable& table, std::string_view text) {
  const DxccTable::Place* place = table.longest_prefix(text);
  if (!place) return std::nullopt;
  return table.match(*place);
}

}  // namespace

size_t DxccTable::add_entry(DxccEntity entry) {
  const auto index = static_cast<uint32_t>(entries_.size());
  auto [it, added] = by_dxcc_.try_emplace(entry.dxcc, index);
  if (!added && entries_[it->second].counted_under_other && !entry.counted_under_other) it->second = index;
  entries_.push_back(std::move(entry));
  return index;
}

void DxccTable::add_alias(size_t index, std::string text, bool exact, const DxccOverrides& overrides) {
  const DxccEntity& entry = entries_.at(index);
  Place place;
  place.entry = static_cast<uint32_t>(index);
  const std::string& continent = overrides.continent ? *overrides.continent : entry.continent;
  place.continent[0] = continent.size() > 0 ? continent[0] : ' ';
  place.continent[1] = continent.size() > 1 ? continent[1] : ' ';
  place.cq_zone = static_cast<uint8_t>(overrides.cq_zone.value_or(entry.cq_zone));
  place.itu_zone = static_cast<uint8_t>(overrides.itu_zone.value_or(entry.itu_zone));
  place.latitude = overrides.latitude.value_or(entry.latitude);
  place.longitude = overrides.longitude.value_or(entry.longitude);
  if (!exact) longest_prefix_length_ = std::max(longest_prefix_length_, text.size());
  PlaceMap& map = exact ? exact_ : prefixes_;
  auto [it, added] = map.try_emplace(std::move(text), place);
  if (!added && entry.counted_under_other && !entries_[it->second.entry].counted_under_other) it->second = place;
}

const DxccEntity* DxccTable::by_dxcc(int dxcc) const {
  auto it = by_dxcc_.find(dxcc);
  return it == by_dxcc_.end() ? nullptr : &entries_[it->second];
}

const DxccTable::Place* DxccTable::exact(std::string_view call) const {
  auto it = exact_.find(call);
  return it == exact_.end() ? nullptr : &it->second;
}

const DxccTable::Place* DxccTable::longest_prefix(std::string_view text) const {
  for (size_t length = std::min(text.size(), longest_prefix_length_); length > 0; --length) {
    auto it = prefixes_.find(text.substr(0, length));
    if (it != prefixes_.end()) return &it->second;
  }
  return nullptr;
}

DxccMatch DxccTable::match(const Place& place) const {
  DxccMatch m;
  m.entry = &entries_[place.entry];
  m.entity = by_dxcc(m.entry->dxcc);
  m.continent.assign(place.continent, 2);
  m.cq_zone = place.cq_zone;
  m.itu_zone = place.itu_zone;
  m.latitude = place.latitude;
  m.longitude = place.longitude;
  return m;
}

std::optional<DxccMatch> lookup_dxcc(const DxccTable& table, std::string_view call) {
  char text[MAX_CALL_LENGTH];
  const size_t length = normalize_call(call, text);
  if (length == 0) return std::nullopt;
  const std::string_view whole(text, length);
  if (const auto* place = table.exact(whole)) return table.match(*place);

  std::array<std::string_view, MAX_PARTS> parts;
  size_t count = 0;
  for (size_t start = 0; start <= whole.size();) {
    size_t end = whole.find('/', start);
    if (end == std::string_view::npos) end = whole.size();
    parts[count++] = whole.substr(start, end - start);
    start = end + 1;
  }
  const std::string_view head = parts[0];
  std::string_view other;
  size_t others = 0;
  char area_digit = 0;
  for (size_t i = 1; i < count; ++i) {
    const std::string_view part = parts[i];
    if (one_of(MOBILE_AT_SEA_OR_AIR, part)) return std::nullopt;
    if (one_of(OPERATING_SUFFIXES, part)) continue;
    if (part.size() == 1 && is_digit(part[0])) {
      area_digit = part[0];
      continue;
    }
    other = part;
    ++others;
  }
  if (others > 1) return std::nullopt;
  if (others == 1) {
    const std::string_view location = location_part(head, other);
    if (!ends_with_letter(location == head ? other : head)) return std::nullopt;
    return by_prefix(table, location);
  }
  if (!ends_with_letter(head)) return std::nullopt;
  if (area_digit) {
    const size_t last = head.find_last_of("0123456789");
    if (last == std::string_view::npos) return std::nullopt;
    char moved[MAX_CALL_LENGTH];
    std::copy(head.begin(), head.end(), moved);
    moved[last] = area_digit;
    return by_prefix(table, std::string_view(moved, head.size()));
  }
  if (head.size() != whole.size()) {
    if (const auto* place = table.exact(head)) return table.match(*place);
  }
  return by_prefix(table, head);
}

const DxccEntity* entity_by_dxcc(const DxccTable& table, int dxcc) { return table.by_dxcc(dxcc); }

const DxccEntity* qso_entity(const DxccTable& table, std::string_view dxcc_field, std::string_view call) {
  long long number = 0;
  if (parse_integer(dxcc_field, number) && number > 0 && number <= 9999) {
    if (const DxccEntity* entity = table.by_dxcc(static_cast<int>(number))) return entity;
  }
  const auto match = lookup_dxcc(table, call);
  return match ? match->entity : nullptr;
}

}  // namespace quillmere
