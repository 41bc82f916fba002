// CountryData: the service's country file, read once when the service starts, and the DXCC
// table every lookup of the service uses from then on.
//
// Threading: load() runs once on the start path; table() and status() may run on any thread
// at any time. mutex_ guards load_ and loaded_; it is held only to copy or replace them. The
// table itself is immutable once loaded (see dxcc_table.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dxcc/country_file.hpp"

namespace quillmere {

// What the station status tells of the country file: `file` when it was read, else `error`
// (both absent before the start).
struct CountryFileStatus {
  std::optional<CountryFileInfo> file;
  std::optional<std::string> error;
};

class CountryData {
 public:
  // Touches no file: the file is read by load().
  explicit CountryData(std::filesystem::path path);

  // Reads the file. A missing, unreadable, oversized or empty file is not fatal: the table
  // stays absent and one line naming the file goes to standard error, as does one for a file
  // with malformed records (those are left out). Only the first call reads; never throws.
  void load();

  const std::filesystem::path& path() const { return path_; }
  // The table; null before load() and when the file could not be used.
  std::shared_ptr<const DxccTable> table() const;
  CountryFileStatus status() const;

 private:
  const std::filesystem::path path_;
  mutable std::mutex mutex_;  // guards load_ and loaded_
  CountryFileLoad load_;
  bool loaded_ = false;
};

}  // namespace quillmere
