// Memory of the server while it imports hostile uploads, beside an ordinary upload of the
// same size in the same run: one record with a 10 MiB value of 0x80 bytes (an 8-bit file, so
// each byte would become a three-byte character), with a callsign and without one, and one
// record of 700,000 field names (each larger than the largest record an import reads, so
// counted invalid without being read). For each: the server's RSS before, its
// peak while the upload is read and imported (the kernel's high-water mark, reset first), the
// peak's growth against the upload's size (goal: within 4x) and the RSS 3 s after the answer
// (goal: back near the RSS before).
//
//   bench_hostile_upload [path/to/quillmere-server]
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.hpp"

namespace {

using bench::adif_field;

// About 10 MiB of ordinary QSOs.
std::string ordinary_file() {
  std::string text = "ordinary\n<EOH>\n";
  for (int i = 0; text.size() < 10 * 1024 * 1024 - 400; ++i) {
    char call[16], date[16], time[16];
    std::snprintf(call, sizeof call, "K%dA%c%c", i % 10, 'A' + i / 10 % 26, 'A' + i / 260 % 26);
    std::snprintf(date, sizeof date, "2024%02d%02d", 1 + i % 12, 1 + i % 28);
    std::snprintf(time, sizeof time, "%06d", i % 240000);
    text += adif_field("CALL", call) + adif_field("QSO_DATE", date) + adif_field("TIME_ON", time) +
            adif_field("BAND", "20m") + adif_field("MODE", "FT8") + adif_field("RST_SENT", "-10") +
            adif_field("RST_RCVD", "-12") + adif_field("GRIDSQUARE", "FN42") +
            adif_field("COMMENT", "an ordinary comment of a few words, like most logs carry") + "<EOR>\n";
  }
  return text;
}

std::string high_value(bool with_call) {
  const std::string value(10 * 1024 * 1024 - 200, '\x80');
  const std::string head =
      with_call ? adif_field("CALL", "W1AW") + adif_field("QSO_DATE", "20240101") + adif_field("TIME_ON", "1200") : "";
  return head + "<COMMENT:" + std::to_string(value.size()) + ">" + value + "<EOR>\n";
}

std::string many_names() {
  std::string text = adif_field("CALL", "W1AW");
  for (int i = 0; i < 700000; ++i) text += "<F" + std::to_string(i) + ":0>";
  return text + "<EOR>\n";
}

struct Figures {
  double before = 0, peak = 0, after = 0;
  int status = 0;
  std::string summary;
};

Figures measure(const bench::Server& server, const std::string& upload) {
  Figures f;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  f.before = bench::rss_mb(server.pid());
  bench::reset_peak_rss(server.pid());
  const bench::Answer answer = bench::exchange(server.port(), "POST", "/api/v1/log/adif/import", upload);
  f.status = answer.status;
  f.summary = answer.body;
  f.peak = bench::peak_rss_mb(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  f.after = bench::rss_mb(server.pid());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string binary = argc > 1 ? argv[1] : bench::server_beside(argv[0]);
  struct Case {
    const char* what;
    std::string upload;
  };
  const std::vector<Case> cases = {
      {"ordinary 10 MiB file (peer)", ordinary_file()},
      {"10 MiB value of 0x80 bytes, with a callsign", high_value(true)},
      {"10 MiB value of 0x80 bytes, no callsign", high_value(false)},
      {"700,000 field names in one record", many_names()},
  };
  std::printf("%-46s %9s %9s %9s %9s %7s %9s\n", "upload (fresh server each)", "size MB", "before", "peak", "growth",
              "ratio", "3 s after");
  for (const auto& c : cases) {
    bench::Server server(binary);
    const Figures f = measure(server, c.upload);
    const double size = static_cast<double>(c.upload.size()) / (1024 * 1024);
    std::printf("%-46s %9.1f %9.1f %9.1f %9.1f %6.1fx %9.1f   HTTP %d %s\n", c.what, size, f.before, f.peak,
                f.peak - f.before, (f.peak - f.before) / size, f.after, f.status, f.summary.substr(0, 100).c_str());
  }
  std::printf("goal: growth within 4x of the upload; 3 s after, back near the RSS before\n");
  return 0;
}
