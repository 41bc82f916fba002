// Database: the station store in one SQLite file (profiles, event log, logbook).
//
// Holds only the file path; every operation opens its own connection and runs in one
// transaction, so any number of threads may call it at once. The one exception is the
// worked-calls cache: it keeps a single watching connection (guarded by its own mutex) that
// asks SQLite's data_version whether any connection, of this or another process, committed
// a change since the cached answer was read; the answer is therefore always that of the
// file's current content.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "logbook/adif.hpp"
#include "logbook/station_profile.hpp"
#include "models.hpp"

namespace quillmere {

class Database {
 public:
  explicit Database(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // WAL journal mode; creates absent tables and the index.
  void initialize() const;

  // Ordered by updated_at, then id. Throws InvalidValue when a stored payload is no longer a
  // valid profile.
  std::vector<StationProfile> list_profiles() const;
  // Inserts, or replaces the payload (and refreshes updated_at) of the same id.
  void save_profile(const StationProfile& profile) const;
  // Saves the profiles, in order, only when the store holds no profile at all.
  void seed_profiles(const std::vector<StationProfile>& profiles) const;

  // Appends one event_log row. A map detail is stored as sorted-key JSON (", " / ": ",
  // \u escapes); a text detail (also a JSON string) unchanged.
  void add_event(const std::string& severity, const std::string& event_type, const Json& detail) const;
  void add_event(const std::string& severity, const std::string& event_type, const std::string& detail) const;
  void add_event(const std::string& severity, const std::string& event_type, const char* detail) const;

  // Every callsign in the logbook and in the legacy qsos table, trimmed and upper-cased.
  std::set<std::string> worked_calls() const;
  // The same set without copying it: a shared, immutable snapshot of the current answer.
  std::shared_ptr<const std::set<std::string>> worked_calls_shared() const;

  // Import summary {records_received, imported, duplicates, invalid, worked_calls};
  // a text that does not parse throws AdifError and changes nothing (records are stored as
  // they are read, and the refusal rolls the transaction back). All inserts commit
  // together; a database failure rolls the whole import back. `encoding`
  // says how the text's bytes are read (an upload's comes from upload_encoding).
  Json import_adi(std::string_view text, const std::string& source = "import",
                  AdiEncoding encoding = AdiEncoding::Utf8) const;
  // The export file: logbook rows by date, time and id, then legacy rows by creation time
  // and id, each QSO once (by its key).
  std::string export_adi() const;

  // The de-duplication key of a record: 64 lower-case hex digits of SHA-256 over its eight
  // identifying fields (or its whole serialised text when the date or time is missing).
  static std::string adif_key(const AdifRecord& record);
  // The text that adif_key hashes.
  static std::string adif_key_text(const AdifRecord& record);

  struct WorkedCallsCache;

 private:
  std::filesystem::path path_;
  std::shared_ptr<WorkedCallsCache> worked_cache_;
};

}  // namespace quillmere
