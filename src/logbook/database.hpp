// Database: the station store in one SQLite file (profiles, event log, logbook).
//
// Holds only the file path; every operation opens its own connection and runs in one
// transaction, so any number of threads may call it at once. The one exception is the
// cached reads (the logbook index with the worked calls, and the watch list): each keeps a
// single watching connection (guarded by its own mutex) that asks SQLite's data_version
// whether any connection, of this or another process, committed a change since the cached
// answer was read; the answers are therefore always those of the file's current content.
#pragma once

#include <bitset>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "logbook/adif.hpp"
#include "logbook/station_profile.hpp"
#include "logbook/watchlist.hpp"
#include "models.hpp"

namespace quillmere {

class DxccTable;
class LogbookExport;

// The largest record text an import reads, in bytes: a thousand times a busy QSO's, so a
// record above it is no QSO (a hostile file's value or field list) and is counted invalid.
inline constexpr size_t LARGEST_IMPORTED_RECORD_BYTES = 1024 * 1024;

// The award progress of the logbook table (the table the import writes; legacy rows do not
// count): the DXCC entities worked with their bands, the continents and the CQ zones. A QSO
// counts for the entity of its ADIF DXCC field when that names an entity of the country file,
// else for that of its call; its continent and CQ zone are those of its call's lookup.
struct AwardProgress {
  std::map<int, std::set<std::string>> entity_bands;  // ADIF number -> bands (upper case; empty: none logged)
  std::set<std::string> continents;                   // "EU", ...
  std::bitset<41> cq_zones;                           // bit n: CQ zone n (1-40)
};

// What the decode roster asks of the logbook (both the logbook table and the legacy table),
// read in one pass. Callsigns, bands and locators are held trimmed and upper-cased.
struct LogbookIndex {
  std::set<std::string> calls;                   // every worked callsign
  std::unordered_set<std::string> call_bands;    // call + '\n' + band, for every QSO with a band
  std::unordered_set<std::string> grid_prefixes; // the first 1 to 4 characters of every gridsquare
  // The country file's table the entities were found with; null without one (then no QSO
  // has an entity and the sets below are empty).
  std::shared_ptr<const DxccTable> dxcc_table;
  std::unordered_set<int> entities;              // ADIF numbers of every QSO's entity
  std::unordered_set<std::string> entity_bands;  // ADIF number + '\n' + band, for every QSO with both
  AwardProgress awards;

  // What the index was read from: both tables' row counts and last ids, and the number of
  // changes made to their rows (every update of a column the index reads, every delete),
  // counted by the store itself. A commit that leaves all of it alone (an event, a profile)
  // leaves the index as it is; one that only added rows is read as those rows.
  struct Source {
    long long changes = -1;  // -1: unknown
    long long rows = 0, last_row = 0;
    long long legacy_rows = 0, last_legacy = 0;
    bool operator==(const Source&) const = default;
  };
  Source source;

  // A QSO with this call on this band (compared upper-cased); false for an empty band.
  bool worked_on_band(std::string_view call, std::string_view band) const;
  // Some QSO's gridsquare begins with the first four characters of `locator` (compared
  // upper-cased); false for an empty locator.
  bool grid_logged(std::string_view locator) const;
  // Some QSO counts for entity `dxcc` (on `band`, compared upper-cased; false for an empty band).
  bool entity_worked(int dxcc) const { return entities.count(dxcc) > 0; }
  bool entity_worked_on_band(int dxcc, std::string_view band) const;
};

// A page of the logbook table: filters, then the page bounds.
struct QsoQuery {
  std::string call_prefix;  // calls that begin with it (as stored); empty: every call
  std::string band;         // compared without regard to ASCII letter case; empty: every band
  long long limit = 50;
  long long offset = 0;
};

// One row of the logbook table as stored (NULL read as the empty text).
struct QsoRow {
  long long id = 0;
  std::string call, qso_date, time_on, band, mode, gridsquare, source, created_at;
};

struct QsoPage {
  long long total = 0;        // rows matching the filters
  std::vector<QsoRow> qsos;   // by qso_date, time_on and id, all descending
};

class Database {
 public:
  explicit Database(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // WAL journal mode; creates absent tables and the index.
  void initialize() const;

  // The country file's table that gives logged QSOs their DXCC entities from now on (null:
  // none); the logbook index is read again with it. Set once the file is read, at the start.
  void use_dxcc_table(std::shared_ptr<const DxccTable> table) const;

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

  // One step of keeping the event log to its retention: of the `batch` rows after id
  // `after_id`, removes those created more than `retention_days` days ago, in one short
  // write transaction. Events are appended in time order, so a step that finds no old row
  // among its rows ends the sweep (what follows is newer still), as does the log's end.
  struct PruneStep {
    long long last_id = 0;   // the last row looked at: the next step's `after_id`
    long long removed = 0;
    bool done = true;
  };
  PruneStep prune_events_step(int retention_days, long long after_id, int batch) const;

  // Every callsign in the logbook and in the legacy qsos table, trimmed and upper-cased.
  std::set<std::string> worked_calls() const;
  // The same set without copying it: a shared, immutable snapshot of the current answer.
  std::shared_ptr<const std::set<std::string>> worked_calls_shared() const;
  // The worked calls with the bands, locators and DXCC entities worked, and the award
  // progress: a shared, immutable snapshot of the current answer.
  std::shared_ptr<const LogbookIndex> logbook_index() const;

  // One page of the logbook table (the legacy table is not listed).
  QsoPage list_qsos(const QsoQuery& query) const;

  // The watch list, in the operator's order (a shared, immutable snapshot).
  std::shared_ptr<const WatchList> watchlist() const;
  // Replaces the whole watch list; `entries` valid and normalized.
  void save_watchlist(const std::vector<std::string>& entries) const;

  // Import summary {records_received, imported, duplicates, invalid, worked_calls}; invalid
  // counts the records not stored for want of a callsign or for their size (a record's text
  // above LARGEST_IMPORTED_RECORD_BYTES is not read at all);
  // a text that does not parse throws AdifError and changes nothing (records are stored as
  // they are read, and the refusal rolls the transaction back). All inserts commit
  // together with an "adif_imported" event (info, the summary as detail); a database
  // failure rolls the whole import back. `encoding` says how the text's bytes are read (an
  // upload's comes from upload_encoding). The logbook index is brought up to date from the
  // stored rows instead of being read again.
  Json import_adi(std::string_view text, const std::string& source = "import",
                  AdiEncoding encoding = AdiEncoding::Utf8) const;
  // The export file: logbook rows by date, time and id, then legacy rows by creation time
  // and id, each QSO once (by its key).
  std::string export_adi() const;
  // The same file in pieces, from one snapshot of the store (see LogbookExport). Opens its
  // connection and read transaction now: throws DatabaseBusy or DatabaseError here.
  std::unique_ptr<LogbookExport> open_export() const;

  // The de-duplication key of a record: 64 lower-case hex digits of SHA-256 over its eight
  // identifying fields (or its whole serialised text when the date or time is missing).
  static std::string adif_key(const AdifRecord& record);
  // The text that adif_key hashes.
  static std::string adif_key_text(const AdifRecord& record);

  struct Caches;

 private:
  std::filesystem::path path_;
  std::shared_ptr<Caches> caches_;
};

}  // namespace quillmere
