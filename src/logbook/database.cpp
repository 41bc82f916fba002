#include "logbook/database.hpp"

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>

#include "dxcc/dxcc_table.hpp"
#include "json_text.hpp"
#include "logbook/logbook_export.hpp"
#include "logbook/sha256.hpp"
#include "logbook/sqlite.hpp"
#include "unicode_text.hpp"

namespace quillmere {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS profiles ("
    " id TEXT PRIMARY KEY,"
    " payload TEXT NOT NULL,"
    " updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS qsos ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " station_profile_id TEXT NOT NULL,"
    " adif TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " lotw_status TEXT NOT NULL DEFAULT 'pending',"
    " qrz_status TEXT NOT NULL DEFAULT 'pending',"
    " n3fjp_status TEXT NOT NULL DEFAULT 'pending')",
    "CREATE TABLE IF NOT EXISTS adif_records ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " record_key TEXT NOT NULL UNIQUE,"
    " call TEXT NOT NULL,"
    " qso_date TEXT,"
    " time_on TEXT,"
    " band TEXT,"
    " mode TEXT,"
    " gridsquare TEXT,"
    " adif TEXT NOT NULL,"
    " source TEXT NOT NULL DEFAULT 'local',"
    " created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
    "CREATE INDEX IF NOT EXISTS idx_adif_records_call ON adif_records(call)",
    // The export's order (date, time, then id, which every index entry ends with).
    "CREATE INDEX IF NOT EXISTS idx_adif_records_date_time ON adif_records(qso_date, time_on)",
    "CREATE TABLE IF NOT EXISTS event_log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " severity TEXT NOT NULL,"
    " event_type TEXT NOT NULL,"
    " detail TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS watchlist ("
    " position INTEGER PRIMARY KEY,"
    " entry TEXT NOT NULL)",
    // Changes to logbook rows other than additions, by any connection of any program: what
    // the cached logbook index cannot follow by reading the rows added since.
    "CREATE TABLE IF NOT EXISTS logbook_changes (id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO logbook_changes (id, n) VALUES (1, 0)",
    // The record's text holds its DXCC field: a change to it is counted as well (the trigger
    // of earlier files, which left the text out, gives way to this one).
    "DROP TRIGGER IF EXISTS adif_records_changed",
    "CREATE TRIGGER IF NOT EXISTS adif_records_rows_changed AFTER UPDATE OF id, call, band, gridsquare, adif"
    " ON adif_records BEGIN UPDATE logbook_changes SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS adif_records_deleted AFTER DELETE ON adif_records"
    " BEGIN UPDATE logbook_changes SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS qsos_changed AFTER UPDATE OF id, adif ON qsos"
    " BEGIN UPDATE logbook_changes SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS qsos_deleted AFTER DELETE ON qsos BEGIN UPDATE logbook_changes SET n = n + 1; END",
};

constexpr const char* KEY_FIELDS[] = {"CALL", "QSO_DATE", "TIME_ON", "BAND", "FREQ", "MODE", "SUBMODE", "STATION_CALLSIGN"};

// Records that `call` was worked on `band` and that `gridsquare` was logged; empty values
// add nothing.
void add_qso_band_and_grid(LogbookIndex& index, std::string_view call, std::string_view band,
                           std::string_view gridsquare) {
  const std::string_view trimmed_band = trim_view(band);
  if (!call.empty() && !trimmed_band.empty()) {
    std::string key(call);
    key += '\n';
    append_upper(key, trimmed_band);
    index.call_bands.insert(std::move(key));
  }
  // Every prefix enters with all its shorter ones, so the first one already there ends it.
  const std::string grid = trim_upper(gridsquare);
  for (size_t n = std::min<size_t>(4, grid.size()); n > 0; --n) {
    if (!index.grid_prefixes.insert(grid.substr(0, n)).second) break;
  }
}

// Records the DXCC entity of one QSO (its call trimmed and upper-cased), on its band, and for
// a row of the logbook table its award progress; nothing without a country file or an entity.
void add_qso_entity(LogbookIndex& index, std::string_view call, std::string_view band, std::string_view dxcc_field,
                    bool counts_for_awards) {
  if (!index.dxcc_table) return;
  const DxccTable& table = *index.dxcc_table;
  const std::optional<DxccMatch> match = lookup_dxcc(table, call);
  const DxccEntity* entity = trim_view(dxcc_field).empty() ? (match ? match->entity : nullptr)
                                                           : qso_entity(table, dxcc_field, call);
  if (!entity) return;
  const std::string_view trimmed_band = trim_view(band);
  std::string upper_band;
  append_upper(upper_band, trimmed_band);
  index.entities.insert(entity->dxcc);
  if (!upper_band.empty()) index.entity_bands.insert(std::to_string(entity->dxcc) + '\n' + upper_band);
  if (!counts_for_awards) return;
  std::set<std::string>& bands = index.awards.entity_bands[entity->dxcc];
  if (!upper_band.empty()) bands.insert(std::move(upper_band));
  if (!match) return;
  index.awards.continents.insert(match->continent);
  if (match->cq_zone >= 1 && match->cq_zone <= 40) index.awards.cq_zones.set(static_cast<size_t>(match->cq_zone));
}

// The DXCC field of a stored record's text; empty when it has none or the text does not parse.
std::string dxcc_field_of(std::string_view adif) {
  std::string value;
  try {
    for_each_adi_record(adif, [&](AdifRecord& record) {
      if (value.empty()) value.assign(record.value_or_empty("DXCC"));
    });
  } catch (const InvalidValue&) {
  }
  return value;
}

// Adds the callsign, band and gridsquare of every record of one legacy ADI text; a text that
// does not parse adds nothing.
void add_legacy_qsos(std::string_view adif, LogbookIndex& index) {
  std::vector<AdifRecord> records;
  try {
    records = parse_adi(adif);
  } catch (const InvalidValue&) {
    return;
  }
  for (const auto& record : records) {
    const auto call = record.find("CALL");
    if (!call) continue;
    std::string value = trim_upper(*call);
    if (value.empty()) continue;
    add_qso_band_and_grid(index, value, record.value_or_empty("BAND"), record.value_or_empty("GRIDSQUARE"));
    add_qso_entity(index, value, record.value_or_empty("BAND"), record.value_or_empty("DXCC"), false);
    index.calls.insert(std::move(value));
  }
}

// Adds one row of the logbook table (its call, band and gridsquare columns as stored, and the
// DXCC field of its text).
void add_logbook_row(LogbookIndex& index, std::string_view call_column, std::string_view band,
                     std::string_view gridsquare, std::string_view dxcc_field) {
  std::string call = trim_upper(call_column);
  if (call.empty()) return;
  add_qso_band_and_grid(index, call, band, gridsquare);
  add_qso_entity(index, call, band, dxcc_field, true);
  index.calls.insert(std::move(call));
}

// What the logbook index of the file's current content is read from (inside the caller's
// transaction). A store without the change count (made before it) has changes -1: unknown.
LogbookIndex::Source read_logbook_source(Connection& connection) {
  LogbookIndex::Source source;
  Statement s(connection,
              "SELECT count(*), coalesce(max(id), 0), (SELECT count(*) FROM qsos), "
              "(SELECT coalesce(max(id), 0) FROM qsos) FROM adif_records");
  s.step();
  source.rows = s.integer_at(0);
  source.last_row = s.integer_at(1);
  source.legacy_rows = s.integer_at(2);
  source.last_legacy = s.integer_at(3);
  Statement counted(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'logbook_changes'");
  counted.step();
  if (counted.integer_at(0) > 0) {
    Statement changes(connection, "SELECT n FROM logbook_changes WHERE id = 1");
    if (changes.step()) source.changes = changes.integer_at(0);
  }
  return source;
}

// Adds the logbook and legacy rows after the given ids to the index.
void add_rows_after(Connection& connection, long long last_row, long long last_legacy, LogbookIndex& index) {
  // One pass over each table: the sets drop the repeats.
  // Only a text that may hold a DXCC field is read (and parsed); without a country file none is.
  Statement rows(connection,
                 index.dxcc_table ? "SELECT call, band, gridsquare, CASE WHEN adif LIKE '%<DXCC:%' THEN adif END "
                                    "FROM adif_records WHERE id > ?1"
                                  : "SELECT call, band, gridsquare, NULL FROM adif_records WHERE id > ?1");
  rows.bind_integer(1, last_row);
  while (rows.step()) {
    const std::string_view adif = rows.text_view(3);
    add_logbook_row(index, rows.text_view(0), rows.text_view(1), rows.text_view(2),
                    adif.empty() ? std::string() : dxcc_field_of(adif));
  }
  Statement legacy(connection, "SELECT adif FROM qsos WHERE id > ?1");
  legacy.bind_integer(1, last_legacy);
  while (legacy.step()) add_legacy_qsos(legacy.text_view(0), index);
}

// Rows of a table after the given id.
long long rows_after(Connection& connection, const char* table, long long id) {
  Statement s(connection, std::string("SELECT count(*) FROM ") + table + " WHERE id > ?1");
  s.bind_integer(1, id);
  s.step();
  return s.integer_at(0);
}

// The logbook index of the file's current content (inside the caller's transaction), from
// the index before it where that one can be kept or extended: unchanged when the source is
// (a commit that touched other tables), else extended by the rows added when nothing else
// changed (no update or delete counted, and every new row lies after the last id read),
// else read whole. An index found with another country file's table is read whole.
std::shared_ptr<const LogbookIndex> refresh_logbook_index(Connection& connection,
                                                          std::shared_ptr<const LogbookIndex> previous,
                                                          const std::shared_ptr<const DxccTable>& table) {
  if (previous && previous->dxcc_table != table) previous.reset();
  const LogbookIndex::Source source = read_logbook_source(connection);
  if (previous && source.changes >= 0 && previous->source == source) return previous;
  auto index = std::make_shared<LogbookIndex>();
  index->dxcc_table = table;
  const bool added_only =
      previous && source.changes >= 0 && source.changes == previous->source.changes &&
      source.rows - previous->source.rows == rows_after(connection, "adif_records", previous->source.last_row) &&
      source.legacy_rows - previous->source.legacy_rows == rows_after(connection, "qsos", previous->source.last_legacy);
  if (added_only) {
    *index = *previous;
    add_rows_after(connection, previous->source.last_row, previous->source.last_legacy, *index);
  } else {
    add_rows_after(connection, 0, 0, *index);
  }
  index->source = source;
  return index;
}

std::vector<std::string> read_watchlist(Connection& connection) {
  std::vector<std::string> entries;
  Statement s(connection, "SELECT entry FROM watchlist ORDER BY position");
  while (s.step()) entries.emplace_back(s.text_view(0));
  return entries;
}

// The smallest text above every text that begins with `prefix` (byte order), or nothing
// when there is none (a prefix of 0xFF bytes only).
std::optional<std::string> prefix_upper_bound(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

#ifdef _WIN32
// Windows: the volume serial number and the file index.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}
#else
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}
#endif

// One answer read from the file, cached until the file changes: a single watching
// connection asks SQLite's data_version (which moves whenever any other connection, of this
// or another process, commits) and the file's identity (a replaced file is a new one).
template <typename T>
class VersionedCache {
 public:
  // The answer of the file's current content, given the one cached before (null at first):
  // the same answer when it still holds.
  using Loader = std::function<std::shared_ptr<const T>(Connection&, const std::shared_ptr<const T>& previous)>;
  // Whether a cached answer still fits what the caller reads it with (unset: always).
  using Fits = std::function<bool(const T&)>;

  std::shared_ptr<const T> get(const std::filesystem::path& path, const Loader& load, const Fits& fits = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Identity is taken before opening, so a file replaced in between is noticed next time.
    std::optional<FileIdentity> identity = identity_of(path);
    if (!identity || !watcher_ || !(*identity == identity_)) {
      watcher_.reset();
      value_.reset();
      data_version_ = -1;
      watcher_ = std::make_unique<Connection>(path, BUSY_TIMEOUT_MS);
      if (!identity) identity = identity_of(path);
      identity_ = identity.value_or(FileIdentity{});
    }
    Connection& c = *watcher_;
    // One read transaction: the version and the rows come from the same snapshot.
    Transaction t(c, Transaction::Kind::Read);
    Statement version(c, "PRAGMA data_version");
    version.step();
    const long long current = version.integer("data_version");
    if (!value_ || current != data_version_ || (fits && !fits(*value_))) {
      value_ = load(c, value_);
      data_version_ = current;
    }
    t.commit();
    return value_;
  }

  // Takes over the answer a writer computed for the change it has just committed:
  // `connection` made that commit, `data_version` is what it read inside the committed
  // transaction and `identity` is the file's identity from before the connection was opened.
  // data_version does not move for a connection's own commits, so the next get() keeps this
  // answer exactly while no other connection has committed since.
  void adopt(std::unique_ptr<Connection> connection, FileIdentity identity, long long data_version,
             std::shared_ptr<const T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    watcher_ = std::move(connection);
    identity_ = identity;
    data_version_ = data_version;
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  // All guarded by mutex_.
  std::unique_ptr<Connection> watcher_;
  FileIdentity identity_;
  long long data_version_ = -1;
  std::shared_ptr<const T> value_;
};

}  // namespace

struct Database::Caches {
  VersionedCache<LogbookIndex> logbook;
  VersionedCache<WatchList> watchlist;
  std::mutex table_mutex;
  std::shared_ptr<const DxccTable> dxcc_table;  // guarded by table_mutex

  std::shared_ptr<const DxccTable> table() {
    std::lock_guard<std::mutex> lock(table_mutex);
    return dxcc_table;
  }
};

bool LogbookIndex::entity_worked_on_band(int dxcc, std::string_view band) const {
  const std::string_view trimmed = trim_view(band);
  if (trimmed.empty()) return false;
  std::string key = std::to_string(dxcc);
  key += '\n';
  append_upper(key, trimmed);
  return entity_bands.count(key) > 0;
}

bool LogbookIndex::worked_on_band(std::string_view call, std::string_view band) const {
  if (band.empty() || call.empty()) return false;
  std::string key = trim_upper(call);
  key += '\n';
  append_upper(key, trim_view(band));
  return call_bands.count(key) > 0;
}

bool LogbookIndex::grid_logged(std::string_view locator) const {
  const std::string grid = trim_upper(locator);
  if (grid.empty()) return false;
  return grid_prefixes.count(grid.substr(0, 4)) > 0;
}

Database::Database(std::filesystem::path path)
    : path_(std::move(path)), caches_(std::make_shared<Caches>()) {}

void Database::initialize() const {
  Connection c(path_, BUSY_TIMEOUT_MS);
  // A new file gets 16 KiB pages: an import of ten thousands of QSOs then writes a quarter
  // of the pages it would with the 4 KiB default. An existing file keeps its page size.
  c.exec("PRAGMA page_size = 16384");
  // The journal mode cannot change inside a transaction.
  c.exec("PRAGMA journal_mode=WAL");
  Transaction t(c, Transaction::Kind::Write);
  for (const char* sql : SCHEMA) c.exec(sql);
  t.commit();
}

std::vector<StationProfile> Database::list_profiles() const {
  Connection c(path_, BUSY_TIMEOUT_MS);
  Transaction t(c, Transaction::Kind::Read);
  Statement s(c, "SELECT payload FROM profiles ORDER BY updated_at, id");
  std::vector<StationProfile> profiles;
  while (s.step()) {
    Json payload;
    try {
      payload = Json::parse(s.text("payload"));
    } catch (const Json::parse_error& e) {
      throw InvalidValue(std::string("Invalid station profile: stored payload is not JSON (") + e.what() + ")");
    }
    profiles.push_back(profile_from_json(payload));
  }
  t.commit();
  return profiles;
}

void Database::save_profile(const StationProfile& profile) const {
  Connection c(path_, BUSY_TIMEOUT_MS);
  Transaction t(c, Transaction::Kind::Write);
  Statement s(c,
              "INSERT INTO profiles (id, payload) VALUES (?1, ?2) "
              "ON CONFLICT(id) DO UPDATE SET payload = excluded.payload, updated_at = CURRENT_TIMESTAMP");
  s.bind(1, profile.id);
  s.bind(2, profile_payload(profile));
  s.step();
  t.commit();
}

void Database::seed_profiles(const std::vector<StationProfile>& profiles) const {
  if (!list_profiles().empty()) return;
  for (const auto& profile : profiles) save_profile(profile);
}

void Database::add_event(const std::string& severity, const std::string& event_type, const Json& detail) const {
  add_event(severity, event_type, detail.is_string() ? detail.get<std::string>() : sorted_text(detail));
}

void Database::add_event(const std::string& severity, const std::string& event_type, const char* detail) const {
  add_event(severity, event_type, std::string(detail));
}

namespace {

void insert_event(Connection& c, const std::string& severity, const std::string& event_type, const std::string& detail) {
  Statement s(c, "INSERT INTO event_log (severity, event_type, detail) VALUES (?1, ?2, ?3)");
  s.bind(1, severity);
  s.bind(2, event_type);
  s.bind(3, detail);
  s.step();
}

}  // namespace

void Database::add_event(const std::string& severity, const std::string& event_type, const std::string& detail) const {
  Connection c(path_, BUSY_TIMEOUT_MS);
  Transaction t(c, Transaction::Kind::Write);
  insert_event(c, severity, event_type, detail);
  t.commit();
}

Database::PruneStep Database::prune_events_step(int retention_days, long long after_id, int batch) const {
  PruneStep step;
  Connection c(path_, BUSY_TIMEOUT_MS);
  Transaction t(c, Transaction::Kind::Write);
  {
    Statement last(c, "SELECT max(id) AS last FROM (SELECT id FROM event_log WHERE id > ?1 ORDER BY id LIMIT ?2)");
    last.bind_integer(1, after_id);
    last.bind_integer(2, batch);
    last.step();
    if (last.text("last").empty()) return step;  // no rows after after_id: nothing to commit
    step.last_id = last.integer("last");
  }
  Statement remove(c, "DELETE FROM event_log WHERE id > ?1 AND id <= ?2 AND created_at < datetime('now', ?3)");
  remove.bind_integer(1, after_id);
  remove.bind_integer(2, step.last_id);
  remove.bind(3, "-" + std::to_string(retention_days) + " days");
  remove.step();
  step.removed = c.changes();
  t.commit();
  step.done = step.removed == 0;
  return step;
}

namespace {

// A record without a date or a time is keyed on its whole serialised text.
bool keyed_on_whole_text(const AdifRecord& record) {
  const auto date = record.find("QSO_DATE");
  const auto time = record.find("TIME_ON");
  return !date || !time || date->empty() || time->empty();
}

}  // namespace

std::string Database::adif_key_text(const AdifRecord& record) {
  if (keyed_on_whole_text(record)) return to_upper(serialize_record(record));
  std::string joined;
  bool first = true;
  for (const char* name : KEY_FIELDS) {
    if (!first) joined += '|';
    first = false;
    if (const auto value = record.find(name)) append_upper(joined, trim_view(*value));
  }
  return joined;
}

std::string Database::adif_key(const AdifRecord& record) {
  if (!keyed_on_whole_text(record)) return sha256_hex(adif_key_text(record));
  // The whole text is hashed as it is written, in upper-cased pieces: a huge record needs
  // no copy of it (nor of its upper case).
  constexpr size_t FLUSH_BYTES = 64 * 1024;
  Sha256 digest;
  std::string upper;
  serialize_record_pieces(record, [&](std::string_view piece) {
    append_upper(upper, piece);
    if (upper.size() >= FLUSH_BYTES) {
      digest.update(upper);
      upper.clear();
    }
  });
  digest.update(upper);
  return digest.hex();
}

std::shared_ptr<const LogbookIndex> Database::logbook_index() const {
  const std::shared_ptr<const DxccTable> table = caches_->table();
  return caches_->logbook.get(
      path_,
      [&table](Connection& c, const std::shared_ptr<const LogbookIndex>& previous) {
        return refresh_logbook_index(c, previous, table);
      },
      [&table](const LogbookIndex& index) { return index.dxcc_table == table; });
}

void Database::use_dxcc_table(std::shared_ptr<const DxccTable> table) const {
  std::lock_guard<std::mutex> lock(caches_->table_mutex);
  caches_->dxcc_table = std::move(table);
}

std::shared_ptr<const std::set<std::string>> Database::worked_calls_shared() const {
  std::shared_ptr<const LogbookIndex> index = logbook_index();
  return std::shared_ptr<const std::set<std::string>>(index, &index->calls);
}

std::shared_ptr<const WatchList> Database::watchlist() const {
  return caches_->watchlist.get(path_, [](Connection& c, const std::shared_ptr<const WatchList>&) {
    return std::make_shared<const WatchList>(read_watchlist(c));
  });
}

void Database::save_watchlist(const std::vector<std::string>& entries) const {
  Connection c(path_, BUSY_TIMEOUT_MS);
  Transaction t(c, Transaction::Kind::Write);
  c.exec("DELETE FROM watchlist");
  Statement insert(c, "INSERT INTO watchlist (position, entry) VALUES (?1, ?2)");
  for (size_t i = 0; i < entries.size(); ++i) {
    insert.bind_integer(1, static_cast<long long>(i));
    insert.bind(2, entries[i]);
    insert.step();
    insert.reset();
  }
  t.commit();
}

QsoPage Database::list_qsos(const QsoQuery& query) const {
  // The call prefix is a range of the call index (call >= prefix and below the prefix's upper
  // bound), so no character of it acts as a wildcard and the index serves the search.
  std::string where = " WHERE 1";
  std::optional<std::string> upper;
  if (!query.call_prefix.empty()) {
    where += " AND call >= ?1";
    upper = prefix_upper_bound(query.call_prefix);
    if (upper) where += " AND call < ?2";
  }
  if (!query.band.empty()) where += " AND band = ?3 COLLATE NOCASE";
  auto bind_filters = [&](Statement& s) {
    if (!query.call_prefix.empty()) s.bind(1, query.call_prefix);
    if (upper) s.bind(2, *upper);
    if (!query.band.empty()) s.bind(3, query.band);
  };
  QsoPage page;
  Connection c(path_, BUSY_TIMEOUT_MS);
  Transaction t(c, Transaction::Kind::Read);
  {
    Statement count(c, "SELECT count(*) AS total FROM adif_records" + where);
    bind_filters(count);
    count.step();
    page.total = count.integer("total");
  }
  Statement rows(c,
                 "SELECT id, call, qso_date, time_on, band, mode, gridsquare, source, created_at FROM adif_records" +
                     where + " ORDER BY qso_date DESC, time_on DESC, id DESC LIMIT ?4 OFFSET ?5");
  bind_filters(rows);
  rows.bind_integer(4, query.limit);
  rows.bind_integer(5, query.offset);
  while (rows.step()) {
    QsoRow row;
    row.id = rows.integer("id");
    row.call = rows.text("call");
    row.qso_date = rows.text("qso_date");
    row.time_on = rows.text("time_on");
    row.band = rows.text("band");
    row.mode = rows.text("mode");
    row.gridsquare = rows.text("gridsquare");
    row.source = rows.text("source");
    row.created_at = rows.text("created_at");
    page.qsos.push_back(std::move(row));
  }
  t.commit();
  return page;
}

std::set<std::string> Database::worked_calls() const { return *worked_calls_shared(); }

namespace {

// The logbook row of one record, its texts held until the insert has run.
struct ImportRow {
  std::string key, call, date, time, band, mode, grid, dxcc, adif;
  bool inserted = false;  // set by the insert: stored, not a duplicate

  // False when the record has no callsign (it is then counted as invalid, not stored).
  bool fill(const AdifRecord& record) {
    call.clear();
    append_upper(call, trim_view(record.value_or_empty("CALL")));
    if (call.empty()) return false;
    key = Database::adif_key(record);
    date.assign(trim_view(record.value_or_empty("QSO_DATE")));
    time.assign(trim_view(record.value_or_empty("TIME_ON")));
    upper_into(band, record.value_or_empty("BAND"));
    upper_into(mode, record.value_or_empty("MODE"));
    upper_into(grid, record.value_or_empty("GRIDSQUARE"));
    dxcc.assign(trim_view(record.value_or_empty("DXCC")));
    // The text of a huge record before is given back rather than kept for this one.
    if (adif.capacity() > AdifRecord::LARGE_BUFFER_BYTES) std::string().swap(adif);
    adif.clear();
    // At most the names and values, a tag of up to 13 bytes around each and "<EOR>": made
    // room for at once.
    adif.reserve(record.bytes() + record.size() * 13 + 5);
    append_serialized(record, adif);
    inserted = false;
    return true;
  }

  static void upper_into(std::string& out, std::string_view value) {
    out.clear();
    append_upper(out, trim_view(value));
  }
};

// The import's two threads: a reader parses the text into pages of rows, the import's own
// thread inserts them. The pages go round a ring of PAGES: the reader fills page n once the
// inserts of page n - PAGES are done, and first adds that page's stored rows to the new
// logbook index. Either side stopping (a refused text, a failed insert) stops the other.
class ImportPipeline {
 public:
  static constexpr size_t PAGES = 4;
  static constexpr size_t ROWS = 256;

  ImportPipeline(std::string_view text, AdiEncoding encoding)
      : text_(text), encoding_(encoding), reader_([this] { read(); }) {}

  ~ImportPipeline() {
    stop();
    reader_.join();
  }

  // Inserts every page as the reader fills it; then waits for the reader to add the last
  // stored rows to `index` (which the reader owns from the first page on). Rethrows the
  // reader's refusal; a failed insert stops the reader before it is rethrown.
  void run(LogbookIndex& index, const std::function<void(ImportRow&)>& insert) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index_ = &index;
    }
    try {
      for (size_t n = 0;; ++n) {
        Page* page = nullptr;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return filled_ > n || reader_done_; });
          if (filled_ <= n || failure_) break;  // the reader has finished, or refused the text
          page = &pages_[n % PAGES];
        }
        for (size_t k = 0; k < page->used; ++k) insert(page->rows[k]);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          inserted_ = n + 1;
        }
        changed_.notify_all();
      }
    } catch (...) {
      stop();
      wait_for_reader();
      throw;
    }
    wait_for_reader();
    if (failure_) std::rethrow_exception(failure_);
  }

  // Records seen, and those not stored: without a callsign or larger than
  // LARGEST_IMPORTED_RECORD_BYTES; valid once run() has returned.
  long long received() const { return received_; }
  long long invalid() const { return invalid_; }

  // Stops the reader at its next record (a failed insert).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  struct Page {
    std::vector<ImportRow> rows = std::vector<ImportRow>(ROWS);
    size_t used = 0;
  };
  struct Stopped {};

  void read() {
    size_t n = 0;  // the page being filled
    Page* page = nullptr;
    auto add_stored = [this](const Page& done) {
      for (size_t k = 0; k < done.used; ++k) {
        const ImportRow& row = done.rows[k];
        if (row.inserted) add_logbook_row(*index_, row.call, row.band, row.grid, row.dxcc);
      }
    };
    // Waits until page `n` may be filled; adds the rows stored from its previous round.
    auto take_page = [&] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || inserted_ + PAGES > n; });
        if (stopped_) throw Stopped{};
      }
      page = &pages_[n % PAGES];
      if (n >= PAGES) add_stored(*page);
      page->used = 0;
    };
    auto hand_over = [&] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        filled_ = ++n;
      }
      changed_.notify_all();
    };
    // A record larger than any QSO is not read: it counts as invalid.
    const RecordLimit limit{LARGEST_IMPORTED_RECORD_BYTES, [this] {
                              ++received_;
                              ++invalid_;
                            }};
    try {
      take_page();
      for_each_adi_record(
          text_, encoding_,
          [&](AdifRecord& record) {
            ++received_;
            if (!page->rows[page->used].fill(record)) {
              ++invalid_;
              return;
            }
            if (++page->used == ROWS) {
              hand_over();
              take_page();
            }
          },
          &limit);
      if (page->used > 0) hand_over();
      // The last rounds: wait for their inserts, then add what they stored.
      const size_t last = n;
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopped_ || inserted_ == last; });
      lock.unlock();
      for (size_t m = last >= PAGES ? last - PAGES : 0; m < last && !is_stopped(); ++m) add_stored(pages_[m % PAGES]);
    } catch (const Stopped&) {
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      failure_ = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reader_done_ = true;
    }
    changed_.notify_all();
  }

  void wait_for_reader() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return reader_done_; });
  }

  bool is_stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

  std::string_view text_;
  AdiEncoding encoding_;
  Page pages_[PAGES];
  long long received_ = 0;  // the reader's until it is done
  long long invalid_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  size_t filled_ = 0;    // pages the reader has filled
  size_t inserted_ = 0;  // pages whose inserts are done
  bool reader_done_ = false;  // the reader has stopped working: nothing more is added
  bool stopped_ = false;
  LogbookIndex* index_ = nullptr;
  std::exception_ptr failure_;
  std::thread reader_;  // last: starts once everything above is ready
};

}  // namespace

Json Database::import_adi(std::string_view text, const std::string& source, AdiEncoding encoding) const {
  // One pass: a reader thread parses the text while this thread stores the rows, all inside
  // the import's transaction. A refusal of the text (AdifError) rolls the transaction back,
  // so nothing of a refused text is ever committed.
  // Identity first, as the cache takes it: a file replaced meanwhile is noticed later.
  const std::optional<FileIdentity> identity = identity_of(path_);
  ImportPipeline pipeline(text, encoding);
  auto c = std::make_unique<Connection>(path_, BUSY_TIMEOUT_MS);
  std::string usual_cache_size;
  {
    Statement size(*c, "PRAGMA cache_size");
    size.step();
    usual_cache_size = "PRAGMA cache_size = " + std::to_string(size.integer("cache_size"));
  }
  // A large import touches pages all over the key index; a cache big enough to hold them
  // keeps SQLite from writing pages out before the commit. A single huge row (a hostile
  // upload's megabytes of one value) goes through a small cache instead, written out as it
  // fills, so that its pages are not all held in memory beside the row itself.
  constexpr const char* IMPORT_CACHE = "PRAGMA cache_size = -131072";
  constexpr const char* HUGE_ROW_CACHE = "PRAGMA cache_size = -4096";
  c->exec(IMPORT_CACHE);
  std::shared_ptr<LogbookIndex> index;
  long long data_version = 0;
  Json summary = Json::object();
  {
    Transaction t(*c, Transaction::Kind::Write);
    // The index of the content this transaction starts from: while it holds the write lock
    // no other connection can commit, so the cached answer read now is that content's.
    index = std::make_shared<LogbookIndex>(*logbook_index());
    Statement insert(*c,
                     "INSERT OR IGNORE INTO adif_records "
                     "(record_key, call, qso_date, time_on, band, mode, gridsquare, adif, source) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    long long imported = 0;
    long long duplicates = 0;
    pipeline.run(*index, [&](ImportRow& row) {
      const bool huge = row.adif.size() > AdifRecord::LARGE_BUFFER_BYTES;
      if (huge) c->exec(HUGE_ROW_CACHE);
      insert.bind_view(1, row.key);
      insert.bind_view(2, row.call);
      insert.bind_view(3, row.date);
      insert.bind_view(4, row.time);
      insert.bind_view(5, row.band);
      insert.bind_view(6, row.mode);
      insert.bind_view(7, row.grid);
      insert.bind_view(8, row.adif);
      insert.bind_view(9, source);
      insert.step();
      row.inserted = c->changes() > 0;
      ++(row.inserted ? imported : duplicates);
      insert.reset();
      if (huge) c->exec(IMPORT_CACHE);
    });
    summary["records_received"] = pipeline.received();
    summary["imported"] = imported;
    summary["duplicates"] = duplicates;
    summary["invalid"] = pipeline.invalid();
    summary["worked_calls"] = static_cast<long long>(index->calls.size());
    insert_event(*c, "info", "adif_imported", sorted_text(summary));
    index->source = read_logbook_source(*c);
    Statement version(*c, "PRAGMA data_version");
    version.step();
    data_version = version.integer("data_version");
    t.commit();
  }
  // The import's connection watches the file from now on, its pages given back.
  c->exec(usual_cache_size.c_str());
  sqlite3_db_release_memory(c->handle());
  if (identity) caches_->logbook.adopt(std::move(c), *identity, data_version, std::move(index));
  return summary;
}

std::unique_ptr<LogbookExport> Database::open_export() const {
  return std::make_unique<LogbookExport>(std::make_unique<Connection>(path_, BUSY_TIMEOUT_MS));
}

std::string Database::export_adi() const {
  std::unique_ptr<LogbookExport> exporter = open_export();
  std::string out;
  while (exporter->next(out)) {
  }
  return out;
}

}  // namespace quillmere
