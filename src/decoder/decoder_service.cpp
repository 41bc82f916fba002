#include "decoder/decoder_service.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <system_error>

#include "json_text.hpp"
#include "process.hpp"
#include "text.hpp"

namespace quillmere {
namespace fs = std::filesystem;

namespace {

constexpr size_t QUEUE_CAPACITY = 2;
constexpr size_t MAX_RETAINED_CYCLES = 8;
constexpr size_t ERROR_TAIL_CHARACTERS = 500;
constexpr double STOP_WAIT_SECONDS = 5.0;
constexpr auto QUEUE_WAIT = std::chrono::milliseconds(500);

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_marker(char c) {
  return c == '~' || c == '@' || c == '#' || c == '&' || c == '+' || c == '?';
}
bool is_line_break(char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e); }

std::string upper_trimmed(const std::string& text) { return to_upper_ascii(trim(text)); }

// "%y%m%d_%H%M%S" of whole seconds since the Unix epoch, in UTC.
std::string cycle_stamp(long long epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%y%m%d_%H%M%S", &tm);
  return buffer;
}

void write_bytes(const fs::path& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(errno));
}

// The last `count` code points of valid UTF-8 text.
std::string last_characters(const std::string& text, size_t count) {
  std::u32string chars = utf8_to_u32(text);
  if (chars.size() <= count) return text;
  return u32_to_utf8(std::u32string_view(chars).substr(chars.size() - count));
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Scans an unsigned run of digits from `pos`; answers its end (== pos when none).
size_t digits_end(std::string_view line, size_t pos) {
  while (pos < line.size() && is_digit(line[pos])) ++pos;
  return pos;
}

size_t spaces_end(std::string_view line, size_t pos) {
  while (pos < line.size() && is_space(line[pos])) ++pos;
  return pos;
}

// One line in the decode-line format:
//   [ws] HHMMSS ws [+-]db ws [+-]dt[.frac] ws audio_hz ws [marker ws] message [ws]
// The message is matched lazily, so trailing white space is not part of it; a message of
// white space only is accepted (as the pattern's backtracking would) and trims to empty.
std::optional<DecodeRecord> parse_line(std::string_view line) {
  size_t pos = spaces_end(line, 0);
  size_t end = digits_end(line, pos);
  if (end - pos != 6) return std::nullopt;
  const std::string utc(line.substr(pos, 6));

  auto field_gap = [&](size_t at) -> size_t {  // at least one white-space character
    if (at >= line.size() || !is_space(line[at])) return std::string_view::npos;
    return spaces_end(line, at);
  };

  pos = field_gap(end);
  if (pos == std::string_view::npos) return std::nullopt;
  size_t start = pos;
  if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) ++pos;
  end = digits_end(line, pos);
  if (end == pos) return std::nullopt;
  const std::string db_text(line.substr(start, end - start));

  pos = field_gap(end);
  if (pos == std::string_view::npos) return std::nullopt;
  start = pos;
  if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) ++pos;
  end = digits_end(line, pos);
  if (end == pos) return std::nullopt;
  if (end < line.size() && line[end] == '.') {
    size_t fraction_end = digits_end(line, end + 1);
    if (fraction_end > end + 1) end = fraction_end;
  }
  const std::string dt_text(line.substr(start, end - start));

  pos = field_gap(end);
  if (pos == std::string_view::npos) return std::nullopt;
  start = pos;
  end = digits_end(line, start);
  if (end == start) return std::nullopt;
  const std::string hz_text(line.substr(start, end - start));

  // White space after the audio frequency, then the rest of the line.
  if (end >= line.size() || !is_space(line[end])) return std::nullopt;
  const size_t gap_start = end;
  const size_t rest = spaces_end(line, gap_start);
  std::string marker;
  std::string message;
  if (rest == line.size()) {
    // Only white space follows: it can serve as the message when the gap has two or more
    // characters (one for the separator, one for the message).
    if (rest - gap_start < 2) return std::nullopt;
  } else if (is_marker(line[rest]) && rest + 1 < line.size() && is_space(line[rest + 1])) {
    const size_t text_start = spaces_end(line, rest + 1);
    if (text_start < line.size() || text_start - (rest + 1) >= 2) {
      marker = std::string(1, line[rest]);
      message = trim(line.substr(text_start));
    } else {
      message = trim(line.substr(rest));
    }
  } else {
    message = trim(line.substr(rest));
  }

  DecodeRecord record;
  record.utc = utc;
  if (!parse_integer(db_text, record.db)) return std::nullopt;
  if (!parse_real(dt_text, record.dt)) return std::nullopt;
  if (!parse_integer(hz_text, record.audio_hz)) return std::nullopt;
  record.message = message;
  record.marker = marker;
  return record;
}

}  // namespace

Json to_json(const DecodeRecord& record) {
  Json j = Json::object();
  j["cycle_utc"] = record.cycle_utc;
  j["utc"] = record.utc;
  j["db"] = record.db;
  j["dt"] = record.dt;
  j["audio_hz"] = record.audio_hz;
  j["message"] = record.message;
  j["marker"] = record.marker;
  j["dial_frequency_hz"] = record.dial_frequency_hz ? Json(*record.dial_frequency_hz) : Json(nullptr);
  j["station_call"] = optional_text(record.station_call);
  j["grid"] = optional_text(record.grid);
  j["is_cq"] = record.is_cq;
  j["status"] = record.status();
  j["transmit_locked"] = true;
  j["sequence"] = record.sequence;
  j["decoded_at"] = record.decoded_at;
  j["decoded_at_utc"] = record.decoded_at_utc;
  return j;
}

Json to_json(const DecoderStatus& status) {
  Json j = Json::object();
  j["running"] = status.running;
  j["state"] = status.state;
  j["capture_connected"] = status.capture_connected;
  j["last_cycle_utc"] = optional_text(status.last_cycle_utc);
  j["last_decode_utc"] = optional_text(status.last_decode_utc);
  j["last_message_count"] = status.last_message_count;
  j["total_messages"] = status.total_messages;
  j["cycles_completed"] = status.cycles_completed;
  j["cycles_skipped"] = status.cycles_skipped;
  j["cycles_dropped"] = status.cycles_dropped;
  j["last_error"] = optional_text(status.last_error);
  j["station_call"] = status.station_call;
  j["station_grid"] = status.station_grid;
  j["transmit_locked"] = true;
  return j;
}

std::vector<DecodeRecord> parse_decoder_output(const std::string& output, const std::string& cycle_utc,
                                               std::optional<long long> dial_frequency_hz,
                                               const std::string& own_call) {
  std::vector<DecodeRecord> records;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = pos;
    while (end < output.size() && !is_line_break(output[end])) ++end;
    std::string_view line(output.data() + pos, end - pos);
    if (auto record = parse_line(line)) {
      record->cycle_utc = cycle_utc;
      record->dial_frequency_hz = dial_frequency_hz;
      StationInfo info = station_from_message(record->message, own_call);
      record->station_call = info.station;
      record->grid = info.grid;
      record->is_cq = info.is_cq;
      records.push_back(std::move(*record));
    }
    pos = end;
    if (pos < output.size()) {
      if (output[pos] == '\r' && pos + 1 < output.size() && output[pos + 1] == '\n') ++pos;
      ++pos;
    }
  }
  return records;
}

Ft8DecoderService::Ft8DecoderService(fs::path data_dir, int sample_rate, FrequencyProvider frequency_provider,
                                     std::string station_call, std::string station_grid, std::string jt9_path,
                                     std::string sox_path, fs::path read_data_path)
    // jt9 runs inside the cycle directory, so every path handed to it must be absolute.
    : data_dir_(fs::absolute(data_dir)),
      sample_rate_(sample_rate),
      frequency_provider_(std::move(frequency_provider)),
      station_call_(upper_trimmed(station_call)),
      station_grid_(upper_trimmed(station_grid)),
      jt9_path_(std::move(jt9_path)),
      sox_path_(std::move(sox_path)),
      read_data_path_(fs::absolute(read_data_path)),
      root_(data_dir_ / "decoder"),
      cycle_root_(root_ / "cycles"),
      write_data_path_(data_dir_ / "wsjtx-data"),
      minimum_cycle_bytes_(static_cast<size_t>(std::trunc(sample_rate * 2 * MINIMUM_CYCLE_SECONDS))) {
  status_.station_call = station_call_;
  status_.station_grid = station_grid_;
}

Ft8DecoderService::~Ft8DecoderService() {
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
  }
  queue_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Ft8DecoderService::prepare_paths() {
  fs::create_directories(root_);
  fs::create_directories(cycle_root_);
  fs::create_directories(write_data_path_);
  std::error_code ec;
  const bool copied = fs::exists(write_data_path_ / "ALLCALL7.TXT", ec);
  const bool available = fs::exists(read_data_path_ / "ALLCALL7.TXT", ec);
  if (!copied && available) {
    fs::copy(read_data_path_, write_data_path_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
}

void Ft8DecoderService::start() {
  if (worker_alive_) return;
  if (thread_.joinable()) thread_.join();  // a worker that has already ended
  prepare_paths();
  stop_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.running = true;
    status_.state = "synchronizing";
    status_.last_error.reset();
  }
  worker_alive_ = true;
  try {
    thread_ = std::thread(&Ft8DecoderService::worker, this);
  } catch (...) {
    worker_alive_ = false;
    throw;
  }
}

void Ft8DecoderService::stop() {
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
  }
  queue_cv_.notify_all();
  if (thread_.joinable()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(STOP_WAIT_SECONDS);
    while (worker_alive_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A worker still decoding is joined by a later start() or by the destructor.
    if (!worker_alive_) thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  status_.running = false;
  status_.state = "stopped";
  status_.capture_connected = false;
}

void Ft8DecoderService::feed(const std::string& raw, std::optional<double> captured_at) {
  if (stop_ || raw.empty()) return;
  double now = captured_at.value_or(0.0);
  if (!captured_at || !std::isfinite(now)) now = now_seconds();
  const double frame_seconds = (static_cast<double>(raw.size()) / 2) / sample_rate_;
  const double midpoint = now - frame_seconds / 2;
  const auto index = static_cast<long long>(std::floor(midpoint / FT8_PERIOD_SECONDS));

  std::optional<AudioCycle> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.capture_connected = true;
    if (!current_cycle_) {
      current_cycle_ = index;
      status_.state = "collecting";
    } else if (index != *current_cycle_) {
      if (current_audio_.size() >= minimum_cycle_bytes_) {
        finished = AudioCycle{*current_cycle_, std::move(current_audio_)};
        current_audio_ = std::string();
        // One full cycle plus a frame, so appending never reallocates within a cycle.
        current_audio_.reserve(static_cast<size_t>(sample_rate_) * 2 * FT8_PERIOD_SECONDS + raw.size());
      } else {
        status_.cycles_skipped += 1;
        current_audio_.clear();
      }
      current_cycle_ = index;
    }
    current_audio_.append(raw);
  }
  if (finished) enqueue(std::move(*finished));
}

void Ft8DecoderService::enqueue(AudioCycle cycle) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.size() >= QUEUE_CAPACITY) {
      queue_.pop_front();
      --unfinished_;
      dropped = true;
    }
    queue_.push_back(std::move(cycle));
    ++unfinished_;
  }
  queue_cv_.notify_all();
  if (dropped) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.cycles_dropped += 1;
  }
}

void Ft8DecoderService::mark_capture_disconnected(const std::optional<std::string>& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.capture_connected = false;
  status_.state = "audio_disconnected";
  if (error && !error->empty()) status_.last_error = *error;
}

void Ft8DecoderService::worker() {
  pthread_setname_np(pthread_self(), "ft8-decoder");
  while (!stop_) {
    std::optional<AudioCycle> cycle;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait_for(lock, QUEUE_WAIT, [&] { return stop_ || !queue_.empty(); });
      if (stop_ || queue_.empty()) continue;
      cycle = std::move(queue_.front());
      queue_.pop_front();
    }
    std::optional<std::string> failure;
    try {
      decode_cycle(*cycle);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "Unknown decoder failure";
    }
    if (failure) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.state = "error";
        status_.last_error = *failure;
      }
      // Failed cycles leave directories too (a missing sox or jt9 fails every cycle, 1.4 MB
      // each): the same retention bounds them, so a broken set-up cannot fill the disk.
      remove_old_cycles();
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      --unfinished_;
    }
    queue_cv_.notify_all();
  }
  worker_alive_ = false;
}

std::vector<std::string> Ft8DecoderService::jt9_arguments(const fs::path& cycle_dir, const fs::path& wav_path) const {
  std::vector<std::string> args = {jt9_path_, "-8", "-p", "15", "-a", write_data_path_.string(),
                                   "-r", read_data_path_.string(), "-t", cycle_dir.string()};
  if (!station_call_.empty() && station_call_ != "N0CALL") {
    args.push_back("-c");
    args.push_back(station_call_);
  }
  if (!station_grid_.empty() && station_grid_ != "AA00AA") {
    args.push_back("-G");
    args.push_back(station_grid_);
  }
  for (const char* a : {"-d", "3", "-m", "3", "-L", "200", "-H", "3500"}) args.emplace_back(a);
  args.push_back(wav_path.string());
  return args;
}

void Ft8DecoderService::decode_cycle(const AudioCycle& cycle) {
  const long long cycle_seconds = cycle.cycle_index * FT8_PERIOD_SECONDS;
  const std::string stamp = cycle_stamp(cycle_seconds);
  const std::string cycle_utc = utc_iso(static_cast<double>(cycle_seconds));
  const fs::path cycle_dir = cycle_root_ / stamp;
  const fs::path raw_path = cycle_dir / (stamp + "-48k.raw");
  const fs::path wav_path = cycle_dir / (stamp + ".wav");

  fs::create_directories(cycle_dir);
  write_bytes(raw_path, cycle.raw_audio);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.state = "decoding";
    status_.last_cycle_utc = cycle_utc;
    status_.last_error.reset();
  }

  Command sox;
  sox.argv = {sox_path_, "-q", "-t", "raw", "-r", std::to_string(sample_rate_), "-e", "signed-integer",
              "-b", "16", "-c", "1", raw_path.string(), "-r", "12000", "-c", "1", "-b", "16",
              wav_path.string(), "pad", "0", "15", "trim", "0", "15"};
  ProcessResult converted = run_captured(sox, SOX_TIME_LIMIT_SECONDS);
  if (converted.exit_code != 0) {
    throw std::runtime_error("SoX conversion failed: " + trim(sanitize_utf8(converted.err)));
  }

  Command jt9;
  jt9.argv = jt9_arguments(cycle_dir, wav_path);
  jt9.cwd = cycle_dir;
  jt9.env = with_env(current_environment(), "HOME", data_dir_.string());
  ProcessResult decoded = run_captured(jt9, JT9_TIME_LIMIT_SECONDS);

  const std::string out = sanitize_utf8(decoded.out);
  const std::string err = sanitize_utf8(decoded.err);
  std::string output = out;
  if (!out.empty() && !err.empty()) output += "\n";
  output += err;
  write_bytes(cycle_dir / "decoder.txt", output);
  if (decoded.exit_code != 0) {
    throw std::runtime_error("jt9 returned status " + std::to_string(decoded.exit_code) + ": " +
                             last_characters(trim(output), ERROR_TAIL_CHARACTERS));
  }

  const std::optional<long long> dial = frequency_provider_ ? frequency_provider_() : std::nullopt;
  std::vector<DecodeRecord> records = parse_decoder_output(output, cycle_utc, dial, station_call_);
  const double decoded_at = now_seconds();
  const std::string decoded_at_utc = utc_iso(decoded_at);
  for (auto& record : records) {
    record.decoded_at = decoded_at;
    record.decoded_at_utc = decoded_at_utc;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& record : records) {
      record.sequence = ++sequence_;
      decodes_.push_back(std::move(record));
      if (decodes_.size() > static_cast<size_t>(MAX_DECODE_HISTORY)) decodes_.pop_front();
    }
    status_.state = "collecting";
    status_.last_decode_utc = decoded_at_utc;
    status_.last_message_count = static_cast<long long>(records.size());
    status_.total_messages += static_cast<long long>(records.size());
    status_.cycles_completed += 1;
    status_.last_error.reset();
  }
  remove_old_cycles();
}

void Ft8DecoderService::remove_old_cycles() {
  std::vector<fs::path> directories;
  std::error_code ec;
  for (fs::directory_iterator it(cycle_root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) directories.push_back(it->path());
  }
  std::sort(directories.begin(), directories.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() > b.filename().string(); });
  for (size_t i = MAX_RETAINED_CYCLES; i < directories.size(); ++i) {
    std::error_code remove_ec;
    fs::remove_all(directories[i], remove_ec);
  }
}

Json Ft8DecoderService::snapshot(int limit) const {
  const size_t safe_limit = static_cast<size_t>(std::clamp(limit, 1, MAX_DECODE_HISTORY));
  const double now = now_seconds();
  DecoderStatus status;
  std::vector<DecodeRecord> records;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status = status_;
    const size_t count = std::min(safe_limit, decodes_.size());
    records.assign(decodes_.end() - static_cast<std::ptrdiff_t>(count), decodes_.end());
  }
  std::reverse(records.begin(), records.end());

  Json decodes = Json::array();
  Json latest = Json::array();
  for (const auto& record : records) {
    Json item = to_json(record);
    if (status.last_cycle_utc && record.cycle_utc == *status.last_cycle_utc) latest.push_back(item);
    decodes.push_back(std::move(item));
  }
  Json result = Json::object();
  result["status"] = to_json(status);
  result["decodes"] = std::move(decodes);
  result["latest_cycle"] = std::move(latest);
  result["roster"] = build_roster(records, now);
  result["transmit_locked"] = true;
  return result;
}

Json Ft8DecoderService::build_roster(const std::vector<DecodeRecord>& decodes, double now) const {
  Json roster = Json::array();
  std::map<std::string, size_t> index;
  auto distance_json = [&](const std::string& grid) {
    auto miles = distance_miles(station_grid_, grid);
    return miles ? Json(*miles) : Json(nullptr);
  };
  for (const auto& record : decodes) {
    if (!record.station_call || record.station_call->empty()) continue;
    const std::string& call = *record.station_call;
    auto found = index.find(call);
    if (found != index.end()) {
      Json& entry = roster[found->second];
      const bool missing = entry["grid"].is_null() || entry["grid"].get<std::string>().empty();
      if (missing && record.grid && !record.grid->empty()) {
        entry["grid"] = *record.grid;
        entry["distance_miles"] = distance_json(*record.grid);
      }
      continue;
    }
    const double age = std::max(0.0, now - record.decoded_at);
    Json entry = Json::object();
    entry["call"] = call;
    entry["grid"] = optional_text(record.grid);
    entry["db"] = record.db;
    entry["audio_hz"] = record.audio_hz;
    entry["distance_miles"] = distance_json(record.grid.value_or(""));
    entry["status"] = record.status();
    entry["seen"] = format_seen(age);
    entry["seen_seconds"] = round_to(age, 1);
    entry["message"] = record.message;
    index.emplace(call, roster.size());
    roster.push_back(std::move(entry));
    if (roster.size() >= static_cast<size_t>(MAX_ROSTER_SIZE)) break;
  }
  return roster;
}

bool Ft8DecoderService::wait_idle(double timeout_seconds) const {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  return queue_cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] { return unfinished_ == 0; });
}

}  // namespace quillmere
