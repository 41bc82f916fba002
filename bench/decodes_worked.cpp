// GET /api/v1/decodes with a big logbook against an empty one, in the same run.
//
// The roster marks stations as worked (on any band and on the decode's band), new grids,
// watched stations and new DXCC entities (overall and on the band) from the logbook on every
// request, and every record and roster entry carries its entity from the country file; the
// logbook's answers are cached against SQLite's data_version, so a request should cost about
// the same with 100,000 QSOs and 10,000 legacy rows as with an empty logbook (goal: at most
// 1.5x). Both decoders hold the same 200 records of 60 stations (fake sox and jt9, dial
// frequency on 20 m), both stations the same watch list of 200 entries and Debian's country
// file; every third QSO carries an ADIF DXCC field. The decodes are also timed once more with
// no country file, for what the entities cost. Also printed: worked_calls itself (cached set copy,
// shared snapshot, and an uncached read for comparison), GET /api/v1/log/worked, whose
// answer lists every call and so grows with the logbook by nature, and GET /api/v1/log/qsos
// with a call prefix (goal: at most 5x of the empty logbook) and without filters.
//
// With QUILLMERE_BENCH_SPOTS naming a band history file (bench_band_history --keep FILE, 4
// million spots), the big station's roster reads each station's other bands from it, the
// roster's stations heard there on three bands; the empty station's history is empty.
//
//   bench_decodes_worked [REQUESTS] [COUNTRY_FILE]   default 300, FT8_COUNTRY_FILE, else
//                                                    Debian's cty.csv
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "decoder/decoder_routes.hpp"
#include "decoder/decoder_service.hpp"
#include "dxcc/country_file.hpp"
#include "history/spot_store.hpp"
#include "http/router.hpp"
#include "logbook/database.hpp"
#include "logbook/logbook_routes.hpp"
#include "service/service_core.hpp"

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

constexpr int QSOS = 100000;
constexpr int LEGACY_ROWS = 10000;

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
  static const char* bands[] = {"20m", "40m", "30m", "17m", "15m", "80m"};
  // The entity numbers of the call prefixes, in their order.
  static const char* entities[] = {"291", "291", "291", "230", "339", "1", "223", "227", "281", "248"};
  char grid[8];
  std::snprintf(grid, sizeof grid, "%c%c%02d", 'A' + i % 18, 'A' + (i / 18) % 18, i % 100);
  return field("CALL", call) + field("QSO_DATE", date) + field("TIME_ON", time) + field("BAND", bands[i % 6]) +
         field("MODE", "FT8") + field("RST_SENT", "-10") + field("GRIDSQUARE", grid) +
         (i % 3 == 0 ? field("DXCC", entities[i % 10]) : std::string()) + "<EOR>\n";
}

void fill(const Database& db) {
  std::string text;
  for (int i = 0; i < QSOS; ++i) text += qso(i, 7);
  db.import_adi(text);
  sqlite3* handle = nullptr;
  sqlite3_open(db.path().c_str(), &handle);
  sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "INSERT INTO qsos (station_profile_id, adif) VALUES ('ic705-demo', ?1)", -1, &stmt,
                     nullptr);
  for (int i = 0; i < LEGACY_ROWS; ++i) {
    std::string adif = qso(i * 7 + 3, 11);
    sqlite3_bind_text(stmt, 1, adif.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(handle);
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Decoder output of 200 records from 60 stations, a third of them in the big logbook.
std::string decoder_output() {
  std::string out;
  for (int i = 0; i < 200; ++i) {
    const int station = i % 60;
    char line[128];
    if (i % 3 == 0) {
      std::snprintf(line, sizeof line, "120015 -%d 0.2 %d ~ CQ %s %c%c%02d\n", i % 20, 300 + i * 10,
                    callsign(station * 1000 + 18).c_str(), 'A' + station % 18, 'B' + station % 17, station);
    } else {
      std::snprintf(line, sizeof line, "120015 -%d 0.2 %d ~ N0CALL %s -%02d\n", i % 20, 300 + i * 10,
                    callsign(station % 2 ? station * 1000 + 18 : 200000 + station).c_str(), i % 20);
    }
    out += line;
  }
  return out;
}

// The roster's stations heard on three bands in the history at `spots`.
void add_roster_history(const fs::path& spots) {
  std::vector<StoredSpot> heard;
  for (int station = 0; station < 60; ++station) {
    for (const char* band : {"40m", "15m", "20m"}) {
      StoredSpot s;
      s.cycle_at = 1717243200 + station;
      s.decoded_at = s.cycle_at + 14.0;
      s.band = band;
      s.call = callsign(station % 2 ? station * 1000 + 18 : 200000 + station);
      s.message = "CQ " + *s.call;
      heard.push_back(s);
    }
  }
  SpotWriter(spots).store(heard);
}

struct Station {
  explicit Station(const fs::path& dir, const fs::path& spots = {}) : router("") {
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "jt9.out") << decoder_output();
    write_script(dir / "bin" / "sox", "cp \"${12}\" \"${19}\"");
    write_script(dir / "bin" / "jt9", "cat '" + (dir / "jt9.out").string() + "'");
    components.settings.data_dir = dir;
    components.settings.decoder_enabled = true;
    components.database = std::make_shared<Database>(dir / "quillmere.db");
    components.database->initialize();
    std::vector<std::string> watch;
    for (int i = 0; i < 200; ++i) watch.push_back(i % 4 == 0 ? callsign(i * 37).substr(0, 3) + "*" : callsign(i * 37));
    components.database->save_watchlist(watch);
    components.spots = std::make_shared<SpotStore>(spots.empty() ? dir / "quillmere.db" : spots);
    components.spots->initialize();
    if (!spots.empty()) add_roster_history(spots);
    components.decoder_service = std::make_shared<Ft8DecoderService>(
        dir / "decoder", 48000, [] { return std::optional<long long>(14074000); }, "N0CALL", "FN31",
        (dir / "bin" / "jt9").string(), (dir / "bin" / "sox").string(), dir / "wsjtx-share");
    register_decoder_routes(router, decoder_routes_wiring(components));
    register_logbook_routes(router, *components.database, nullptr);
  }
  // Decodes one cycle of the fake output; false when the decoder stored nothing.
  bool decode() {
    Ft8DecoderService& decoder = *components.decoder_service;
    decoder.start();
    constexpr double CYCLE_START = 1717243215;
    constexpr size_t FRAME_BYTES = 8192;
    const double frame_seconds = static_cast<double>(FRAME_BYTES / 2) / 48000;
    const std::string frame(FRAME_BYTES, '\0');
    for (int i = 0; i < 177; ++i) decoder.feed(frame, CYCLE_START + (i + 1) * frame_seconds);
    const bool idle = decoder.wait_idle(20);
    return idle && decoder.snapshot(200)["decodes"].size() == 200;
  }
  ~Station() { components.decoder_service->stop(); }
  http::Response get(const std::string& path) const {
    // "PATH?name=value&..." without percent-encoding.
    http::Request request{.method = "GET", .path = path.substr(0, path.find('?'))};
    if (const size_t q = path.find('?'); q != std::string::npos) {
      std::string rest = path.substr(q + 1);
      while (!rest.empty()) {
        const std::string pair = rest.substr(0, rest.find('&'));
        rest = pair.size() < rest.size() ? rest.substr(pair.size() + 1) : "";
        const size_t eq = pair.find('=');
        request.query.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      }
    }
    return router.dispatch(std::move(request));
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
  const char* env_file = std::getenv("FT8_COUNTRY_FILE");
  const fs::path country_file = argc > 2                       ? fs::path(argv[2])
                                : env_file && *env_file != '\0' ? fs::path(env_file)
                                                               : fs::path("/usr/share/hamradio-files/cty.csv");
  const CountryFileLoad country = read_country_file(country_file);
  if (!country.table) {
    std::fprintf(stderr, "%s\n", country.error.value_or("no country file").c_str());
    return 1;
  }
  char pattern[] = "/tmp/quillmere-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;

  Station empty(root / "empty");
  const char* spots = std::getenv("QUILLMERE_BENCH_SPOTS");
  Station full(root / "full", spots ? fs::path(spots) : fs::path());
  if (spots) std::printf("band history of the big station: %s\n", spots);
  for (const Station* s : {&empty, &full}) s->components.database->use_dxcc_table(country.table);
  auto fill_start = std::chrono::steady_clock::now();
  fill(*full.components.database);
  std::chrono::duration<double> fill_seconds = std::chrono::steady_clock::now() - fill_start;
  const size_t calls = full.components.database->worked_calls_shared()->size();
  std::printf("logbook: %d QSOs imported + %d legacy rows (%zu distinct calls) in %.1f s\n", QSOS, LEGACY_ROWS, calls,
              fill_seconds.count());
  if (!empty.decode() || !full.decode()) {
    std::fprintf(stderr, "the fake decoder stored no records\n");
    return 1;
  }
  const http::Response sample = full.get("/api/v1/decodes");
  if (sample.status != 200 || empty.get("/api/v1/decodes").status != 200) {
    std::fprintf(stderr, "GET /api/v1/decodes failed\n");
    return 1;
  }
  {
    const Json answer = Json::parse(sample.body);
    int worked = 0, on_band = 0, new_grid = 0, watched = 0, entity = 0, new_dxcc = 0, new_on_band = 0;
    for (const auto& entry : answer["roster"]) {
      worked += entry["worked"].get<bool>();
      on_band += entry["worked_on_band"].get<bool>();
      new_grid += entry["new_grid"].get<bool>();
      watched += entry["watched"].get<bool>();
      entity += !entry["dxcc"].is_null();
      new_dxcc += entry["new_dxcc"].get<bool>();
      new_on_band += entry["new_dxcc_on_band"].get<bool>();
    }
    std::printf("full roster: %zu stations, %d worked, %d worked on 20m, %d new grids, %d watched, "
                "%d with an entity, %d new DXCC, %d new DXCC on 20m\n",
                answer["roster"].size(), worked, on_band, new_grid, watched, entity, new_dxcc, new_on_band);
    const size_t entities = full.components.database->logbook_index()->entities.size();
    const Json empty_roster = Json::parse(empty.get("/api/v1/decodes").body)["roster"];
    int empty_new = 0;
    for (const auto& entry : empty_roster) empty_new += entry["new_dxcc"].get<bool>();
    std::printf("entities worked: %zu in the full logbook; %d new DXCC on the empty station's roster\n", entities,
                empty_new);
  }
  const std::string prefix = "/api/v1/log/qsos?call=" + callsign(123).substr(0, 4);
  std::printf("call prefix search %s: %s matching QSOs\n", prefix.c_str(),
              Json::parse(full.get(prefix).body)["total"].dump().c_str());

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
      {"logbook index uncached, with entities",
       [&](const Station& s) {
         Database db(s.components.database->path());
         db.use_dxcc_table(country.table);
         db.logbook_index();
       },
       5},
      {"GET /api/v1/log/worked (lists all)", [](const Station& s) { s.get("/api/v1/log/worked"); }, 20},
      {"GET /api/v1/log/qsos?call=PREFIX", [&](const Station& s) { s.get(prefix); }, requests},
      {"GET /api/v1/log/qsos (no filter)", [](const Station& s) { s.get("/api/v1/log/qsos"); }, 20},
  };
  std::printf("%-40s %14s %14s %8s\n", "per request", "empty (us)", "full (us)", "ratio");
  for (const auto& row : rows) {
    double e = time_us(row.n, [&] { row.work(empty); });
    double f = time_us(row.n, [&] { row.work(full); });
    std::printf("%-40s %14.1f %14.1f %7.2fx\n", row.what, e, f, f / e);
  }
  // The same decodes without a country file (each index is read again once, without entities).
  for (const Station* s : {&empty, &full}) {
    s->components.database->use_dxcc_table(nullptr);
    s->get("/api/v1/decodes");
  }
  const double e = time_us(requests, [&] { empty.get("/api/v1/decodes"); });
  const double f = time_us(requests, [&] { full.get("/api/v1/decodes"); });
  std::printf("%-40s %14.1f %14.1f %7.2fx\n", "GET /api/v1/decodes, no country file", e, f, f / e);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
