// DXCC entities of callsigns: the table of the country file's entries, prefixes and exact
// calls, and the pure lookups over it (where a call belongs, an entity by its ADIF number,
// the entity of a logged QSO).
//
// Threading: a table is filled once by its reader (country_file.hpp) and then only read, so
// any number of threads may look calls up at once without a lock. The lookups never throw
// and allocate nothing; what they return points into the table and stays valid as long as
// the table lives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmere {

// The longest callsign looked up (and the longest a decoder prints).
inline constexpr size_t MAX_CALL_LENGTH = 15;

// One entry of the country file: a DXCC entity, or a part of one that the file counts under
// that entity's ADIF number (its primary prefix marked with "*": Sicily under Italy).
struct DxccEntity {
  std::string name;          // "United States"
  std::string prefix;        // primary prefix as the file writes it, without the "*" ("K", "3D2/c")
  int dxcc = 0;              // ADIF entity number
  std::string continent;     // "AF", "AN", "AS", "EU", "NA", "OC" or "SA"
  int cq_zone = 0;           // 1-40
  int itu_zone = 0;          // 1-90
  double latitude = 0.0;     // degrees, north positive
  double longitude = 0.0;    // degrees, east positive (the file itself writes west positive)
  bool counted_under_other = false;  // the "*" mark
};

// What one prefix or exact call of the file changes for the calls it matches; unset members
// keep the entry's own value.
struct DxccOverrides {
  std::optional<int> cq_zone;
  std::optional<int> itu_zone;
  std::optional<std::string> continent;
  std::optional<double> latitude;   // degrees, north positive
  std::optional<double> longitude;  // degrees, east positive
};

// Where a call belongs: the DXCC entity it counts for, the entry of the file it matched,
// and the location that entry gives it (its overrides applied).
struct DxccMatch {
  const DxccEntity* entity = nullptr;  // the entity counted: the entry of the ADIF number `entity->dxcc`
  const DxccEntity* entry = nullptr;   // the entry matched: `entity` itself, or a part counted under it
  std::string continent;
  int cq_zone = 0;
  int itu_zone = 0;
  double latitude = 0.0;
  double longitude = 0.0;
};

class DxccTable {
 public:
  // Building (the reader only; a table is not looked up while it is built).
  // Adds an entry and returns its index.
  size_t add_entry(DxccEntity entry);
  // Adds a prefix (exact = false) or an exact call of entry `index`. The text is upper case
  // A-Z, 0-9 and "/". A text listed twice keeps its first entry, except that the listing
  // under a part counted under another entity wins over the entity's own (the file lists
  // Vienna's 4U1A calls under both Austria and Vienna Intl Ctr): its location is the finer.
  void add_alias(size_t index, std::string text, bool exact, const DxccOverrides& overrides);

  // Reading.
  const std::vector<DxccEntity>& entries() const { return entries_; }
  // The entry that stands for ADIF number `dxcc`: the first entry of that number not marked
  // as a part, else the first part; nullptr when the file has no entry of that number.
  const DxccEntity* by_dxcc(int dxcc) const;
  // Distinct ADIF entity numbers in the table.
  size_t dxcc_count() const { return by_dxcc_.size(); }
  // The place of a prefix or exact call as listed (no longest-prefix search).
  struct Place {
    uint32_t entry = 0;
    char continent[2] = {0, 0};
    uint8_t cq_zone = 0;
    uint8_t itu_zone = 0;
    double latitude = 0.0;
    double longitude = 0.0;
  };
  const Place* exact(std::string_view call) const;
  // The place of the longest listed prefix that `text` begins with; nullptr when none.
  const Place* longest_prefix(std::string_view text) const;
  // The match a place gives.
  DxccMatch match(const Place& place) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using PlaceMap = std::unordered_map<std::string, Place, Hash, std::equal_to<>>;

  std::vector<DxccEntity> entries_;
  std::unordered_map<int, uint32_t> by_dxcc_;  // ADIF number -> index of its entry
  PlaceMap exact_;
  PlaceMap prefixes_;
  size_t longest_prefix_length_ = 0;
};

// Where `call` belongs; nothing for text that is not a callsign, a hashed call ("<...>"),
// maritime or aeronautical mobile ("/MM", "/AM"), or a call no prefix of the file matches.
// Letter case and surrounding white space are ignored; a call is 3 to MAX_CALL_LENGTH
// characters of A-Z, 0-9 and "/" with a letter and a digit, and its own part (beside a
// location part) ends with a letter, as calls do: a locator ("FN31") or "RR73" is no call.
//
// The order of the rules:
//  1. an exact call of the file, the whole call as written ("3D2AG/P", "N2NL/MM");
//  2. parts after the first that say how the station operates are left out: /P, /M, /R,
//     /A, /B, /QRP, /QRPP, /LH; /MM and /AM give no entity;
//  3. a lone digit (W1AW/4) moves the call into that call area: it takes the place of the
//     call's last digit (W4AW), so W1AW/6 is the United States in CQ zone 3, UA9ABC/1 is
//     European Russia;
//  4. one part left: its exact call, else its longest prefix; two parts left: the location
//     part decides, by its longest prefix (EA8/DL1ABC, DL1ABC/EA8, W1AW/KH6): the shorter
//     part, of two as long the one with fewer letters after its last digit (VP2E beside
//     W1AW), else the first; more parts give nothing.
std::optional<DxccMatch> lookup_dxcc(const DxccTable& table, std::string_view call);

// The entity that stands for ADIF number `dxcc`; nullptr when the table has none.
const DxccEntity* entity_by_dxcc(const DxccTable& table, int dxcc);

// The entity a logged QSO counts for: its ADIF DXCC field when that is the decimal number of
// an entity of the table, else the entity its call looks up to; nullptr when neither gives
// one (the field "0" means "none" in ADIF and falls back to the call too).
const DxccEntity* qso_entity(const DxccTable& table, std::string_view dxcc_field, std::string_view call);

}  // namespace quillmere
