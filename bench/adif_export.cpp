// GET /api/v1/log/adif/export of 100,000 QSOs from the running server, beside the sqlite3
// program writing the same stored rows in the same order from the same file, in the same run
// (goal: within 2x of sqlite3's time), with the server's memory: RSS before, the peak while
// the export streams (the kernel's high-water mark, reset first; goal: growth under 20 MB) and
// the RSS 3 s after. Runs alternate between the two, and the medians are compared.
//
//   bench_adif_export [path/to/quillmere-server] [runs]     default 5 runs
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.hpp"
#include "logbook/database.hpp"

namespace {

constexpr int QSOS = 100000;

using bench::adif_field;

// The QSOs as ADI text, in pieces under the 10 MiB upload limit.
std::vector<std::string> logbook_files() {
  std::vector<std::string> files(1);
  for (int i = 0; i < QSOS; ++i) {
    if (files.back().size() > 8 * 1024 * 1024) files.emplace_back();
    char call[16], date[16], time[16];
    std::snprintf(call, sizeof call, "%c%d%c%c%c", "WKNGF"[i % 5], i % 10, 'A' + i / 10 % 26, 'A' + i / 260 % 26,
                  'A' + i / 6760 % 26);
    std::snprintf(date, sizeof date, "20%02d%02d%02d", 10 + i % 15, 1 + i % 12, 1 + i % 28);
    std::snprintf(time, sizeof time, "%02d%02d%02d", i % 24, i / 24 % 60, i / 1440 % 60);
    files.back() += adif_field("CALL", call) + adif_field("QSO_DATE", date) + adif_field("TIME_ON", time) +
                    adif_field("BAND", "20m") + adif_field("FREQ", "14.074") + adif_field("MODE", "FT8") +
                    adif_field("RST_SENT", "-10") + adif_field("RST_RCVD", "-12") + adif_field("GRIDSQUARE", "FN42") +
                    adif_field("COMMENT", "logged at the bench") + "<EOR>\n";
  }
  return files;
}

// The body of a chunked answer without its framing.
std::string unchunked(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    out.append(body, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string binary = argc > 1 ? argv[1] : bench::server_beside(argv[0]);
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::string sqlite3 = bench::required_program("sqlite3", "sqlite3");
  bench::Server server(binary, {}, [](const bench::fs::path& dir) {
    quillmere::Database db(dir / "quillmere.db");
    db.initialize();
    for (const auto& file : logbook_files()) db.import_adi(file);
  });
  const std::string query = "SELECT adif FROM adif_records ORDER BY qso_date, time_on, id";
  std::vector<double> ours, peer, growth;
  double before = 0, after = 0;
  size_t records = 0, bytes = 0, peer_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    before = bench::rss_mb(server.pid());
    bench::reset_peak_rss(server.pid());
    const bench::Answer answer = bench::exchange(server.port(), "GET", "/api/v1/log/adif/export");
    const double peak = bench::peak_rss_mb(server.pid());
    if (answer.status != 200) {
      std::fprintf(stderr, "export answered %d\n", answer.status);
      return 1;
    }
    const bool chunked = answer.head.find("Transfer-Encoding: chunked") != std::string::npos;
    const std::string text = chunked ? unchunked(answer.body) : answer.body;
    records = count_of(text, "<EOR>");  // the header line ends in <EOH>: every <EOR> ends a QSO
    bytes = text.size();
    ours.push_back(answer.ms);
    growth.push_back(peak - before);

    const auto start = bench::Clock::now();
    const auto dump = quillmere::run_captured({{sqlite3, server.database().string(), query}}, 120);
    peer.push_back(bench::ms_since(start));
    peer_bytes = dump.out.size();
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  after = bench::rss_mb(server.pid());
  // The same file read in this process, without HTTP: what the server adds to SQLite's reading.
  std::vector<double> direct;
  for (int run = 0; run < runs; ++run) {
    const auto start = bench::Clock::now();
    const std::string text = quillmere::Database(server.database()).export_adi();
    direct.push_back(bench::ms_since(start));
  }
  const double ours_ms = bench::percentile(ours, 0.5);
  const double peer_ms = bench::percentile(peer, 0.5);
  std::printf("export of %d QSOs: %zu records, %.1f MB of text; sqlite3 printed %.1f MB\n", QSOS, records,
              static_cast<double>(bytes) / 1e6, static_cast<double>(peer_bytes) / 1e6);
  std::printf("GET /api/v1/log/adif/export   median %7.1f ms (runs:", ours_ms);
  for (double v : ours) std::printf(" %.0f", v);
  std::printf(")\nsqlite3 \"%s\" (peer)   median %7.1f ms (runs:", query.c_str(), peer_ms);
  for (double v : peer) std::printf(" %.0f", v);
  std::printf(")\nratio %.2fx (goal within 2x)\n", ours_ms / peer_ms);
  std::printf("Database::export_adi() in this process: median %.1f ms\n", bench::percentile(direct, 0.5));
  std::printf("server RSS: %.1f MB before the last run, peak growth per run:", before);
  for (double v : growth) std::printf(" %.1f", v);
  std::printf(" MB (goal under 20 MB), %.1f MB 3 s after\n", after);
  return 0;
}
