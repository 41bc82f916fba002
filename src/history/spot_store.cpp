#include "history/spot_store.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include "band_plan.hpp"
#include "decoder/decoder_service.hpp"
#include "decoder/messages.hpp"
#include "dxcc/dxcc_table.hpp"
#include "json_text.hpp"
#include "logbook/sqlite.hpp"
#include "models.hpp"

namespace quillmere {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// A call prefix matching more spots than this is paged by walking the time index (newest
// first, skipping other calls); fewer are read through the call index and sorted.
constexpr long long CALL_INDEX_MOST = 5000;

constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS spots ("
    " id INTEGER PRIMARY KEY,"
    " decoded_at REAL NOT NULL,"
    " cycle_at INTEGER NOT NULL,"
    " band TEXT,"
    " dial_frequency_hz INTEGER,"
    " audio_hz INTEGER NOT NULL,"
    " db INTEGER NOT NULL,"
    " dt REAL NOT NULL,"
    " message TEXT NOT NULL,"
    " call TEXT,"
    " grid TEXT,"
    " distance_miles INTEGER,"
    " is_cq INTEGER NOT NULL,"
    " dxcc INTEGER,"
    " entity TEXT,"
    " continent TEXT)",
    "CREATE INDEX IF NOT EXISTS spots_by_time ON spots (cycle_at)",
    "CREATE INDEX IF NOT EXISTS spots_by_call ON spots (call, cycle_at)",
    "CREATE INDEX IF NOT EXISTS spots_by_band ON spots (band, cycle_at)",
    // Per call and band ('' when unknown): when last heard, and how many spots.
    "CREATE TABLE IF NOT EXISTS spot_bands ("
    " call TEXT NOT NULL,"
    " band TEXT NOT NULL,"
    " last_heard_at REAL NOT NULL,"
    " spots INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (call, band)) WITHOUT ROWID",
    // The activity figures, kept per UTC hour and band as the spots are written.
    "CREATE TABLE IF NOT EXISTS spot_hours ("
    " hour_at INTEGER NOT NULL,"
    " band TEXT NOT NULL,"
    " decodes INTEGER NOT NULL,"
    " best_db INTEGER NOT NULL,"
    " farthest_miles INTEGER,"
    " PRIMARY KEY (hour_at, band)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS spot_hour_calls ("
    " hour_at INTEGER NOT NULL, band TEXT NOT NULL, call TEXT NOT NULL,"
    " PRIMARY KEY (hour_at, band, call)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS spot_hour_grids ("
    " hour_at INTEGER NOT NULL, band TEXT NOT NULL, grid TEXT NOT NULL,"
    " PRIMARY KEY (hour_at, band, grid)) WITHOUT ROWID",
};

long long hour_of(long long at) { return at - ((at % 3600) + 3600) % 3600; }

constexpr const char* SPOT_COLUMNS =
    "decoded_at, cycle_at, band, dial_frequency_hz, audio_hz, db, dt, message, call, grid, distance_miles, is_cq, "
    "dxcc, entity, continent";

bool is_null(sqlite3_stmt* s, int i) { return sqlite3_column_type(s, i) == SQLITE_NULL; }

std::optional<std::string> text_at(sqlite3_stmt* s, int i) {
  if (is_null(s, i)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)), sqlite3_column_bytes(s, i));
}

std::optional<long long> integer_at(sqlite3_stmt* s, int i) {
  if (is_null(s, i)) return std::nullopt;
  return sqlite3_column_int64(s, i);
}

// A spot from a row of SPOT_COLUMNS.
StoredSpot read_spot(sqlite3_stmt* s) {
  StoredSpot spot;
  spot.decoded_at = sqlite3_column_double(s, 0);
  spot.cycle_at = sqlite3_column_int64(s, 1);
  spot.band = text_at(s, 2);
  spot.dial_frequency_hz = integer_at(s, 3);
  spot.audio_hz = sqlite3_column_int64(s, 4);
  spot.db = sqlite3_column_int64(s, 5);
  spot.dt = sqlite3_column_double(s, 6);
  spot.message = text_at(s, 7).value_or("");
  spot.call = text_at(s, 8);
  spot.grid = text_at(s, 9);
  spot.distance_miles = integer_at(s, 10);
  spot.is_cq = sqlite3_column_int64(s, 11) != 0;
  if (auto dxcc = integer_at(s, 12)) spot.dxcc = static_cast<int>(*dxcc);
  spot.entity = text_at(s, 13);
  spot.continent = text_at(s, 14);
  return spot;
}

// Reads digits [pos, pos + n) of `text` as a number; false when any is not a digit.
bool digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
long long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : DAYS[m - 1];
}

// Epoch seconds: 1 to 12 digits, then optionally "." and 1 to 9 digits.
std::optional<double> parse_epoch(std::string_view text) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto all_digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || whole.size() > 12 || !all_digits(whole)) return std::nullopt;
  if (dot != std::string_view::npos && (fraction.empty() || fraction.size() > 9 || !all_digits(fraction))) {
    return std::nullopt;
  }
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::optional<double> parse_iso(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return std::nullopt;
  size_t pos = 10;
  double fraction = 0.0;
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
    if (!digits(text, pos + 1, 2, h) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, mi)) {
      return std::nullopt;
    }
    pos += 6;
    if (pos < text.size() && text[pos] == ':') {
      if (!digits(text, pos + 1, 2, s)) return std::nullopt;
      pos += 3;
      if (pos < text.size() && text[pos] == '.') {
        size_t end = pos + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == pos + 1 || end - pos > 10) return std::nullopt;
        fraction = std::stod(std::string(text.substr(pos, end - pos)));
        pos = end;
      }
    }
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  }
  const std::string_view zone = text.substr(pos);
  if (!(zone.empty() || zone == "Z" || zone == "z" || zone == "+00:00" || zone == "-00:00" || zone == "+0000" ||
        zone == "-0000")) {
    return std::nullopt;
  }
  return static_cast<double>(days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) + fraction;
}

// The first text after every text that begins with `prefix` (its last character raised by
// one); the prefix is upper-case ASCII, as the routes take it.
std::string prefix_end(std::string prefix) {
  prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

// The WHERE clause of a query and its values, bound in order.
struct Filter {
  std::string where;
  std::vector<std::string> texts;       // ?1.. in order
  std::vector<long long> integers;      // after the texts
};

Filter spot_filter(const SpotQuery& q) {
  Filter f;
  std::vector<std::string> terms;
  auto text_term = [&](const std::string& term, std::string value) {
    f.texts.push_back(std::move(value));
    terms.push_back(term + "?" + std::to_string(f.texts.size()));
  };
  if (!q.call_prefix.empty()) {
    text_term("call >= ", q.call_prefix);
    text_term("call < ", prefix_end(q.call_prefix));
  }
  if (!q.band.empty()) text_term("band = ", q.band);
  const size_t first_integer = f.texts.size() + 1;
  if (q.since) {
    f.integers.push_back(static_cast<long long>(std::ceil(*q.since)));
    terms.push_back("cycle_at >= ?" + std::to_string(first_integer + f.integers.size() - 1));
  }
  if (q.until) {
    f.integers.push_back(static_cast<long long>(std::floor(*q.until)));
    terms.push_back("cycle_at <= ?" + std::to_string(first_integer + f.integers.size() - 1));
  }
  for (size_t i = 0; i < terms.size(); ++i) f.where += (i ? " AND " : " WHERE ") + terms[i];
  return f;
}

void bind_filter(Statement& s, const Filter& f) {
  int index = 1;
  for (const auto& text : f.texts) s.bind(index++, text);
  for (long long value : f.integers) s.bind_integer(index++, value);
}

int band_rank(const std::string& band) {
  for (size_t i = 0; i < AMATEUR_BAND_PLAN.size(); ++i) {
    if (band == AMATEUR_BAND_PLAN[i].name) return static_cast<int>(i);
  }
  return static_cast<int>(AMATEUR_BAND_PLAN.size());
}

}  // namespace

Json to_json(const StoredSpot& spot) {
  Json j = Json::object();
  j["decoded_at_utc"] = utc_iso(spot.decoded_at);
  j["cycle_utc"] = utc_iso(static_cast<double>(spot.cycle_at));
  j["band"] = or_null(spot.band);
  j["dial_frequency_hz"] = or_null(spot.dial_frequency_hz);
  j["audio_hz"] = spot.audio_hz;
  j["db"] = spot.db;
  j["dt"] = spot.dt;
  j["message"] = spot.message;
  j["call"] = or_null(spot.call);
  j["grid"] = or_null(spot.grid);
  j["distance_miles"] = or_null(spot.distance_miles);
  j["is_cq"] = spot.is_cq;
  j["dxcc"] = or_null(spot.dxcc);
  j["entity"] = or_null(spot.entity);
  j["continent"] = or_null(spot.continent);
  return j;
}

Json to_json(const Activity& activity) {
  Json bands = Json::array();
  for (const auto& band : activity.bands) {
    Json hours = Json::array();
    for (const auto& hour : band.hours) {
      Json h = Json::object();
      h["hour_utc"] = utc_iso(static_cast<double>(hour.hour_at));
      h["decodes"] = hour.decodes;
      h["stations"] = hour.stations;
      h["locators"] = hour.locators;
      h["best_db"] = or_null(hour.best_db);
      h["farthest_miles"] = or_null(hour.farthest_miles);
      hours.push_back(std::move(h));
    }
    Json b = Json::object();
    b["band"] = band.band;
    b["open_now"] = band.open_now;
    b["hours"] = std::move(hours);
    bands.push_back(std::move(b));
  }
  Json out = Json::object();
  out["hours"] = activity.hours;
  out["band"] = or_null(activity.band);
  out["from_utc"] = utc_iso(static_cast<double>(activity.from_at));
  out["bands"] = std::move(bands);
  mark_transmit_locked(out);
  return out;
}

StoredSpot make_spot(const DecodeRecord& record, std::string_view station_grid, const DxccTable* table) {
  StoredSpot spot;
  spot.decoded_at = record.decoded_at;
  spot.cycle_at = static_cast<long long>(std::floor(parse_utc_time(record.cycle_utc).value_or(record.decoded_at)));
  spot.band = band_of_frequency(record.dial_frequency_hz);
  spot.dial_frequency_hz = record.dial_frequency_hz;
  spot.audio_hz = record.audio_hz;
  spot.db = record.db;
  spot.dt = record.dt;
  spot.message = record.message;
  if (record.station_call && !record.station_call->empty()) spot.call = record.station_call;
  if (record.grid && !record.grid->empty()) spot.grid = record.grid;
  if (spot.grid) spot.distance_miles = distance_miles(station_grid, *spot.grid);
  spot.is_cq = record.is_cq;
  if (table && spot.call) {
    if (const auto match = lookup_dxcc(*table, *spot.call); match && match->entity) {
      spot.dxcc = match->entity->dxcc;
      spot.entity = match->entity->name;
      spot.continent = match->continent;
    }
  }
  return spot;
}

std::optional<double> parse_utc_time(std::string_view text) {
  if (text.size() >= 10 && text[4] == '-') return parse_iso(text);
  return parse_epoch(text);
}

SpotStore::SpotStore(std::filesystem::path path) : path_(std::move(path)) {}

void SpotStore::initialize() const {
  Connection c(path_, BUSY_TIMEOUT_MS);
  c.exec("PRAGMA journal_mode=WAL");
  Transaction t(c, Transaction::Kind::Write);
  for (const char* sql : SCHEMA) c.exec(sql);
  t.commit();
}

SpotPage SpotStore::find(const SpotQuery& query) const {
  Connection c(path_, BUSY_TIMEOUT_MS);
  Transaction t(c, Transaction::Kind::Read);
  const Filter filter = spot_filter(query);
  SpotPage page;
  {
    // A call prefix, with or without a band, is counted from the per-call counts.
    const bool by_call = !query.call_prefix.empty() && !query.since && !query.until;
    Statement count(c, by_call ? "SELECT coalesce(sum(spots), 0) FROM spot_bands" + filter.where
                               : "SELECT count(*) FROM spots" + filter.where);
    bind_filter(count, filter);
    count.step();
    page.total = count.integer_at(0);
  }
  if (page.total <= query.offset) return page;
  // A common prefix is found soonest by walking back in time; a rare one through its index.
  const bool walk_time = !query.call_prefix.empty() && page.total > CALL_INDEX_MOST && query.band.empty();
  const int limit_index = static_cast<int>(filter.texts.size() + filter.integers.size()) + 1;
  Statement rows(c, std::string("SELECT ") + SPOT_COLUMNS + " FROM spots" + (walk_time ? " INDEXED BY spots_by_time" : "") +
                        filter.where + " ORDER BY cycle_at DESC, id DESC LIMIT ?" + std::to_string(limit_index) +
                        " OFFSET ?" + std::to_string(limit_index + 1));
  bind_filter(rows, filter);
  rows.bind_integer(limit_index, query.limit);
  rows.bind_integer(limit_index + 1, query.offset);
  while (rows.step()) page.spots.push_back(read_spot(rows.handle()));
  t.commit();
  return page;
}

namespace {

// Runs `sql` over the window [?1, ?2] (and band ?3 when given), then `group`, calling `row`
// for each row.
void each_row(Connection& c, const std::string& sql, const char* group, long long from, long long to,
              const std::optional<std::string>& band, const std::function<void(Statement&)>& row) {
  Statement s(c, sql + (band ? " AND band = ?3 " : " ") + group);
  s.bind_integer(1, from);
  s.bind_integer(2, to);
  if (band) s.bind(3, *band);
  while (s.step()) row(s);
}

}  // namespace

Activity SpotStore::activity(long long hours, const std::optional<std::string>& band, double now) const {
  Activity out;
  out.hours = hours;
  out.band = band;
  const long long now_at = static_cast<long long>(std::floor(now));
  out.from_at = hour_of(now_at) - (hours - 1) * 3600;

  Connection c(path_, BUSY_TIMEOUT_MS);
  Transaction t(c, Transaction::Kind::Read);
  std::map<std::string, BandActivity> bands;
  auto hour_entry = [&](const std::string& name, long long hour_at) -> ActivityHour& {
    BandActivity& entry = bands[name];
    if (entry.hours.empty()) {
      entry.band = name;
      for (long long i = 0; i < hours; ++i) entry.hours.push_back({.hour_at = out.from_at + i * 3600});
    }
    return entry.hours[static_cast<size_t>((hour_at - out.from_at) / 3600)];
  };
  each_row(c, "SELECT hour_at, band, decodes, best_db, farthest_miles FROM spot_hours WHERE hour_at >= ?1 AND hour_at <= ?2", "",
           out.from_at, now_at, band, [&](Statement& s) {
             ActivityHour& h = hour_entry(std::string(s.text_view(1)), s.integer_at(0));
             h.decodes = s.integer_at(2);
             h.best_db = s.integer_at(3);
             h.farthest_miles = integer_at(s.handle(), 4);
           });
  each_row(c, "SELECT hour_at, band, count(*) FROM spot_hour_calls WHERE hour_at >= ?1 AND hour_at <= ?2", "GROUP BY 1, 2", out.from_at,
           now_at, band, [&](Statement& s) { hour_entry(std::string(s.text_view(1)), s.integer_at(0)).stations = s.integer_at(2); });
  each_row(c, "SELECT hour_at, band, count(*) FROM spot_hour_grids WHERE hour_at >= ?1 AND hour_at <= ?2", "GROUP BY 1, 2", out.from_at,
           now_at, band, [&](Statement& s) { hour_entry(std::string(s.text_view(1)), s.integer_at(0)).locators = s.integer_at(2); });
  each_row(c,
           "SELECT band, count(DISTINCT call) FROM spots WHERE cycle_at >= ?1 AND cycle_at <= ?2 AND band IS NOT NULL "
           "AND call IS NOT NULL",
           "GROUP BY 1", now_at - OPEN_NOW_SECONDS, now_at, band, [&](Statement& s) {
             const auto found = bands.find(std::string(s.text_view(0)));
             if (found != bands.end()) found->second.open_now = s.integer_at(1);
           });
  t.commit();
  for (auto& [name, entry] : bands) out.bands.push_back(std::move(entry));
  std::stable_sort(out.bands.begin(), out.bands.end(),
                   [](const BandActivity& a, const BandActivity& b) { return band_rank(a.band) < band_rank(b.band); });
  return out;
}

std::vector<std::vector<BandHeard>> SpotStore::other_bands(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& calls, int limit) const {
  std::vector<std::vector<BandHeard>> out;
  out.reserve(calls.size());
  if (calls.empty()) return out;
  Connection c(path_, BUSY_TIMEOUT_MS);
  Transaction t(c, Transaction::Kind::Read);
  Statement s(c, "SELECT band, last_heard_at FROM spot_bands WHERE call = ?1 AND band != '' ORDER BY last_heard_at DESC LIMIT ?2");
  for (const auto& [call, current] : calls) {
    std::vector<BandHeard> heard;
    s.reset();
    s.bind(1, call);
    s.bind_integer(2, limit + 1);
    while (s.step()) {
      BandHeard entry{std::string(s.text_view(0)), sqlite3_column_double(s.handle(), 1)};
      if (current && entry.band == *current) continue;
      if (static_cast<int>(heard.size()) < limit) heard.push_back(std::move(entry));
    }
    out.push_back(std::move(heard));
  }
  t.commit();
  return out;
}

SpotStore::PruneStep SpotStore::prune_step(double cutoff, int batch) const {
  PruneStep step;
  Connection c(path_, BUSY_TIMEOUT_MS);
  Transaction t(c, Transaction::Kind::Write);
  const long long cutoff_at = static_cast<long long>(std::ceil(cutoff));
  const std::string oldest = "SELECT id FROM spots WHERE cycle_at < ?1 ORDER BY cycle_at LIMIT ?2";
  {
    // The per-call counts lose what goes.
    Statement counts(c, "SELECT call, coalesce(band, ''), count(*) FROM spots WHERE id IN (" + oldest +
                            ") AND call IS NOT NULL GROUP BY 1, 2");
    Statement lower(c, "UPDATE spot_bands SET spots = spots - ?3 WHERE call = ?1 AND band = ?2");
    counts.bind_integer(1, cutoff_at);
    counts.bind_integer(2, batch);
    while (counts.step()) {
      lower.reset();
      lower.bind(1, counts.text_view(0));
      lower.bind(2, counts.text_view(1));
      lower.bind_integer(3, counts.integer_at(2));
      lower.step();
    }
    Statement remove(c, "DELETE FROM spots WHERE id IN (" + oldest + ")");
    remove.bind_integer(1, cutoff_at);
    remove.bind_integer(2, batch);
    remove.step();
    step.removed = c.changes();
  }
  bool hour_removed = false;
  if (step.removed < batch) {
    // Then the figures of one whole hour before the cutoff at a time.
    Statement first(c, "SELECT min(hour_at) FROM spot_hours");
    first.step();
    const auto hour = integer_at(first.handle(), 0);
    if (hour && *hour + 3600 <= cutoff_at) {
      for (const char* table : {"spot_hours", "spot_hour_calls", "spot_hour_grids"}) {
        Statement remove(c, std::string("DELETE FROM ") + table + " WHERE hour_at = ?1");
        remove.bind_integer(1, *hour);
        remove.step();
      }
      hour_removed = true;
    }
  }
  step.done = step.removed < batch && !hour_removed;
  if (step.done) {
    Statement bands(c, "DELETE FROM spot_bands WHERE last_heard_at < ?1");
    bands.bind_integer(1, cutoff_at);
    bands.step();
  }
  t.commit();
  return step;
}

SpotWriter::SpotWriter(std::filesystem::path path) : path_(std::move(path)) {}

SpotWriter::~SpotWriter() = default;

void SpotWriter::store(const std::vector<StoredSpot>& spots) {
  if (spots.empty()) return;
  if (!connection_) connection_ = std::make_unique<Connection>(path_, BUSY_TIMEOUT_MS);
  try {
    Connection& c = *connection_;
    Transaction t(c, Transaction::Kind::Write);
    Statement insert(c, std::string("INSERT INTO spots (") + SPOT_COLUMNS +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    Statement heard(c,
                    "INSERT INTO spot_bands (call, band, last_heard_at, spots) VALUES (?1, ?2, ?3, 1) "
                    "ON CONFLICT (call, band) DO UPDATE SET last_heard_at = max(last_heard_at, excluded.last_heard_at), "
                    "spots = spots + 1");
    Statement hour(c,
                   "INSERT INTO spot_hours (hour_at, band, decodes, best_db, farthest_miles) VALUES (?1, ?2, 1, ?3, ?4) "
                   "ON CONFLICT (hour_at, band) DO UPDATE SET decodes = decodes + 1, best_db = max(best_db, excluded.best_db), "
                   "farthest_miles = CASE WHEN excluded.farthest_miles IS NULL THEN farthest_miles "
                   "WHEN farthest_miles IS NULL THEN excluded.farthest_miles "
                   "ELSE max(farthest_miles, excluded.farthest_miles) END");
    Statement hour_call(c, "INSERT OR IGNORE INTO spot_hour_calls (hour_at, band, call) VALUES (?1, ?2, ?3)");
    Statement hour_grid(c, "INSERT OR IGNORE INTO spot_hour_grids (hour_at, band, grid) VALUES (?1, ?2, ?3)");
    for (const StoredSpot& spot : spots) {
      insert.reset();
      insert.bind_real(1, spot.decoded_at);
      insert.bind_integer(2, spot.cycle_at);
      if (spot.band) insert.bind_view(3, *spot.band);
      if (spot.dial_frequency_hz) insert.bind_integer(4, *spot.dial_frequency_hz);
      insert.bind_integer(5, spot.audio_hz);
      insert.bind_integer(6, spot.db);
      insert.bind_real(7, spot.dt);
      insert.bind_view(8, spot.message);
      if (spot.call) insert.bind_view(9, *spot.call);
      if (spot.grid) insert.bind_view(10, *spot.grid);
      if (spot.distance_miles) insert.bind_integer(11, *spot.distance_miles);
      insert.bind_integer(12, spot.is_cq ? 1 : 0);
      if (spot.dxcc) insert.bind_integer(13, *spot.dxcc);
      if (spot.entity) insert.bind_view(14, *spot.entity);
      if (spot.continent) insert.bind_view(15, *spot.continent);
      insert.step();
      if (spot.call) {
        heard.reset();
        heard.bind_view(1, *spot.call);
        heard.bind_view(2, spot.band ? std::string_view(*spot.band) : std::string_view(""));
        heard.bind_real(3, spot.decoded_at);
        heard.step();
      }
      if (!spot.band) continue;
      const long long hour_at = hour_of(spot.cycle_at);
      hour.reset();
      hour.bind_integer(1, hour_at);
      hour.bind_view(2, *spot.band);
      hour.bind_integer(3, spot.db);
      if (spot.distance_miles) hour.bind_integer(4, *spot.distance_miles);
      hour.step();
      for (auto [statement, value] : {std::pair{&hour_call, &spot.call}, std::pair{&hour_grid, &spot.grid}}) {
        if (!*value) continue;
        statement->reset();
        statement->bind_integer(1, hour_at);
        statement->bind_view(2, *spot.band);
        statement->bind_view(3, **value);
        statement->step();
      }
    }
    t.commit();
  } catch (...) {
    connection_.reset();
    throw;
  }
}

}  // namespace quillmere
