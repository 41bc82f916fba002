// The band history at the size of 30 days of a busy band: 4 million spots in one station
// database file, each figure beside the sqlite3 program doing the same work on the same file
// in the same run.
//
//   - storing a cycle of 50 decodes: the decoder thread's share (SpotRecorder::cycle_stored:
//     copy and queue; goal < 2 ms) and the recorder thread's write of the cycle (one
//     transaction), beside sqlite3 running the same 50 inserts in one transaction;
//   - GET /api/v1/activity?hours=24 (goal < 50 ms), beside sqlite3 computing the same figures
//     with GROUP BY;
//   - GET /api/v1/spots?call=JA (goal < 20 ms), beside sqlite3 running the same count and page;
//   - one pruning step of 500 spots (the writer lock's hold; goal < 50 ms);
//   - the file's size.
//
//   bench_band_history [SPOTS] [--keep FILE [--reuse]]    default 4000000; --keep leaves the
//   file there (bench_decodes_worked reads it through QUILLMERE_BENCH_SPOTS), --reuse measures
//   the kept file of an earlier run instead of filling it again.
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "decoder/decoder_service.hpp"
#include "history/history_routes.hpp"
#include "history/spot_recorder.hpp"
#include "history/spot_store.hpp"
#include "http/router.hpp"
#include "models.hpp"

namespace fs = std::filesystem;
using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int DECODES_PER_CYCLE = 23;  // 4 million over 30 days of 15-second cycles

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// CPU time of the calling thread, ms.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Calls of a busy band: 3000 stations, JA about 6% of them.
std::string call_of(int i) {
  static const char* prefixes[] = {"K", "W", "N", "DL", "G", "F", "EA", "I", "VE", "JA", "PY", "VK", "UA", "SP",
                                   "OH", "LU", "ZS", "K", "W", "DL", "JA", "ON", "PA", "OK", "HA", "YO", "LZ", "9A",
                                   "S5", "OE", "HB9", "JH"};
  const int station = i % 3000;
  return std::string(prefixes[station % 32]) + std::to_string(station % 9 + 1) + static_cast<char>('A' + station / 32 % 26) +
         static_cast<char>('A' + station / 832 % 26) + static_cast<char>('A' + station % 7);
}

std::string grid_of(int i) {
  const int station = i % 3000;
  char grid[5] = {static_cast<char>('A' + station % 18), static_cast<char>('A' + station / 18 % 18),
                  static_cast<char>('0' + station % 10), static_cast<char>('0' + station / 10 % 10), 0};
  return grid;
}

// The band a single receiver listens to at hour `h` of the day.
const char* band_at(long long cycle_at) {
  static const char* plan[24] = {"40m", "40m", "40m", "80m", "80m", "40m", "40m", "20m", "20m", "20m", "15m", "15m",
                                 "20m", "20m", "10m", "6m",  "6m",  "20m", "20m", "20m", "40m", "40m", "30m", "40m"};
  return plan[(cycle_at / 3600) % 24];
}

StoredSpot make_bench_spot(long long cycle_at, int k, unsigned& seed) {
  seed = seed * 1103515245u + 12345u;
  const int station = static_cast<int>((seed >> 8) % 3000);
  StoredSpot s;
  s.cycle_at = cycle_at;
  s.decoded_at = static_cast<double>(cycle_at) + 14.3;
  s.band = band_at(cycle_at);
  s.dial_frequency_hz = 14074000;
  s.audio_hz = 200 + k * 120;
  s.db = static_cast<long long>((seed >> 4) % 45) - 24;
  s.dt = 0.1 * static_cast<double>((seed >> 12) % 9);
  s.call = call_of(station);
  s.is_cq = k % 3 == 0;
  if (s.is_cq) {
    s.grid = grid_of(station);
    s.distance_miles = static_cast<long long>((seed >> 3) % 12000);
    s.message = "CQ " + *s.call + " " + *s.grid;
  } else {
    s.message = "N0CALL " + *s.call + " -12";
  }
  s.dxcc = 291;
  s.entity = "United States";
  s.continent = "NA";
  return s;
}

// Runs `script` through the sqlite3 program on `file`; the wall time in ms.
double sqlite3_run_ms(const fs::path& file, const fs::path& script) {
  const std::string command = "sqlite3 '" + file.string() + "' < '" + script.string() + "' > /dev/null";
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  const double ms = ms_since(start);
  if (rc != 0) std::fprintf(stderr, "sqlite3 failed: %s\n", command.c_str());
  return ms;
}

// The sqlite3 program's time for `sql`, per run: `runs` repetitions in one session, less the
// same session running `SELECT 1;` as often (start-up and the file's opening).
double sqlite3_ms(const fs::path& file, const fs::path& dir, const std::string& sql, int runs) {
  const fs::path work = dir / "peer.sql", base = dir / "base.sql";
  {
    std::ofstream w(work), b(base);
    for (int i = 0; i < runs; ++i) {
      w << sql << "\n";
      b << "SELECT 1;\n";
    }
  }
  std::vector<double> diffs;
  for (int i = 0; i < 3; ++i) diffs.push_back((sqlite3_run_ms(file, work) - sqlite3_run_ms(file, base)) / runs);
  return median(diffs);
}

std::string insert_sql(const StoredSpot& s) {
  const long long hour = s.cycle_at / 3600 * 3600;
  const std::string grid = s.grid ? "INSERT OR IGNORE INTO spot_hour_grids VALUES (" + std::to_string(hour) + ", '" +
                                        *s.band + "', '" + *s.grid + "');"
                                  : "";
  char line[2048];
  std::snprintf(line, sizeof line,
                "INSERT INTO spots (decoded_at, cycle_at, band, dial_frequency_hz, audio_hz, db, dt, message, call, grid, "
                "distance_miles, is_cq, dxcc, entity, continent) VALUES (%.3f, %lld, '%s', %lld, %lld, %lld, %.1f, '%s', "
                "'%s', %s, %s, %d, 291, 'United States', 'NA');"
                "INSERT INTO spot_bands VALUES ('%s', '%s', %.3f, 1) ON CONFLICT (call, band) DO UPDATE SET "
                "last_heard_at = max(last_heard_at, excluded.last_heard_at), spots = spots + 1;"
                "INSERT INTO spot_hours VALUES (%lld, '%s', 1, %lld, %s) ON CONFLICT (hour_at, band) DO UPDATE SET "
                "decodes = decodes + 1, best_db = max(best_db, excluded.best_db), farthest_miles = CASE WHEN "
                "excluded.farthest_miles IS NULL THEN farthest_miles WHEN farthest_miles IS NULL THEN "
                "excluded.farthest_miles ELSE max(farthest_miles, excluded.farthest_miles) END;"
                "INSERT OR IGNORE INTO spot_hour_calls VALUES (%lld, '%s', '%s');%s",
                s.decoded_at, s.cycle_at, s.band->c_str(), *s.dial_frequency_hz, s.audio_hz, s.db, s.dt,
                s.message.c_str(), s.call->c_str(), s.grid ? ("'" + *s.grid + "'").c_str() : "NULL",
                s.distance_miles ? std::to_string(*s.distance_miles).c_str() : "NULL", s.is_cq ? 1 : 0, s.call->c_str(),
                s.band->c_str(), s.decoded_at, hour, s.band->c_str(), s.db,
                s.distance_miles ? std::to_string(*s.distance_miles).c_str() : "NULL", hour, s.band->c_str(),
                s.call->c_str(), grid.c_str());
  return line;
}

DecodeRecord record_of(const StoredSpot& s) {
  DecodeRecord r;
  r.cycle_utc = "2026-05-01T12:00:00+00:00";
  r.db = s.db;
  r.dt = s.dt;
  r.audio_hz = s.audio_hz;
  r.message = s.message;
  r.dial_frequency_hz = 14074000;
  r.station_call = s.call;
  r.grid = s.grid;
  r.is_cq = s.is_cq;
  r.decoded_at = s.decoded_at;
  r.decoded_at_utc = "2026-05-01T12:00:14.300000+00:00";
  return r;
}

http::Response get(const http::Router& router, const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) {
  return router.dispatch({.method = "GET", .path = path, .query = std::move(query)});
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long long total = 4000000;
  fs::path keep;
  bool reuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reuse") {
      reuse = true;
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      total = std::atoll(argv[i]);
    }
  }
  char pattern[] = "/tmp/quillmere-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const fs::path file = keep.empty() ? dir / "quillmere.db" : keep;
  reuse = reuse && !keep.empty() && fs::exists(file);
  if (!reuse) fs::remove(file);
  SpotStore store(file);
  store.initialize();

  // Thirty days up to now, newest cycle last.
  const long long now = static_cast<long long>(now_seconds()) / 15 * 15;
  const long long cycles = (total + DECODES_PER_CYCLE - 1) / DECODES_PER_CYCLE;
  const long long first = now - (cycles - 1) * 15;
  const auto fill_start = Clock::now();
  if (!reuse) {
    SpotWriter writer(file);
    unsigned seed = 7;
    std::vector<StoredSpot> chunk;
    long long made = 0;
    for (long long c = 0; c < cycles && made < total; ++c) {
      for (int k = 0; k < DECODES_PER_CYCLE && made < total; ++k, ++made) chunk.push_back(make_bench_spot(first + c * 15, k, seed));
      if (chunk.size() >= 20000) {
        writer.store(chunk);
        chunk.clear();
      }
    }
    writer.store(chunk);
  }
  std::system(("sqlite3 '" + file.string() + "' 'PRAGMA wal_checkpoint(TRUNCATE);' > /dev/null").c_str());
  const double fill_s = ms_since(fill_start) / 1000;
  const auto bytes = fs::file_size(file);
  std::printf("spots: %lld over %.1f days %s %.0f s; file %.0f MB (%.0f bytes a spot)\n", total,
              static_cast<double>(cycles * 15) / 86400, reuse ? "(kept file) read in" : "filled in", fill_s, static_cast<double>(bytes) / 1e6,
              static_cast<double>(bytes) / static_cast<double>(total));

  http::Router router("");
  register_history_routes(router, {.spots = store, .database_lane = nullptr});
  std::printf("%-44s %12s %12s   %s\n", "figure (ms)", "median", "p99 / max", "peer: sqlite3 program, same file");

  // Storing a cycle of 50 decodes.
  unsigned seed = 99;
  std::vector<StoredSpot> cycle;
  for (int k = 0; k < 50; ++k) cycle.push_back(make_bench_spot(now + 15, k % 23, seed));
  std::vector<DecodeRecord> records;
  for (const auto& s : cycle) records.push_back(record_of(s));
  {
    SpotRecorder recorder(file, "FN31", {}, true);
    std::vector<double> handed, cpu;
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      const double cpu_start = thread_cpu_ms();
      recorder.cycle_stored(records);
      cpu.push_back(thread_cpu_ms() - cpu_start);
      handed.push_back(ms_since(start));
      if (i % 4 == 3) recorder.flush(30);  // never more waiting than the lane takes
    }
    recorder.flush(60);
    std::printf("%-44s %12.4f %12.4f   (the decoder thread's wall time)\n", "store a cycle of 50: cycle_stored",
                median(handed), percentile(handed, 0.99));
    std::printf("%-44s %12.4f %12.4f   (the decoder thread's CPU time)\n", "store a cycle of 50: cycle_stored", median(cpu),
                percentile(cpu, 0.99));
  }
  {
    SpotWriter writer(file);
    std::vector<double> wrote;
    for (int i = 0; i < 100; ++i) {
      const auto start = Clock::now();
      writer.store(cycle);
      wrote.push_back(ms_since(start));
    }
    std::string sql = "BEGIN IMMEDIATE;";
    for (const auto& s : cycle) sql += insert_sql(s);
    sql += "COMMIT;";
    const double peer = sqlite3_ms(file, dir, sql, 20);
    std::printf("%-44s %12.3f %12.3f   %.3f\n", "store a cycle of 50: the recorder's write", median(wrote),
                percentile(wrote, 0.99), peer);
  }

  // GET /api/v1/activity?hours=24
  {
    const Json sample = Json::parse(get(router, "/api/v1/activity").body);
    long long decodes = 0;
    for (const auto& band : sample["bands"]) {
      for (const auto& hour : band["hours"]) decodes += hour["decodes"].get<long long>();
    }
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      get(router, "/api/v1/activity", {{"hours", "24"}});
      times.push_back(ms_since(start));
    }
    const long long from = (now / 3600 - 23) * 3600;
    const std::string f = std::to_string(from), n = std::to_string(now + 15);
    const std::string sql =
        "SELECT * FROM spot_hours WHERE hour_at >= " + f + " AND hour_at <= " + n +
        "; SELECT hour_at, band, count(*) FROM spot_hour_calls WHERE hour_at >= " + f + " AND hour_at <= " + n +
        " GROUP BY 1, 2; SELECT hour_at, band, count(*) FROM spot_hour_grids WHERE hour_at >= " + f + " AND hour_at <= " + n +
        " GROUP BY 1, 2; SELECT band, count(DISTINCT call) FROM spots WHERE cycle_at >= " + std::to_string(now - 900) +
        " AND cycle_at <= " + n + " AND band IS NOT NULL AND call IS NOT NULL GROUP BY 1;";
    const std::string direct = "SELECT band, cycle_at / 3600, count(*), count(DISTINCT call), count(DISTINCT grid), "
                               "max(db), max(distance_miles) FROM spots WHERE cycle_at >= " + f +
                               " AND band IS NOT NULL GROUP BY 1, 2;";
    std::printf("%-44s %12.2f %12.2f   %.2f   (%lld spots in the window)\n", "GET /api/v1/activity?hours=24", median(times),
                percentile(times, 0.99), sqlite3_ms(file, dir, sql, 5), decodes);
    std::printf("%-44s %12s %12s   %.2f\n", "  (the same figures by GROUP BY over the spots)", "", "",
                sqlite3_ms(file, dir, direct, 2));
  }

  // GET /api/v1/spots?call=JA
  {
    const Json sample = Json::parse(get(router, "/api/v1/spots", {{"call", "JA"}}).body);
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
      const auto start = Clock::now();
      get(router, "/api/v1/spots", {{"call", "JA"}});
      times.push_back(ms_since(start));
    }
    const std::string sql =
        "SELECT count(*) FROM spots WHERE call >= 'JA' AND call < 'JB'; SELECT * FROM spots INDEXED BY spots_by_time "
        "WHERE call >= 'JA' AND call < 'JB' ORDER BY cycle_at DESC, id DESC LIMIT 100;";
    std::printf("%-44s %12.2f %12.2f   %.2f   (%s matching)\n", "GET /api/v1/spots?call=JA", median(times),
                percentile(times, 0.99), sqlite3_ms(file, dir, sql, 10), sample["total"].dump().c_str());
    std::vector<double> rare;
    for (int i = 0; i < 50; ++i) {
      const auto start = Clock::now();
      get(router, "/api/v1/spots", {{"call", "JA1AAA"}});
      rare.push_back(ms_since(start));
    }
    std::printf("%-44s %12.2f %12.2f\n", "GET /api/v1/spots?call=JA1AAA (one call)", median(rare), percentile(rare, 0.99));
  }

  // One pruning step of 500 (the oldest day's spots).
  {
    std::vector<double> steps;
    const double cutoff = static_cast<double>(first + 86400);
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      store.prune_step(cutoff, SPOT_PRUNE_BATCH);
      steps.push_back(ms_since(start));
    }
    const std::string sql = "DELETE FROM spots WHERE id IN (SELECT id FROM spots WHERE cycle_at < " +
                            std::to_string(first + 86400) + " ORDER BY cycle_at LIMIT " + std::to_string(SPOT_PRUNE_BATCH) + ");";
    std::printf("%-44s %12.2f %12.2f   %.2f\n", "prune step of 200 spots (writer lock held)", median(steps),
                *std::max_element(steps.begin(), steps.end()), sqlite3_ms(file, dir, sql, 5));
  }
  std::error_code ec;
  if (keep.empty()) fs::remove_all(dir, ec);
  return 0;
}
