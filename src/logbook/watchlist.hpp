// The watch list: stations the operator wants to hear about. Each entry is one of
//   - a callsign ("K1ABC"): matches that call exactly;
//   - a prefix ending in "*" ("DL*", "VK9*"): matches every call that begins with it;
//   - a locator field or square of 2 or 4 characters ("JO", "FN42"): matches a station
//     whose locator begins with it.
// Entries are trimmed and upper-cased; each is 1 to 16 characters of A-Z, 0-9, "/" and a
// final "*"; a list holds at most 200 entries.
//
// Pure values; a WatchList is immutable after construction and safe to share across threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "record_reader.hpp"

namespace quillmere {

inline constexpr size_t MAX_WATCHLIST_ENTRIES = 200;
inline constexpr size_t MAX_WATCH_ENTRY_LENGTH = 16;

enum class WatchKind { Call, Prefix, Locator };

// Trimmed and upper-cased, as an entry is stored.
std::string normalize_watch_entry(std::string_view text);

// Why a normalized entry is refused, as {message, type}; nothing when it is valid.
struct WatchEntryProblem {
  std::string msg;
  std::string type;
};
std::optional<WatchEntryProblem> watch_entry_problem(std::string_view entry);

// The kind of a valid, normalized entry: a locator when it has the form of a field (two
// letters A-R) or square (two letters A-R, two digits), a prefix when it ends in "*",
// otherwise a callsign.
WatchKind watch_entry_kind(std::string_view entry);

// The normalized entries of the record's "entries" member (a list of at most 200 texts, each a
// valid entry); every broken rule is recorded on the reader, for the list or for its item.
std::vector<std::string> read_watch_entries(RecordReader& reader);

class WatchList {
 public:
  WatchList() = default;
  // `entries` valid and normalized, in the operator's order.
  explicit WatchList(std::vector<std::string> entries);

  const std::vector<std::string>& entries() const { return entries_; }

  // Whether a station with this call and locator (either may be empty) is watched. Both are
  // compared upper-cased.
  bool matches(std::string_view call, std::string_view locator) const;

 private:
  std::vector<std::string> entries_;
  std::unordered_set<std::string> calls_;
  std::unordered_set<std::string> prefixes_;  // without the final "*"
  std::unordered_set<std::string> locators_;
  size_t longest_prefix_ = 0;
};

}  // namespace quillmere
