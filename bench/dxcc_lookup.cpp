// Cost of looking one call up in the country file's table (lookup_dxcc), over a mix of the
// calls the off-air recordings' decodes name and the logbook fixtures hold, with portable
// forms, hashed calls and maritime mobiles among them. Compared in the same run with two peers:
//   - a plain std::unordered_map<std::string, int> holding every call of the mix, looked up
//     by the exact call (the least a lookup per call can cost);
//   - the naive way of finding the longest prefix: a scan of all the file's prefixes.
// Goal: under 1 us per call.
//
//   bench_dxcc_lookup [country file]   (default: FT8_COUNTRY_FILE, else Debian's cty.csv)
// The recordings are found in QUILLMERE_FT8_RECORDINGS, else ../shared/ft8-recordings beside
// the source tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "decoder/messages.hpp"
#include "dxcc/country_file.hpp"
#include "logbook/adif.hpp"

using namespace quillmere;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path recordings_dir() {
  if (const char* dir = std::getenv("QUILLMERE_FT8_RECORDINGS")) return dir;
  return fs::path(QUILLMERE_SOURCE_ROOT).parent_path() / "shared" / "ft8-recordings";
}

// The calls of the decodes' messages ("<...>" kept: the decoder prints hashed calls so).
void add_decoded_calls(std::vector<std::string>& calls, size_t& files) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(recordings_dir(), ec)) {
    if (entry.path().extension() != ".txt") continue;
    ++files;
    std::istringstream lines(read_all(entry.path()));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t tilde = line.find('~');
      if (tilde == std::string::npos) continue;
      std::istringstream words(line.substr(tilde + 1));
      std::string word;
      while (words >> word) {
        if (word == HASHED_CALL || (valid_callsign(word) && !valid_grid(word) && word != "RR73")) {
          calls.push_back(word);
        }
      }
    }
  }
}

void add_logged_calls(std::vector<std::string>& calls, size_t& files) {
  const fs::path dir = fs::path(QUILLMERE_SOURCE_ROOT) / "tests" / "logbook" / "fixtures";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".adi") continue;
    ++files;
    const std::string bytes = read_all(entry.path());
    for (const auto& record : parse_adi(bytes, upload_encoding(bytes))) {
      const std::string_view call = record.value_or_empty("CALL");
      if (!call.empty()) calls.emplace_back(call);
    }
  }
}

// Portable and mobile forms of some calls, as they show up on the air.
std::vector<std::string> with_portable_forms(const std::vector<std::string>& base) {
  std::vector<std::string> mix;
  for (size_t i = 0; i < base.size(); ++i) {
    const std::string& call = base[i];
    mix.push_back(call);
    if (call == HASHED_CALL) continue;
    switch (i % 6) {
      case 0: mix.push_back(call + "/P"); break;
      case 1: mix.push_back("EA8/" + call); break;
      case 2: mix.push_back(call + "/KH6"); break;
      case 3: mix.push_back(call + "/4"); break;
      case 4: mix.push_back(call + "/MM"); break;
      default: break;
    }
  }
  return mix;
}

// The file's prefixes, read the plain way: (prefix, ADIF number).
std::vector<std::pair<std::string, int>> prefixes_of(const std::string& text) {
  std::vector<std::pair<std::string, int>> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    for (int i = 0; i < 9 && std::getline(parts, field, ','); ++i) fields.push_back(field);
    if (fields.size() < 9) continue;
    std::string list;
    std::getline(parts, list, ';');
    std::istringstream tokens(list);
    std::string token;
    while (tokens >> token) {
      if (token[0] == '=') continue;
      out.emplace_back(token.substr(0, token.find_first_of("([{<~")), std::atoi(fields[2].c_str()));
    }
  }
  return out;
}

int naive_longest_prefix(const std::vector<std::pair<std::string, int>>& prefixes, const std::string& call) {
  size_t best = 0;
  int dxcc = 0;
  for (const auto& [prefix, number] : prefixes) {
    if (prefix.size() > best && call.compare(0, prefix.size(), prefix) == 0) {
      best = prefix.size();
      dxcc = number;
    }
  }
  return dxcc;
}

// Nanoseconds per call of `lookup` over `mix`, the best of `runs` runs of `rounds` passes.
template <typename F>
double ns_per_call(const std::vector<std::string>& mix, int rounds, int runs, F lookup, long long& sink) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    for (int k = 0; k < rounds; ++k) {
      for (const auto& call : mix) sink += lookup(call);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    best = std::min(best, ns / (static_cast<double>(mix.size()) * rounds));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path file = "/usr/share/hamradio-files/cty.csv";
  if (const char* configured = std::getenv("FT8_COUNTRY_FILE"); configured && *configured) file = configured;
  if (argc > 1) file = argv[1];
  const CountryFileLoad load = read_country_file(file);
  if (!load.table) {
    std::fprintf(stderr, "%s\n", load.error->c_str());
    return 1;
  }
  std::vector<std::string> base;
  size_t recordings = 0, logs = 0;
  add_decoded_calls(base, recordings);
  add_logged_calls(base, logs);
  const std::vector<std::string> mix = with_portable_forms(base);
  size_t found = 0;
  for (const auto& call : mix) found += lookup_dxcc(*load.table, call).has_value();
  std::printf("country file %s: %zu entities; %zu calls (%zu from %zu decode files and %zu logbook files, with "
              "portable forms), %zu with an entity\n",
              file.string().c_str(), load.info->entities, mix.size(), base.size(), recordings, logs, found);
  if (recordings == 0) std::printf("  (no recordings found: set QUILLMERE_FT8_RECORDINGS)\n");

  std::unordered_map<std::string, int> exact;
  for (const auto& call : mix) {
    auto match = lookup_dxcc(*load.table, call);
    exact.emplace(call, match ? match->entity->dxcc : 0);
  }
  const auto prefixes = prefixes_of(read_all(file));

  long long sink = 0;
  const int runs = 7;
  const double table_ns = ns_per_call(mix, 2000, runs, [&](const std::string& call) {
    auto match = lookup_dxcc(*load.table, call);
    return match ? match->entity->dxcc : 0;
  }, sink);
  const double map_ns = ns_per_call(mix, 2000, runs, [&](const std::string& call) {
    auto it = exact.find(call);
    return it == exact.end() ? 0 : it->second;
  }, sink);
  const double scan_ns = ns_per_call(mix, 5, 3, [&](const std::string& call) { return naive_longest_prefix(prefixes, call); }, sink);

  std::printf("  lookup_dxcc                          %8.1f ns per call (best of %d runs)\n", table_ns, runs);
  std::printf("  peer: unordered_map of the exact call %7.1f ns per call  (lookup_dxcc %.1fx)\n", map_ns, table_ns / map_ns);
  std::printf("  peer: scan of all %zu prefixes     %8.1f ns per call  (lookup_dxcc %.0fx faster)\n", prefixes.size(),
              scan_ns, scan_ns / table_ns);
  std::printf("  goal: under 1000 ns per call: %s   (checksum %lld)\n", table_ns < 1000 ? "met" : "NOT met", sink);
  return 0;
}
