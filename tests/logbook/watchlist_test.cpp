#include "logbook/watchlist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

TEST(WatchList, EntriesAreNormalizedThenChecked) {
  struct Case {
    std::string text;
    std::string normalized;
    bool valid;
    WatchKind kind;
    const char* why;
  } cases[] = {
      {" k1abc ", "K1ABC", true, WatchKind::Call, "trimmed and upper-cased"},
      {"vk9*", "VK9*", true, WatchKind::Prefix, "prefix"},
      {"*", "*", true, WatchKind::Prefix, "a lone star is a prefix of every call"},
      {"jo", "JO", true, WatchKind::Locator, "field of two letters A-R"},
      {"FN42", "FN42", true, WatchKind::Locator, "square"},
      {"SZ", "SZ", true, WatchKind::Call, "S is beyond the fields: a call"},
      {"FN4", "FN4", true, WatchKind::Call, "three characters are no locator"},
      {"FN42AB", "FN42AB", true, WatchKind::Call, "six characters are no watch-list locator"},
      {"KH6/W1AW", "KH6/W1AW", true, WatchKind::Call, "slash allowed"},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", true, WatchKind::Call, "16 characters"},
      {"stra\xc3\x9f" "e", "STRASSE", true, WatchKind::Call, "Unicode upper-casing before the check"},
      {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPQ", false, WatchKind::Call, "17 characters"},
      {"   ", "", false, WatchKind::Call, "blank"},
      {"K*1", "K*1", false, WatchKind::Call, "star not at the end"},
      {"DL**", "DL**", false, WatchKind::Call, "two stars"},
      {"K1-ABC", "K1-ABC", false, WatchKind::Call, "hyphen"},
      {"K1 ABC", "K1 ABC", false, WatchKind::Call, "inner space"},
      {"DL%", "DL%", false, WatchKind::Call, "percent"},
      {"\xc3\xa9", "\xc3\x89", false, WatchKind::Call, "letter outside A-Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string normalized = normalize_watch_entry(c.text);
    EXPECT_EQ(normalized, c.normalized);
    EXPECT_EQ(!watch_entry_problem(normalized).has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(watch_entry_kind(normalized), c.kind);
    }
  }
  EXPECT_EQ(watch_entry_problem("")->type, "string_too_short");
  EXPECT_EQ(watch_entry_problem("ABCDEFGHIJKLMNOPQ")->type, "string_too_long");
  EXPECT_EQ(watch_entry_problem("K*1")->type, "string_pattern_mismatch");
}

TEST(WatchList, EachKindMatchesItsStations) {
  struct Case {
    std::vector<std::string> entries;
    std::string call;
    std::string locator;
    bool watched;
    const char* why;
  } cases[] = {
      {{"K1ABC"}, "K1ABC", "", true, "exact call"},
      {{"K1ABC"}, "k1abc", "", true, "call compared upper-cased"},
      {{"K1ABC"}, "K1ABCD", "", false, "a call matches exactly, not as a prefix"},
      {{"K1ABC"}, "K1ABC/P", "", false, "portable suffix is another call"},
      {{"DL*"}, "DL1ABC", "", true, "prefix"},
      {{"DL*"}, "DL", "", true, "prefix equal to the call"},
      {{"DL*"}, "D", "", false, "call shorter than the prefix"},
      {{"DL*"}, "ADL1AB", "", false, "prefix matches only at the start"},
      {{"VK9*"}, "VK9XX", "", true, "longer prefix"},
      {{"VK9*"}, "VK2ABC", "", false, "other VK prefix"},
      {{"*"}, "W1AW", "", true, "a lone star watches every call"},
      {{"*"}, "", "FN42", false, "but not a station without call"},
      {{"JO"}, "DL1ABC", "JO31", true, "field"},
      {{"JO"}, "DL1ABC", "jo31ab", true, "locator compared upper-cased"},
      {{"JO"}, "DL1ABC", "IO91", false, "other field"},
      {{"JO"}, "DL1ABC", "", false, "no locator"},
      {{"JO"}, "JO1ABC", "", false, "a locator entry is not matched against the call"},
      {{"FN42"}, "K1ABC", "FN42", true, "square"},
      {{"FN42"}, "K1ABC", "FN42HN", true, "square of a six-character locator"},
      {{"FN42"}, "K1ABC", "FN43", false, "neighbouring square"},
      {{"FN42"}, "K1ABC", "FN", false, "a locator shorter than the square"},
      {{"K1ABC", "DL*", "IO"}, "G4ABC", "IO91", true, "any entry of several"},
      {{"K1ABC", "DL*", "IO"}, "W9XYZ", "EN52", false, "none of several"},
      {{}, "K1ABC", "FN42", false, "empty list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(WatchList(c.entries).matches(c.call, c.locator), c.watched);
  }
}

}  // namespace
}  // namespace quillmere
