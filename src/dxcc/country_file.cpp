#include "dxcc/country_file.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include "json_text.hpp"
#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 7> CONTINENTS = {"AF", "AN", "AS", "EU", "NA", "OC", "SA"};
constexpr size_t HEADER_FIELDS = 9;  // before the list of prefixes and calls

// Between the prefixes and calls of a list: blanks (cty.csv) or commas (cty.dat).
bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_call_char(char c) { return (c >= 'A' && c <= 'Z') || is_digit(c) || c == '/'; }

bool continent_code(std::string_view s) {
  for (auto c : CONTINENTS) {
    if (s == c) return true;
  }
  return false;
}

std::optional<int> bounded_integer(std::string_view s, int low, int high) {
  long long v = 0;
  if (!parse_integer(s, v) || v < low || v > high) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<double> bounded_real(std::string_view s, double low, double high) {
  double v = 0;
  if (!parse_real(s, v) || v < low || v > high) return std::nullopt;
  return v;
}

// The nine leading fields of a record, and the rest of its line (the start of its list).
struct Header {
  DxccEntity entry;
  std::string_view list;
};

std::optional<Header> parse_header(std::string_view line) {
  std::array<std::string_view, HEADER_FIELDS> f;
  for (size_t i = 0; i < HEADER_FIELDS; ++i) {
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    f[i] = trim_view(line.substr(0, comma));
    line.remove_prefix(comma + 1);
  }
  Header h;
  std::string_view prefix = f[0];
  h.entry.counted_under_other = !prefix.empty() && prefix.front() == '*';
  if (h.entry.counted_under_other) prefix.remove_prefix(1);
  if (prefix.empty() || f[1].empty() || !continent_code(f[3])) return std::nullopt;
  const auto dxcc = bounded_integer(f[2], 1, 9999);
  const auto cq = bounded_integer(f[4], 1, 40);
  const auto itu = bounded_integer(f[5], 1, 90);
  const auto latitude = bounded_real(f[6], -90, 90);
  const auto longitude_west = bounded_real(f[7], -180, 180);
  const auto utc_offset = bounded_real(f[8], -24, 24);
  if (!dxcc || !cq || !itu || !latitude || !longitude_west || !utc_offset) return std::nullopt;
  h.entry.prefix = std::string(prefix);
  h.entry.name = std::string(f[1]);
  h.entry.dxcc = *dxcc;
  h.entry.continent = std::string(f[3]);
  h.entry.cq_zone = *cq;
  h.entry.itu_zone = *itu;
  h.entry.latitude = *latitude;
  h.entry.longitude = *longitude_west == 0 ? 0.0 : -*longitude_west;
  h.list = line;
  return h;
}

// One prefix or exact call with its overrides: "=K2KW(3)", "AA0(4)[7]", "KC4<-77.85/166.67>".
struct Alias {
  std::string text;
  bool exact = false;
  DxccOverrides overrides;
};

// The text between `open` at `token[i]` and `close`, moving `i` past it.
std::optional<std::string_view> enclosed(std::string_view token, size_t& i, char close) {
  const size_t end = token.find(close, i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view inside = token.substr(i + 1, end - i - 1);
  i = end + 1;
  return inside;
}

bool read_override(std::string_view token, size_t& i, DxccOverrides& o) {
  const char open = token[i];
  if (open == '(') {
    auto v = enclosed(token, i, ')');
    return v && (o.cq_zone = bounded_integer(*v, 1, 40));
  }
  if (open == '[') {
    auto v = enclosed(token, i, ']');
    return v && (o.itu_zone = bounded_integer(*v, 1, 90));
  }
  if (open == '{') {
    auto v = enclosed(token, i, '}');
    if (!v || !continent_code(*v)) return false;
    o.continent = std::string(*v);
    return true;
  }
  if (open == '<') {
    auto v = enclosed(token, i, '>');
    if (!v) return false;
    const size_t slash = v->find('/');
    if (slash == std::string_view::npos) return false;
    const auto latitude = bounded_real(v->substr(0, slash), -90, 90);
    const auto longitude_west = bounded_real(v->substr(slash + 1), -180, 180);
    if (!latitude || !longitude_west) return false;
    o.latitude = *latitude;
    o.longitude = *longitude_west == 0 ? 0.0 : -*longitude_west;
    return true;
  }
  if (open == '~') {  // UTC offset: checked, not kept
    auto v = enclosed(token, i, '~');
    return v && bounded_real(*v, -24, 24);
  }
  return false;
}

std::optional<Alias> parse_alias(std::string_view token) {
  Alias a;
  size_t i = 0;
  if (token[0] == '=') {
    a.exact = true;
    i = 1;
  }
  const size_t start = i;
  while (i < token.size() && is_call_char(token[i])) ++i;
  if (i == start) return std::nullopt;
  a.text = std::string(token.substr(start, i - start));
  while (i < token.size()) {
    if (!read_override(token, i, a.overrides)) return std::nullopt;
  }
  return a;
}

// "VER20230502" -> "2023-05-02"
std::optional<std::string> version_date(const Alias& a) {
  const std::string& t = a.text;
  if (!a.exact || t.size() != 11 || t.compare(0, 3, "VER") != 0) return std::nullopt;
  for (size_t i = 3; i < t.size(); ++i) {
    if (!is_digit(t[i])) return std::nullopt;
  }
  const int month = std::stoi(t.substr(7, 2)), day = std::stoi(t.substr(9, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return t.substr(3, 4) + "-" + t.substr(7, 2) + "-" + t.substr(9, 2);
}

class Reader {
 public:
  CountryText finish() { return std::move(out_); }

  void line(std::string_view text, size_t number) {
    line_ = number;
    text = trim_view(text);
    if (text.empty()) return;
    if (state_ != State::Idle) {
      // A record whose ";" is missing ends where the next one begins.
      if (auto header = parse_header(text)) return begin(*header);
      if (state_ == State::InRecord) {
        list(text);
      } else if (text.find(';') != std::string_view::npos) {
        state_ = State::Idle;
      }
      return;
    }
    if (auto header = parse_header(text)) return begin(*header);
    skip();
    state_ = text.find(';') == std::string_view::npos ? State::Skipping : State::Idle;
  }

 private:
  enum class State { Idle, InRecord, Skipping };

  void skip() {
    if (out_.skipped++ == 0) out_.first_skipped_line = line_;
  }

  void begin(Header& header) {
    entry_ = out_.table->add_entry(std::move(header.entry));
    state_ = State::InRecord;
    list(header.list);
  }

  // Prefixes and calls up to ";" (the record goes on over the next lines without it).
  void list(std::string_view text) {
    const size_t end = text.find(';');
    if (end != std::string_view::npos) {
      text = text.substr(0, end);
      state_ = State::Idle;
    }
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && is_separator(text[i])) ++i;
      size_t j = i;
      while (j < text.size() && !is_separator(text[j])) ++j;
      if (j > i) token(text.substr(i, j - i));
      i = j;
    }
  }

  void token(std::string_view text) {
    auto alias = parse_alias(text);
    if (!alias) return skip();
    if (!out_.version) out_.version = version_date(*alias);
    out_.table->add_alias(entry_, std::move(alias->text), alias->exact, alias->overrides);
  }

  CountryText out_{std::make_shared<DxccTable>(), std::nullopt, 0, 0};
  State state_ = State::Idle;
  size_t entry_ = 0;
  size_t line_ = 0;
};

std::string modification_day(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return "";
  const auto system = std::chrono::file_clock::to_sys(written);
  const double seconds = std::chrono::duration<double>(system.time_since_epoch()).count();
  return utc_iso(seconds).substr(0, 10);
}

// The file's bytes, or why it cannot be read.
std::optional<std::string> read_bounded(const fs::path& path, std::string& bytes) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) return "not found";
  if (!fs::is_regular_file(status)) return "is not a regular file";
  const auto size = fs::file_size(path, ec);
  if (!ec && size > MAX_COUNTRY_FILE_BYTES) return "is larger than 4 MiB";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be read";
  bytes.resize(MAX_COUNTRY_FILE_BYTES + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return "cannot be read";
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > MAX_COUNTRY_FILE_BYTES) return "is larger than 4 MiB";  // grew while read
  return std::nullopt;
}

}  // namespace

CountryText parse_country_text(std::string_view text) {
  Reader reader;
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    reader.line(text.substr(0, end), ++number);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return reader.finish();
}

CountryFileLoad read_country_file(const fs::path& path) {
  CountryFileLoad load;
  const std::string shown = path.string();
  std::string bytes;
  if (auto failure = read_bounded(path, bytes)) {
    load.error = "Country file " + shown + " " + *failure;
    return load;
  }
  CountryText parsed = parse_country_text(bytes);
  load.skipped = parsed.skipped;
  load.first_skipped_line = parsed.first_skipped_line;
  if (parsed.table->entries().empty()) {
    load.error = "Country file " + shown + " holds no country record";
    return load;
  }
  CountryFileInfo info;
  info.path = shown;
  info.entities = parsed.table->dxcc_count();
  if (parsed.version) {
    info.updated = *parsed.version;
    info.updated_from = "version";
  } else {
    info.updated = modification_day(path);
    info.updated_from = "file_time";
  }
  load.table = std::move(parsed.table);
  load.info = std::move(info);
  return load;
}

}  // namespace quillmere
