// GET /api/v1/decodes with a big logbook against an empty one, in the same run.
//
// The roster marks stations as worked from the logbook's worked_calls on every request;
// that answer is cached against SQLite's data_version, so a request should cost about the
// same with 100,000 QSOs and 10,000 legacy rows as with an empty logbook (goal: at most
// 1.5x). Also printed: worked_calls itself (cached set copy, shared snapshot, and an
// uncached read for comparison) and GET /api/v1/log/worked, whose answer lists every call
// and so grows with the logbook by nature.
//
//   bench_decodes_worked [REQUESTS]     default 300
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "decoder/decoder_routes.hpp"
#include "decoder/decoder_service.hpp"
#include "http/router.hpp"
#include "logbook/database.hpp"
#include "logbook/logbook_routes.hpp"
#include "service/components.hpp"

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

constexpr int kQsos = 100000;
constexpr int kLegacyRows = 10000;

std::string callsign(int i) {
  static const char* prefixes[] = {"W", "K", "N", "DL", "JA", "VE", "G", "F", "EA", "I"};
  return std::string(prefixes[i % 10]) + std::to_string(i % 9 + 1) + static_cast<char>('A' + (i / 10) % 26) +
         static_cast<char>('A' + (i / 260) % 26) + static_cast<char>('A' + (i / 6760) % 26);
}

std::string qso(int i, int salt) {
  std::string call = callsign(i);
  char date[16], time[16];
  std::snprintf(date, sizeof date, "2024%02d%02d", 1 + i % 12, 1 + i % 28);
  std::snprintf(time, sizeof time, "%02d%02d%02d", i % 24, (i / 24) % 60, salt % 60);
  auto field = [](const char* name, const std::string& value) {
    return "<" + std::string(name) + ":" + std::to_string(value.size()) + ">" + value;
  };
  return field("CALL", call) + field("QSO_DATE", date) + field("TIME_ON", time) + field("BAND", "20m") +
         field("MODE", "FT8") + field("RST_SENT", "-10") + field("GRIDSQUARE", "FN31") + "<EOR>\n";
}

void fill(const Database& db) {
  std::string text;
  for (int i = 0; i < kQsos; ++i) text += qso(i, 7);
  db.import_adi(text);
  sqlite3* handle = nullptr;
  sqlite3_open(db.path().c_str(), &handle);
  sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "INSERT INTO qsos (station_profile_id, adif) VALUES ('ic705-demo', ?1)", -1, &stmt,
                     nullptr);
  for (int i = 0; i < kLegacyRows; ++i) {
    std::string adif = qso(i * 7 + 3, 11);
    sqlite3_bind_text(stmt, 1, adif.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(handle);
}

struct Station {
  explicit Station(const fs::path& dir) : router("") {
    fs::create_directories(dir);
    components.settings.data_dir = dir;
    components.settings.decoder_enabled = true;
    components.database = std::make_shared<Database>(dir / "quillmere.db");
    components.database->initialize();
    components.decoder_service = std::make_shared<Ft8DecoderService>(dir);
    register_decoder_routes(router, components);
    register_logbook_routes(router, components);
  }
  http::Response get(const std::string& path) const {
    return router.dispatch(http::Request{.method = "GET", .path = path});
  }
  Components components;
  http::Router router;
};

// Mean microseconds per call over `n` calls, after a few warm-up calls.
double time_us(int n, const std::function<void()>& work) {
  for (int i = 0; i < 3; ++i) work();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) work();
  std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int requests = argc > 1 ? std::atoi(argv[1]) : 300;
  char pattern[] = "/tmp/quillmere-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;

  Station empty(root / "empty");
  Station full(root / "full");
  auto fill_start = std::chrono::steady_clock::now();
  fill(*full.components.database);
  std::chrono::duration<double> fill_seconds = std::chrono::steady_clock::now() - fill_start;
  const size_t calls = full.components.database->worked_calls_shared()->size();
  std::printf("logbook: %d QSOs imported + %d legacy rows (%zu distinct calls) in %.1f s\n", kQsos, kLegacyRows, calls,
              fill_seconds.count());
  if (full.get("/api/v1/decodes").status != 200 || empty.get("/api/v1/decodes").status != 200) {
    std::fprintf(stderr, "GET /api/v1/decodes failed\n");
    return 1;
  }

  struct Row {
    const char* what;
    std::function<void(const Station&)> work;
    int n;
  };
  const Row rows[] = {
      {"GET /api/v1/decodes (dispatch)", [](const Station& s) { s.get("/api/v1/decodes"); }, requests},
      {"worked_calls_shared() (snapshot)", [](const Station& s) { s.components.database->worked_calls_shared(); },
       requests},
      {"worked_calls() (set copy)", [](const Station& s) { s.components.database->worked_calls(); }, requests},
      {"worked_calls() uncached (new Database)",
       [](const Station& s) { Database(s.components.database->path()).worked_calls_shared(); }, 5},
      {"GET /api/v1/log/worked (lists all)", [](const Station& s) { s.get("/api/v1/log/worked"); }, 20},
  };
  std::printf("%-40s %14s %14s %8s\n", "per request", "empty (us)", "full (us)", "ratio");
  for (const auto& row : rows) {
    double e = time_us(row.n, [&] { row.work(empty); });
    double f = time_us(row.n, [&] { row.work(full); });
    std::printf("%-40s %14.1f %14.1f %7.2fx\n", row.what, e, f, f / e);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
