#include "dxcc/country_data.hpp"

#include "failure_trace.hpp"

namespace quillmere {

CountryData::CountryData(std::filesystem::path path) : path_(std::move(path)) {}

void CountryData::load() {
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
  }
  CountryFileLoad load = read_country_file(path_);
  if (load.error) {
    trace_failure(*load.error + "; calls have no DXCC entity");
  } else if (load.skipped > 0) {
    trace_failure("Country file " + path_.string() + ": " + std::to_string(load.skipped) +
                  " malformed records or prefixes left out, the first on line " + std::to_string(load.first_skipped_line));
  }
  std::lock_guard lock(mutex_);
  if (loaded_) return;
  load_ = std::move(load);
  loaded_ = true;
}

std::shared_ptr<const DxccTable> CountryData::table() const {
  std::lock_guard lock(mutex_);
  return load_.table;
}

CountryFileStatus CountryData::status() const {
  std::lock_guard lock(mutex_);
  return {load_.info, load_.error};
}

}  // namespace quillmere
