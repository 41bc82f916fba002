#include "logbook/database.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "json_text.hpp"
#include "logbook/sqlite.hpp"
#include "unicode_case.hpp"

namespace quillmere {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema[] = {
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
    "CREATE TABLE IF NOT EXISTS event_log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " severity TEXT NOT NULL,"
    " event_type TEXT NOT NULL,"
    " detail TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
};

constexpr const char* kKeyFields[] = {"CALL", "QSO_DATE", "TIME_ON", "BAND", "FREQ", "MODE", "SUBMODE", "STATION_CALLSIGN"};

std::string sha256_hex(std::string_view text) {
  // One digest context per thread, reused: setting one up costs more than hashing a key.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (context.ctx == nullptr || EVP_DigestInit_ex(context.ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest, &size) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// Adds the callsigns of one legacy ADI text; a text that does not parse adds nothing.
void add_legacy_calls(std::string_view adif, std::set<std::string>& calls) {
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
    if (!value.empty()) calls.insert(std::move(value));
  }
}

// Reads the worked callsigns with an open connection (inside the caller's transaction).
std::set<std::string> read_worked_calls(Connection& connection) {
  std::set<std::string> calls;
  Statement logbook(connection, "SELECT DISTINCT call FROM adif_records");
  while (logbook.step()) {
    std::string call = trim_upper(logbook.text_view(0));
    if (!call.empty()) calls.insert(std::move(call));
  }
  Statement legacy(connection, "SELECT adif FROM qsos");
  while (legacy.step()) add_legacy_calls(legacy.text_view(0), calls);
  return calls;
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

// The cached worked-calls answer and the connection that watches the file for changes.
struct Database::WorkedCallsCache {
  std::mutex mutex;
  // All guarded by mutex.
  std::unique_ptr<Connection> watcher;
  FileIdentity identity;
  long long data_version = -1;
  std::shared_ptr<const std::set<std::string>> calls;
};

Database::Database(std::filesystem::path path)
    : path_(std::move(path)), worked_cache_(std::make_shared<WorkedCallsCache>()) {}

void Database::initialize() const {
  Connection c(path_, kBusyTimeoutMs);
  // A new file gets 16 KiB pages: an import of ten thousands of QSOs then writes a quarter
  // of the pages it would with the 4 KiB default. An existing file keeps its page size.
  c.exec("PRAGMA page_size = 16384");
  // The journal mode cannot change inside a transaction.
  c.exec("PRAGMA journal_mode=WAL");
  Transaction t(c, Transaction::Kind::Write);
  for (const char* sql : kSchema) c.exec(sql);
  t.commit();
}

std::vector<StationProfile> Database::list_profiles() const {
  Connection c(path_, kBusyTimeoutMs);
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
  Connection c(path_, kBusyTimeoutMs);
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

void Database::add_event(const std::string& severity, const std::string& event_type, const std::string& detail) const {
  Connection c(path_, kBusyTimeoutMs);
  Transaction t(c, Transaction::Kind::Write);
  Statement s(c, "INSERT INTO event_log (severity, event_type, detail) VALUES (?1, ?2, ?3)");
  s.bind(1, severity);
  s.bind(2, event_type);
  s.bind(3, detail);
  s.step();
  t.commit();
}

std::string Database::adif_key_text(const AdifRecord& record) {
  const auto date = record.find("QSO_DATE");
  const auto time = record.find("TIME_ON");
  if (!date || !time || date->empty() || time->empty()) {
    return unicode_upper(serialize_record(record));
  }
  std::string joined;
  bool first = true;
  for (const char* name : kKeyFields) {
    if (!first) joined += '|';
    first = false;
    if (const auto value = record.find(name)) append_upper(joined, unicode_trim_view(*value));
  }
  return joined;
}

std::string Database::adif_key(const AdifRecord& record) { return sha256_hex(adif_key_text(record)); }

std::shared_ptr<const std::set<std::string>> Database::worked_calls_shared() const {
  WorkedCallsCache& cache = *worked_cache_;
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Identity is taken before opening, so a file replaced in between is noticed next time.
  std::optional<FileIdentity> identity = identity_of(path_);
  if (!identity || !cache.watcher || !(*identity == cache.identity)) {
    cache.watcher.reset();
    cache.calls.reset();
    cache.data_version = -1;
    cache.watcher = std::make_unique<Connection>(path_, kBusyTimeoutMs);
    if (!identity) identity = identity_of(path_);
    cache.identity = identity.value_or(FileIdentity{});
  }
  Connection& c = *cache.watcher;
  // One read transaction: the version and the rows come from the same snapshot.
  Transaction t(c, Transaction::Kind::Read);
  Statement version(c, "PRAGMA data_version");
  version.step();
  const long long current = version.integer("data_version");
  if (!cache.calls || current != cache.data_version) {
    cache.calls.reset();
    auto calls = std::make_shared<const std::set<std::string>>(read_worked_calls(c));
    cache.calls = std::move(calls);
    cache.data_version = current;
  }
  t.commit();
  return cache.calls;
}

std::set<std::string> Database::worked_calls() const { return *worked_calls_shared(); }

namespace {

// The logbook row of one record, its texts held until the insert has run.
struct ImportRow {
  std::string key, call, date, time, band, mode, grid, adif;

  // False when the record has no callsign (it is then counted as invalid, not stored).
  bool fill(const AdifRecord& record) {
    call.clear();
    append_upper(call, unicode_trim_view(record.value_or_empty("CALL")));
    if (call.empty()) return false;
    key = Database::adif_key(record);
    date.assign(unicode_trim_view(record.value_or_empty("QSO_DATE")));
    time.assign(unicode_trim_view(record.value_or_empty("TIME_ON")));
    upper_into(band, record.value_or_empty("BAND"));
    upper_into(mode, record.value_or_empty("MODE"));
    upper_into(grid, record.value_or_empty("GRIDSQUARE"));
    adif.clear();
    append_serialized(record, adif);
    return true;
  }

  static void upper_into(std::string& out, std::string_view value) {
    out.clear();
    append_upper(out, unicode_trim_view(value));
  }
};

}  // namespace

Json Database::import_adi(std::string_view text, const std::string& source, AdiEncoding encoding) const {
  // One pass: each record is stored as soon as it is read, inside the import's transaction.
  // A refusal of the text (AdifError) rolls the transaction back, so nothing of a refused
  // text is ever committed.
  long long received = 0;
  long long imported = 0;
  long long duplicates = 0;
  long long invalid = 0;
  {
    Connection c(path_, kBusyTimeoutMs);
    // A large import touches pages all over the key index; a cache big enough to hold them
    // keeps SQLite from writing pages out before the commit.
    c.exec("PRAGMA cache_size = -131072");
    Transaction t(c, Transaction::Kind::Write);
    Statement insert(c,
                     "INSERT OR IGNORE INTO adif_records "
                     "(record_key, call, qso_date, time_on, band, mode, gridsquare, adif, source) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    ImportRow row;
    for_each_adi_record(text, encoding, [&](AdifRecord& record) {
      ++received;
      if (!row.fill(record)) {
        ++invalid;
        return;
      }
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
      if (c.changes() > 0) {
        ++imported;
      } else {
        ++duplicates;
      }
      insert.reset();
    });
    t.commit();
  }
  Json summary = Json::object();
  summary["records_received"] = received;
  summary["imported"] = imported;
  summary["duplicates"] = duplicates;
  summary["invalid"] = invalid;
  summary["worked_calls"] = static_cast<long long>(worked_calls_shared()->size());
  return summary;
}

std::string Database::export_adi() const {
  std::vector<std::string> texts;
  {
    Connection c(path_, kBusyTimeoutMs);
    Transaction t(c, Transaction::Kind::Read);
    Statement logbook(c, "SELECT adif FROM adif_records ORDER BY qso_date, time_on, id");
    while (logbook.step()) texts.emplace_back(logbook.text_view(0));
    Statement legacy(c, "SELECT adif FROM qsos ORDER BY created_at, id");
    while (legacy.step()) texts.emplace_back(legacy.text_view(0));
    t.commit();
  }
  std::vector<AdifRecord> kept;
  std::set<std::string> keys;
  for (const auto& text : texts) {
    std::vector<AdifRecord> records;
    try {
      records = parse_adi(text);
    } catch (const InvalidValue&) {
      continue;
    }
    for (auto& record : records) {
      if (keys.insert(adif_key(record)).second) kept.push_back(std::move(record));
    }
  }
  return quillmere::export_adi(kept);
}

}  // namespace quillmere
