// Decode latency: time from the frame that closes a cycle to that cycle's records being
// stored by Ft8DecoderService, compared in the same run with running the same sox and jt9
// commands bare (same arguments, working directory and environment) on the same audio.
//
// The audio is one cycle of three ft8sim signals. Rounds alternate between the two paths so
// that machine load affects both alike. Goal: overhead within 5% or 50 ms.
//
// A second part runs both paths with do-nothing programs (/bin/true as sox and jt9), which
// leaves only the service's own work (raw file, directories, hand-over, parsing, storing,
// retention) against the bare cost of starting two programs: the same overhead without jt9's
// run-to-run noise.
//
//   bench_decode_overhead [rounds]     (default 6)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "decoder/decoder_service.hpp"
#include "process.hpp"

using namespace quillmere;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t FRAME_BYTES = 8192;
constexpr int CYCLE_FRAMES = 176;
constexpr long long FIRST_CYCLE = 1717243215;  // 2024-06-01 12:00:15 UTC

void run_or_die(const std::vector<std::string>& argv, const fs::path& cwd) {
  ProcessResult r = run_captured({argv, cwd, std::nullopt}, 60);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    std::exit(1);
  }
}

std::string make_audio(const fs::path& dir) {
  const char* signals[][3] = {{"CQ K1ABC FN42", "1500", "-10"}, {"CQ DX G4ABC IO91", "2200", "-8"},
                              {"W9XYZ K1ABC -11", "800", "-12"}};
  std::vector<std::string> mix = {"sox", "-m"};
  int n = 0;
  for (auto& s : signals) {
    run_or_die({"ft8sim", s[0], s[1], "0", "0", "0", "1", s[2]}, dir);
    const fs::path named = dir / ("s" + std::to_string(n++) + ".wav");
    fs::rename(dir / "000000_000001.wav", named);
    mix.push_back(named.string());
  }
  mix.push_back((dir / "mix.wav").string());
  run_or_die(mix, dir);
  const fs::path raw = dir / "mix48.raw";
  run_or_die({"sox", (dir / "mix.wav").string(), "-r", "48000", "-b", "16", "-c", "1", "-e", "signed-integer", "-t",
              "raw", raw.string()},
             dir);
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(CYCLE_FRAMES * FRAME_BYTES, '\0');
  return bytes;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The service path: feed a whole cycle, then time the closing frame until the records are stored.
double service_round(Ft8DecoderService& service, const std::string& audio, long long cycle_start, size_t* records) {
  const double frame_seconds = static_cast<double>(FRAME_BYTES / 2) / 48000;
  for (int i = 0; i < CYCLE_FRAMES; ++i) {
    service.feed(audio.substr(i * FRAME_BYTES, FRAME_BYTES), static_cast<double>(cycle_start) + (i + 1) * frame_seconds);
  }
  const std::string closing(FRAME_BYTES, '\0');
  const auto began = Clock::now();
  service.feed(closing, static_cast<double>(cycle_start + 15) + frame_seconds);
  if (!service.wait_idle(60)) {
    std::fprintf(stderr, "decode did not finish\n");
    std::exit(1);
  }
  const double elapsed = seconds_since(began);
  *records = static_cast<size_t>(service.snapshot(1)["status"]["last_message_count"].get<long long>());
  return elapsed;
}

// The bare path: the same two commands on the same raw file.
double bare_round(const fs::path& dir, const fs::path& data_dir, const std::string& audio, size_t* records,
                  const std::string& sox_program = "sox", const std::string& jt9_program = "jt9") {
  const fs::path raw = dir / "bare-48k.raw";
  const fs::path wav = dir / "bare.wav";
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
  }
  const auto began = Clock::now();
  ProcessResult sox = run_captured({{sox_program, "-q", "-t", "raw", "-r", "48000", "-e", "signed-integer", "-b", "16", "-c",
                                     "1", raw.string(), "-r", "12000", "-c", "1", "-b", "16", wav.string(), "pad", "0",
                                     "15", "trim", "0", "15"},
                                    std::nullopt,
                                    std::nullopt},
                                   10);
  ProcessResult jt9 = run_captured(
      {{jt9_program, "-8", "-p", "15", "-a", (data_dir / "wsjtx-data").string(), "-r", "/usr/share/wsjtx", "-t", dir.string(),
        "-d", "3", "-m", "3", "-L", "200", "-H", "3500", wav.string()},
       dir,
       with_env(current_environment(), "HOME", data_dir.string())},
      20);
  const double elapsed = seconds_since(began);
  if (sox.exit_code != 0 || jt9.exit_code != 0) {
    std::fprintf(stderr, "bare run failed\n");
    std::exit(1);
  }
  *records = parse_decoder_output(jt9.out + jt9.err, "", std::nullopt, "").size();
  return elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void report(const char* title, const std::vector<double>& service_times, size_t service_records,
            const std::vector<double>& bare_times, size_t bare_records) {
  const double sm = median(service_times), bm = median(bare_times);
  std::printf("%s\n", title);
  std::printf("  %-44s median %8.1f ms  mean %8.1f ms  min %8.1f ms  records %zu\n",
              "Ft8DecoderService (closing frame to stored)", sm * 1e3, mean(service_times) * 1e3,
              minimum(service_times) * 1e3, service_records);
  std::printf("  %-44s median %8.1f ms  mean %8.1f ms  min %8.1f ms  records %zu\n", "bare sox + jt9 (peer)", bm * 1e3,
              mean(bare_times) * 1e3, minimum(bare_times) * 1e3, bare_records);
  const double overhead = sm - bm;
  const double min_overhead = minimum(service_times) - minimum(bare_times);
  std::printf("  overhead of medians: %+.1f ms (%+.2f%%), of minima: %+.1f ms (%+.2f%%); goal within 5%% or 50 ms: %s\n",
              overhead * 1e3, overhead / bm * 100, min_overhead * 1e3, min_overhead / minimum(bare_times) * 100,
              (overhead <= 0.05 || overhead / bm <= 0.05) ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  for (const char* program : {"ft8sim", "sox", "jt9"}) {
    if (!which(program)) {
      std::fprintf(stderr, "%s is not installed\n", program);
      return 1;
    }
  }
  char pattern[] = "/tmp/quillmere-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const std::string audio = make_audio(dir);
  const fs::path data_dir = dir / "data";
  fs::create_directories(data_dir / "wsjtx-data");

  Ft8DecoderService service(data_dir);
  service.start();
  std::vector<double> service_times, bare_times;
  size_t service_records = 0, bare_records = 0;
  // One warm-up of each path (page cache, jt9's wisdom file).
  bare_round(dir, data_dir, audio, &bare_records);
  service_round(service, audio, FIRST_CYCLE, &service_records);
  for (int r = 0; r < rounds; ++r) {
    bare_times.push_back(bare_round(dir, data_dir, audio, &bare_records));
    service_times.push_back(service_round(service, audio, FIRST_CYCLE + 15 * (2 * r + 2), &service_records));
  }
  service.stop();

  char title[128];
  std::snprintf(title, sizeof title, "decode latency over %d rounds (3 FT8 signals, 15 s of 48 kHz audio)", rounds);
  report(title, service_times, service_records, bare_times, bare_records);

  // The service's own work alone: do-nothing programs on both paths.
  const fs::path noop_data = dir / "noop";
  fs::create_directories(noop_data);
  Ft8DecoderService noop(noop_data, CAPTURE_SAMPLE_RATE, {}, DEFAULT_STATION_CALL, DEFAULT_STATION_GRID, "/bin/true", "/bin/true");
  noop.start();
  std::vector<double> noop_service, noop_bare;
  const int noop_rounds = 20;
  for (int r = 0; r < noop_rounds; ++r) {
    noop_bare.push_back(bare_round(dir, noop_data, audio, &bare_records, "/bin/true", "/bin/true"));
    noop_service.push_back(service_round(noop, audio, FIRST_CYCLE + 15 * (2 * r), &service_records));
  }
  noop.stop();
  std::snprintf(title, sizeof title, "pipeline overhead with /bin/true as sox and jt9, %d rounds", noop_rounds);
  report(title, noop_service, service_records, noop_bare, bare_records);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
