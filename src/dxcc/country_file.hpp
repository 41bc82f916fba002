// The country file (cty.csv, as Debian's hamradio-files package installs it): its text read
// into a DxccTable, and the file read from disk with a bound on its size.
//
// One record per entry: primary prefix ("*" first for a part counted under another
// entity), name, ADIF entity number, continent, CQ zone, ITU zone, latitude (north
// positive), longitude (west positive), UTC offset, then the entry's prefixes and exact
// calls ("=" first), separated by blanks (or commas), ended by ";"; the list may go on over
// the following lines. After a prefix or call: "(n)" CQ zone, "[n]" ITU zone, "{XX}"
// continent, "<lat/lon>" position and "~n~" UTC offset overrides. The version entry is the
// exact call "VERyyyymmdd" (under Canada).
//
// Pure functions apart from read_country_file, which reads one file; safe on any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dxcc/dxcc_table.hpp"

namespace quillmere {

// The largest country file read (Debian's is about 300 KB).
inline constexpr size_t MAX_COUNTRY_FILE_BYTES = 4 * 1024 * 1024;

// What the text held.
struct CountryText {
  std::shared_ptr<DxccTable> table;    // never null; empty when no record could be read
  std::optional<std::string> version;  // the version entry's date, "2023-05-02"
  size_t skipped = 0;                  // records and prefixes left out as malformed
  size_t first_skipped_line = 0;       // line number (from 1) of the first of them; 0: none
};

// Reads the records of `text`. A malformed record (too few fields, a number, zone or
// continent out of form) or a malformed prefix is left out and counted; the rest is read.
CountryText parse_country_text(std::string_view text);

// What the status shows of a loaded file.
struct CountryFileInfo {
  std::string path;
  size_t entities = 0;       // distinct ADIF entity numbers
  std::string updated;       // "2023-05-02"
  std::string updated_from;  // "version": the file's version entry; "file_time": its modification day (UTC)
};

struct CountryFileLoad {
  std::shared_ptr<const DxccTable> table;  // null when the file could not be used
  std::optional<CountryFileInfo> info;     // set with table
  std::optional<std::string> error;        // set without table: why, naming the path
  size_t skipped = 0;                      // as in CountryText
  size_t first_skipped_line = 0;
};

// Reads and parses the file. Never throws: a missing file, one that is not a regular file,
// cannot be read, is larger than MAX_COUNTRY_FILE_BYTES or holds no record gives `error`.
CountryFileLoad read_country_file(const std::filesystem::path& path);

}  // namespace quillmere
