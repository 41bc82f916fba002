// The emergency de-key (POST /api/v1/tx/stop, against Hamlib's dummy rig without -P RIG, which
// answers the de-key at once: with it, the dummy takes 50 ms over its own PTT) and
// GET /api/v1/decoder/status while six clients loop on GET /api/v1/log/worked and
// GET /api/v1/decodes (what a page's fetch loops do) with 200,000 QSOs in the logbook and
// another process committing a QSO four times a second, so that the logbook index is read
// again and again. Beside it, in the same run, the same two requests on the quiet server.
// Goal: p99 of both under 50 ms while loaded.
//
//   bench_page_loop [path/to/quillmere-server] [seconds per phase]     default 20 s
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.hpp"
#include "logbook/database.hpp"

namespace {

constexpr int QSOS = 200000;
const std::string TOKEN = "page-loop-bench-token-0123456789";

using bench::adif_field;

// 200,000 QSOs with about 100,000 distinct calls, in pieces under the upload limit.
std::vector<std::string> logbook_files() {
  static const char* bands[] = {"20m", "40m", "30m", "17m", "15m", "80m"};
  std::vector<std::string> files(1);
  for (int i = 0; i < QSOS; ++i) {
    if (files.back().size() > 8 * 1024 * 1024) files.emplace_back();
    const int station = i % 100000;
    char call[16], date[16], time[16], grid[8];
    std::snprintf(call, sizeof call, "%c%d%c%c%c", "WKNGF"[station % 5], station % 10, 'A' + station / 10 % 26,
                  'A' + station / 260 % 26, 'A' + station / 6760 % 26);
    std::snprintf(date, sizeof date, "20%02d%02d%02d", 10 + i % 15, 1 + i % 12, 1 + i % 28);
    std::snprintf(time, sizeof time, "%02d%02d%02d", i % 24, i / 24 % 60, i / 1440 % 60);
    std::snprintf(grid, sizeof grid, "%c%c%02d", 'A' + i % 18, 'A' + i / 18 % 18, i % 100);
    files.back() += adif_field("CALL", call) + adif_field("QSO_DATE", date) + adif_field("TIME_ON", time) +
                    adif_field("BAND", bands[i % 6]) + adif_field("MODE", "FT8") + adif_field("GRIDSQUARE", grid) +
                    "<EOR>\n";
  }
  return files;
}

// Another process that commits one QSO every 250 ms until it is killed.
pid_t start_outside_writer(const bench::fs::path& database) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sqlite3* db = nullptr;
  sqlite3_open(database.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  for (long n = 0;; ++n) {
    const std::string sql = "INSERT INTO adif_records (record_key, call, qso_date, time_on, band, mode, adif) VALUES "
                            "(lower(hex(randomblob(32))), 'OUT" + std::to_string(n) + "', '20240101', '1200', '20M', "
                            "'FT8', '<CALL:4>OUTS<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    ::usleep(250000);
  }
}

struct Probe {
  std::vector<double> dekey, status;
  int failed = 0;
};

struct Load {
  long answers = 0, refused = 0;
  std::vector<double> ms;
};

Probe run_phase(int port, int seconds, int clients, Load& load) {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::thread> loops;
  for (int c = 0; c < clients; ++c) {
    loops.emplace_back([&, c] {
      for (long i = c; !stop; ++i) {
        const bench::Answer a = bench::exchange(port, "GET", i % 2 ? "/api/v1/decodes" : "/api/v1/log/worked", "", {}, 30);
        std::lock_guard lock(mutex);
        ++(a.status == 200 ? load.answers : load.refused);
        load.ms.push_back(a.ms);
      }
    });
  }
  if (clients) std::this_thread::sleep_for(std::chrono::seconds(1));
  Probe probe;
  const auto end = bench::Clock::now() + std::chrono::seconds(seconds);
  while (bench::Clock::now() < end) {
    const bench::Answer dekey =
        bench::exchange(port, "POST", "/api/v1/tx/stop", "", {{"Authorization", "Bearer " + TOKEN}}, 30);
    const bench::Answer status = bench::exchange(port, "GET", "/api/v1/decoder/status", "", {}, 30);
    probe.failed += (dekey.status != 200) + (status.status != 200);
    probe.dekey.push_back(dekey.ms);
    probe.status.push_back(status.ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (auto& t : loops) t.join();
  return probe;
}

void print(const char* what, const std::vector<double>& ms) {
  std::printf("  %-22s n %5zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, ms.size(), bench::percentile(ms, 0.5),
              bench::percentile(ms, 0.99), bench::percentile(ms, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string binary = argc > 1 ? argv[1] : bench::server_beside(argv[0]);
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 20;
  const std::string rigctld = bench::required_program("rigctld", "libhamlib-utils");
  const int rig_port = free_port();
  quillmere::Child rig = quillmere::Child::spawn(
      {{rigctld, "-m", "1", "-T", "127.0.0.1", "-t", std::to_string(rig_port)}},
      quillmere::Child::Output::Null);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bench::Server server(binary,
                       {{"FT8_ADMIN_TOKEN", TOKEN}, {"FT8_RIGCTLD_PORT", std::to_string(rig_port)},
                        {"FT8_DECODER_ENABLED", "1"}},
                       [](const bench::fs::path& dir) {
                         quillmere::Database db(dir / "quillmere.db");
                         db.initialize();
                         for (const auto& file : logbook_files()) db.import_adi(file);
                       });
  Load none;
  const Probe quiet = run_phase(server.port(), seconds, 0, none);
  const pid_t writer = start_outside_writer(server.database());
  Load load;
  const Probe loaded = run_phase(server.port(), seconds, 6, load);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);

  std::printf("%d QSOs; quiet server (peer), %d s:\n", QSOS, seconds);
  print("POST /api/v1/tx/stop", quiet.dekey);
  print("GET /api/v1/decoder/status", quiet.status);
  std::printf("6 clients on /log/worked and /decodes, another process committing 4 times a second, %d s:\n", seconds);
  print("POST /api/v1/tx/stop", loaded.dekey);
  print("GET /api/v1/decoder/status", loaded.status);
  print("the clients' requests", load.ms);
  std::printf("  the clients: %ld answered 200, %ld otherwise; probe failures %d quiet, %d loaded\n", load.answers,
              load.refused, quiet.failed, loaded.failed);
  std::printf("goal: p99 of the de-key and decoder/status under 50 ms while loaded\n");
  return 0;
}
