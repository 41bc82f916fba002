// Database: the station store in one SQLite file (profiles, event log, logbook).
//
// Holds only the file path; every operation opens its own connection and runs in one
// transaction, so any number of threads may call it at once.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "logbook/station_profile.hpp"
#include "models.hpp"

namespace quillmere {

class Database {
 public:
  explicit Database(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // WAL journal mode; creates absent tables and the index.
  void initialize() const;

  std::vector<StationProfile> list_profiles() const;
  void save_profile(const StationProfile& profile) const;
  void seed_profiles(const std::vector<StationProfile>& profiles) const;

  // Appends one event_log row. A map detail is stored as sorted-key JSON (", " / ": ",
  // \u escapes); a text detail unchanged.
  void add_event(const std::string& severity, const std::string& event_type, const Json& detail) const;
  void add_event(const std::string& severity, const std::string& event_type, const std::string& detail) const;

  // Every callsign in the logbook, trimmed and upper-cased.
  std::set<std::string> worked_calls() const;

  // Import summary {records_received, imported, duplicates, invalid, worked_calls};
  // throws AdifError before touching the database when the text does not parse.
  Json import_adi(const std::string& text, const std::string& source = "import") const;
  std::string export_adi() const;

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere
