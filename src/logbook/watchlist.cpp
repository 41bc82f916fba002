#include "logbook/watchlist.hpp"

#include <algorithm>

#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace {

bool field_letter(char c) { return c >= 'A' && c <= 'R'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string normalize_watch_entry(std::string_view text) { return trim_upper(text); }

std::optional<WatchEntryProblem> watch_entry_problem(std::string_view entry) {
  if (entry.empty()) return WatchEntryProblem{"String should have at least 1 character", "string_too_short"};
  if (entry.size() > MAX_WATCH_ENTRY_LENGTH) {
    return WatchEntryProblem{"String should have at most " + std::to_string(MAX_WATCH_ENTRY_LENGTH) + " characters",
                             "string_too_long"};
  }
  for (size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    const bool allowed = (c >= 'A' && c <= 'Z') || digit(c) || c == '/' || (c == '*' && i + 1 == entry.size());
    if (!allowed) {
      return WatchEntryProblem{
          "Entry should be a callsign, a prefix ending in *, or a locator field or square: letters A-Z, digits, / "
          "and a final *",
          "string_pattern_mismatch"};
    }
  }
  return std::nullopt;
}

WatchKind watch_entry_kind(std::string_view entry) {
  if (entry.size() == 2 && field_letter(entry[0]) && field_letter(entry[1])) return WatchKind::Locator;
  if (entry.size() == 4 && field_letter(entry[0]) && field_letter(entry[1]) && digit(entry[2]) && digit(entry[3])) {
    return WatchKind::Locator;
  }
  if (!entry.empty() && entry.back() == '*') return WatchKind::Prefix;
  return WatchKind::Call;
}

WatchList::WatchList(std::vector<std::string> entries) : entries_(std::move(entries)) {
  for (const auto& entry : entries_) {
    switch (watch_entry_kind(entry)) {
      case WatchKind::Call:
        calls_.insert(entry);
        break;
      case WatchKind::Prefix: {
        std::string prefix = entry.substr(0, entry.size() - 1);
        longest_prefix_ = std::max(longest_prefix_, prefix.size());
        prefixes_.insert(std::move(prefix));
        break;
      }
      case WatchKind::Locator:
        locators_.insert(entry);
        break;
    }
  }
}

bool WatchList::matches(std::string_view call, std::string_view locator) const {
  if (entries_.empty()) return false;
  if (!call.empty()) {
    const std::string c = to_upper_ascii(call);
    if (calls_.count(c) > 0) return true;
    if (!prefixes_.empty()) {
      const size_t longest = std::min(longest_prefix_, c.size());
      for (size_t n = 0; n <= longest; ++n) {
        if (prefixes_.count(c.substr(0, n)) > 0) return true;
      }
    }
  }
  if (!locators_.empty() && locator.size() >= 2) {
    const std::string l = to_upper_ascii(locator.substr(0, 4));
    if (locators_.count(l.substr(0, 2)) > 0) return true;
    if (l.size() == 4 && locators_.count(l) > 0) return true;
  }
  return false;
}

std::vector<std::string> read_watch_entries(RecordReader& reader) {
  std::vector<std::string> entries;
  if (!reader.ok()) return entries;
  if (!reader.has("entries")) {
    reader.fail("entries", "Field required", "missing");
    return entries;
  }
  const Json& list = reader.body()["entries"];
  if (!list.is_array()) {
    reader.fail("entries", "Input should be a valid list", "list_type");
    return entries;
  }
  if (list.size() > MAX_WATCHLIST_ENTRIES) {
    reader.fail("entries",
                "List should have at most " + std::to_string(MAX_WATCHLIST_ENTRIES) + " items after validation",
                "too_long");
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) {
      reader.fail_item("entries", i, "Input should be a valid string", "string_type");
      continue;
    }
    std::string entry = normalize_watch_entry(list[i].get<std::string>());
    if (auto problem = watch_entry_problem(entry)) {
      reader.fail_item("entries", i, problem->msg, problem->type);
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace quillmere
