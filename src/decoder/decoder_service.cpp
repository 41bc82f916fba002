#include "decoder/decoder_service.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "json_text.hpp"
#include "process.hpp"
#include "text.hpp"
#include "unicode_text.hpp"
#include "utf8.hpp"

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
// "%y%m%d_%H%M%S" of whole seconds since the Unix epoch, in UTC.
std::string cycle_stamp(long long epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%y%m%d_%H%M%S", &tm);
  return buffer;
}

// Writes `data` as a new file at `path`: whatever had that name (a file, or a link planted
// in the data directory) is removed first, and the file is created afresh, never opened
// through a link.
void write_bytes(const fs::path& path, const std::string& data) {
#ifdef _WIN32
  // No O_NOFOLLOW here: removing the name first and creating exclusively comes closest.
  if (::_wunlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(errno));
  }
  int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
#endif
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

// Creates `dir` (with its parents) as a directory of its own: a link under its name is
// removed, never followed, and what is there afterwards is checked.
void make_real_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dir, ec))) fs::remove(dir);
  fs::create_directories(dir);
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    throw std::runtime_error("Cannot use " + dir.string() + ": it is not a directory of its own");
  }
}

// The last `count` code points of valid UTF-8 text.
std::string last_characters(const std::string& text, size_t count) {
  std::u32string chars = utf8_to_u32(text);
  if (chars.size() <= count) return text;
  return u32_to_utf8(std::u32string_view(chars).substr(chars.size() - count));
}

// Scans an unsigned run of digits from `pos`; answers its end (== pos when none).
size_t digits_end(std::string_view line, size_t pos) {
  while (pos < line.size() && is_digit(line[pos])) ++pos;
  return pos;
}

// A position in one decode line, read field by field; `ok` turns false at the first field
// that is not there.
struct LineReader {
  std::string_view line;
  size_t pos = 0;
  bool ok = true;

  // At least one white-space character, then the next field.
  void gap() {
    if (!ok || skip_white_space(line, pos) == pos) {
      ok = false;
      return;
    }
    pos = skip_white_space(line, pos);
  }
  // [+-]digits, with an optional "." and fraction digits when `fraction` is set.
  std::string number(bool sign, bool fraction) {
    if (!ok) return {};
    const size_t start = pos;
    if (sign && pos < line.size() && (line[pos] == '+' || line[pos] == '-')) ++pos;
    size_t end = digits_end(line, pos);
    if (end == pos) {
      ok = false;
      return {};
    }
    if (fraction && end < line.size() && line[end] == '.') {
      const size_t fraction_end = digits_end(line, end + 1);
      if (fraction_end > end + 1) end = fraction_end;
    }
    pos = end;
    return std::string(line.substr(start, end - start));
  }
};

// The fixed fields: [ws] HHMMSS ws [+-]db ws [+-]dt[.frac] ws audio_hz.
std::optional<DecodeRecord> read_fields(LineReader& in) {
  in.pos = skip_white_space(in.line, 0);
  const size_t utc_end = digits_end(in.line, in.pos);
  if (utc_end - in.pos != 6) return std::nullopt;
  DecodeRecord record;
  record.utc = std::string(in.line.substr(in.pos, 6));
  in.pos = utc_end;
  in.gap();
  const std::string db = in.number(true, false);
  in.gap();
  const std::string dt = in.number(true, true);
  in.gap();
  const std::string hz = in.number(false, false);
  if (!in.ok) return std::nullopt;
  if (!parse_integer(db, record.db) || !parse_real(dt, record.dt) || !parse_integer(hz, record.audio_hz)) {
    return std::nullopt;
  }
  return record;
}

// After the audio frequency: ws [marker ws] message [ws]. Trailing white space is not part of
// the message. When only white space follows, a gap of two or more characters still holds a
// message (one character separates, the rest is the message), which trims to empty; the same
// holds after a marker. False when no message can follow.
bool read_marker_and_message(LineReader& in, DecodeRecord& record) {
  const std::string_view line = in.line;
  if (skip_white_space(line, in.pos) == in.pos) return false;
  const size_t gap_start = in.pos;
  const size_t rest = skip_white_space(line, gap_start);
  if (rest == line.size()) {
    // Only white space follows: it can serve as the message when the gap has two or more
    // characters (one for the separator, one for the message).
    return utf8_length(line.substr(gap_start, rest - gap_start)) >= 2;
  }
  if (is_marker(line[rest]) && skip_white_space(line, rest + 1) > rest + 1) {
    const size_t text_start = skip_white_space(line, rest + 1);
    if (text_start < line.size() || utf8_length(line.substr(rest + 1, text_start - (rest + 1))) >= 2) {
      record.marker = std::string(1, line[rest]);
      record.message = trim(line.substr(text_start));
      return true;
    }
  }
  record.message = trim(line.substr(rest));
  return true;
}

// One line in the decode-line format:
//   [ws] HHMMSS ws [+-]db ws [+-]dt[.frac] ws audio_hz ws [marker ws] message [ws]
// The message loses the decoder's trailing tags.
std::optional<DecodeRecord> parse_line(std::string_view line) {
  LineReader in{line};
  std::optional<DecodeRecord> record = read_fields(in);
  if (!record || !read_marker_and_message(in, *record)) return std::nullopt;
  record->message = strip_decoder_tags(record->message);
  return record;
}

}  // namespace

std::string strip_decoder_tags(std::string_view message) {
  std::string text = trim(message);
  // Removes the last white-space separated word when `is_tag` says it is one.
  auto strip = [&text](auto is_tag) {
    size_t cut = 0;  // behind the last white space
    for (size_t i = 0; i < text.size();) {
      const size_t after = skip_white_space(text, i);
      cut = after > i ? after : cut;
      i = after > i ? after : i + decode_utf8(text, i).size;
    }
    if (cut == 0 || !is_tag(std::string_view(text).substr(cut))) return;
    text = trim(std::string_view(text).substr(0, cut));
  };
  strip([](std::string_view word) { return word.size() == 2 && word[0] == 'a' && word[1] >= '1' && word[1] <= '7'; });
  strip([](std::string_view word) { return word == "?"; });
  return text;
}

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
  j["station_call"] = or_null(record.station_call);
  j["grid"] = or_null(record.grid);
  j["is_cq"] = record.is_cq;
  j["status"] = record.status();
  mark_transmit_locked(j);
  j["sequence"] = record.sequence;
  j["decoded_at"] = record.decoded_at;
  j["decoded_at_utc"] = record.decoded_at_utc;
  return j;
}

const char* to_text(DecoderState state) {
  switch (state) {
    case DecoderState::STOPPED: return "stopped";
    case DecoderState::SYNCHRONIZING: return "synchronizing";
    case DecoderState::COLLECTING: return "collecting";
    case DecoderState::DECODING: return "decoding";
    case DecoderState::ERROR: return "error";
    case DecoderState::AUDIO_DISCONNECTED: return "audio_disconnected";
    case DecoderState::DISABLED: return "disabled";
  }
  return "error";
}

Json to_json(const DecoderStatus& status) {
  Json j = Json::object();
  j["running"] = status.running;
  j["state"] = to_text(status.state);
  j["capture_connected"] = status.capture_connected;
  j["last_cycle_utc"] = or_null(status.last_cycle_utc);
  j["last_decode_utc"] = or_null(status.last_decode_utc);
  j["last_message_count"] = status.last_message_count;
  j["total_messages"] = status.total_messages;
  j["cycles_completed"] = status.cycles_completed;
  j["cycles_skipped"] = status.cycles_skipped;
  j["cycles_dropped"] = status.cycles_dropped;
  j["last_error"] = or_null(status.last_error);
  j["station_call"] = status.station_call;
  j["station_grid"] = status.station_grid;
  mark_transmit_locked(j);
  return j;
}

std::vector<DecodeRecord> parse_decoder_output(const std::string& output, const std::string& cycle_utc,
                                               std::optional<long long> dial_frequency_hz,
                                               const std::string& own_call) {
  std::vector<DecodeRecord> records;
  for (const auto& line : split_lines(output)) {
    if (auto record = parse_line(line)) {
      record->cycle_utc = cycle_utc;
      record->dial_frequency_hz = dial_frequency_hz;
      StationInfo info = station_from_message(record->message, own_call);
      record->station_call = info.station;
      record->grid = info.grid;
      record->is_cq = info.is_cq;
      records.push_back(std::move(*record));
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
      station_call_(to_upper_ascii(trim(station_call))),
      station_grid_(to_upper_ascii(trim(station_grid))),
      jt9_path_(std::move(jt9_path)),
      sox_path_(std::move(sox_path)),
      read_data_path_(fs::absolute(read_data_path)),
      root_(data_dir_ / "decoder"),
      cycle_root_(root_ / "cycles"),
      write_data_path_(data_dir_ / "wsjtx-data"),
      minimum_cycle_bytes_(static_cast<size_t>(std::trunc(sample_rate * 2 * MINIMUM_CYCLE_SECONDS))),
      assembler_(sample_rate, minimum_cycle_bytes_) {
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
  make_real_directory(root_);
  make_real_directory(cycle_root_);
  make_real_directory(write_data_path_);
  std::error_code ec;
  const bool copied = fs::exists(write_data_path_ / "ALLCALL7.TXT", ec);
  const bool available = fs::exists(read_data_path_ / "ALLCALL7.TXT", ec);
  if (!copied && available) {
    fs::copy(read_data_path_, write_data_path_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
}

void Ft8DecoderService::add_listener(DecoderListener listener) { listeners_.push_back(std::move(listener)); }

bool Ft8DecoderService::set_state(DecoderState state) {
  if (status_.state == state) return false;
  status_.state = state;
  return true;
}

void Ft8DecoderService::tell_state(DecoderState state) const {
  for (const auto& listener : listeners_) {
    if (listener.state_changed) listener.state_changed(state);
  }
}

void Ft8DecoderService::start() {
  if (worker_alive_) return;
  if (thread_.joinable()) thread_.join();  // a worker that has already ended
  prepare_paths();
  stop_ = false;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.running = true;
    changed = set_state(DecoderState::SYNCHRONIZING);
    status_.last_error.reset();
  }
  if (changed) tell_state(DecoderState::SYNCHRONIZING);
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
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.running = false;
    changed = set_state(DecoderState::STOPPED);
    status_.capture_connected = false;
  }
  if (changed) tell_state(DecoderState::STOPPED);
}

void Ft8DecoderService::feed(const std::string& raw, std::optional<double> captured_at) {
  if (stop_ || raw.size() < 2) return;
  double now = captured_at.value_or(0.0);
  if (!captured_at || !std::isfinite(now)) now = now_seconds();
  CycleAssembler::Closed closed;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.capture_connected = true;
    if (!fed_) {
      fed_ = true;
      changed = set_state(DecoderState::COLLECTING);
    }
    closed = assembler_.add(raw, now);
    status_.cycles_skipped += closed.skipped;
  }
  if (changed) tell_state(DecoderState::COLLECTING);
  for (auto& cycle : closed.finished) enqueue(std::move(cycle));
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
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.capture_connected = false;
    changed = set_state(DecoderState::AUDIO_DISCONNECTED);
    assembler_.restart_clock();
    if (error && !error->empty()) status_.last_error = *error;
  }
  if (changed) tell_state(DecoderState::AUDIO_DISCONNECTED);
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
      bool changed = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = set_state(DecoderState::ERROR);
        status_.last_error = *failure;
      }
      if (changed) tell_state(DecoderState::ERROR);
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
  if (!station_call_.empty() && station_call_ != DEFAULT_STATION_CALL) {
    args.push_back("-c");
    args.push_back(station_call_);
  }
  if (!station_grid_.empty() && station_grid_ != DEFAULT_STATION_GRID) {
    args.push_back("-G");
    args.push_back(station_grid_);
  }
  for (const char* a : {"-d", "3", "-m", "3", "-L", "200", "-H", "3500"}) args.emplace_back(a);
  args.push_back(wav_path.string());
  return args;
}

struct Ft8DecoderService::CyclePaths {
  std::string cycle_utc;
  fs::path dir;
  fs::path raw;
  fs::path wav;
};

void Ft8DecoderService::decode_cycle(const AudioCycle& cycle) {
  const CyclePaths paths = write_cycle_audio(cycle);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed = set_state(DecoderState::DECODING);
    status_.last_cycle_utc = paths.cycle_utc;
    status_.last_error.reset();
  }
  if (changed) tell_state(DecoderState::DECODING);
  convert(paths);
  const std::string output = run_jt9(paths);
  const std::optional<long long> dial = frequency_provider_ ? frequency_provider_() : std::nullopt;
  store(parse_decoder_output(output, paths.cycle_utc, dial, station_call_));
  remove_old_cycles();
}

Ft8DecoderService::CyclePaths Ft8DecoderService::write_cycle_audio(const AudioCycle& cycle) const {
  const long long cycle_seconds = cycle.cycle_index * FT8_PERIOD_SECONDS;
  const std::string stamp = cycle_stamp(cycle_seconds);
  CyclePaths paths;
  paths.cycle_utc = utc_iso(static_cast<double>(cycle_seconds));
  paths.dir = cycle_root_ / stamp;
  paths.raw = paths.dir / (stamp + "-48k.raw");
  paths.wav = paths.dir / (stamp + ".wav");
  make_real_directory(cycle_root_);
  make_real_directory(paths.dir);
  write_bytes(paths.raw, cycle.raw_audio);
  // sox writes the WAV by name: whatever has that name (a link included) goes first.
  std::error_code ec;
  fs::remove(paths.wav, ec);
  return paths;
}

// The raw window as a 12 kHz WAV of exactly 15 seconds.
void Ft8DecoderService::convert(const CyclePaths& paths) const {
  Command sox;
  sox.argv = {sox_path_, "-q", "-t", "raw", "-r", std::to_string(sample_rate_), "-e", "signed-integer",
              "-b", "16", "-c", "1", paths.raw.string(), "-r", "12000", "-c", "1", "-b", "16",
              paths.wav.string(), "pad", "0", "15", "trim", "0", "15"};
  ProcessResult converted = run_captured(sox, SOX_TIME_LIMIT_SECONDS);
  if (converted.exit_code != 0) {
    throw std::runtime_error("SoX conversion failed: " + trim(sanitize_utf8(converted.err)));
  }
}

// Runs jt9 in the cycle directory; answers its standard output and standard error joined by
// one newline, which also go to decoder.txt, before the exit status is judged.
std::string Ft8DecoderService::run_jt9(const CyclePaths& paths) const {
  Command jt9;
  jt9.argv = jt9_arguments(paths.dir, paths.wav);
  jt9.cwd = paths.dir;
  jt9.env = with_env(current_environment(), "HOME", data_dir_.string());
  ProcessResult decoded = run_captured(jt9, jt9_time_limit_seconds_);

  const std::string out = sanitize_utf8(decoded.out);
  const std::string err = sanitize_utf8(decoded.err);
  std::string output = out;
  if (!out.empty() && !err.empty()) output += "\n";
  output += err;
  write_bytes(paths.dir / "decoder.txt", output);
  if (decoded.exit_code != 0) {
    throw std::runtime_error("jt9 returned status " + std::to_string(decoded.exit_code) + ": " +
                             last_characters(trim(output), ERROR_TAIL_CHARACTERS));
  }
  return output;
}

// Numbers and stamps one cycle's records and appends them to the history.
void Ft8DecoderService::store(std::vector<DecodeRecord> records) {
  const double decoded_at = now_seconds();
  const std::string decoded_at_utc = utc_iso(decoded_at);
  const auto count = static_cast<long long>(records.size());
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& record : records) {
      record.sequence = ++sequence_;
      record.decoded_at = decoded_at;
      record.decoded_at_utc = decoded_at_utc;
      decodes_.push_back(record);
      if (decodes_.size() > static_cast<size_t>(MAX_DECODE_HISTORY)) decodes_.pop_front();
    }
    changed = set_state(DecoderState::COLLECTING);
    status_.last_decode_utc = decoded_at_utc;
    status_.last_message_count = count;
    status_.total_messages += count;
    status_.cycles_completed += 1;
    status_.last_error.reset();
  }
  for (const auto& listener : listeners_) {
    if (listener.cycle_stored) listener.cycle_stored(records);
  }
  if (changed) tell_state(DecoderState::COLLECTING);
}

void Ft8DecoderService::remove_old_cycles() {
  std::vector<fs::path> directories;
  std::error_code ec;
  for (fs::directory_iterator it(cycle_root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) directories.push_back(it->path());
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
  mark_transmit_locked(result);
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
    entry["grid"] = or_null(record.grid);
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

ClockHealth judge_clock(const std::vector<DecodeRecord>& history) {
  std::set<std::string> cycles;
  std::vector<double> offsets;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (!cycles.count(it->cycle_utc)) {
      if (cycles.size() == static_cast<size_t>(CLOCK_CYCLES)) break;
      cycles.insert(it->cycle_utc);
    }
    offsets.push_back(it->dt);
  }
  ClockHealth health;
  health.decodes_used = static_cast<long long>(offsets.size());
  health.cycles_used = static_cast<long long>(cycles.size());
  if (offsets.size() < static_cast<size_t>(CLOCK_MINIMUM_DECODES)) return health;
  std::sort(offsets.begin(), offsets.end());
  const size_t middle = offsets.size() / 2;
  const double median = offsets.size() % 2 ? offsets[middle] : (offsets[middle - 1] + offsets[middle]) / 2;
  health.median_dt_seconds = round_to(median, 2);
  health.state = std::fabs(*health.median_dt_seconds) <= CLOCK_OK_SECONDS ? "ok" : "check_clock";
  return health;
}

Json to_json(const ClockHealth& health) {
  Json j = Json::object();
  j["state"] = health.state;
  j["median_dt_seconds"] = health.median_dt_seconds ? Json(*health.median_dt_seconds) : Json(nullptr);
  j["decodes_used"] = health.decodes_used;
  j["cycles_used"] = health.cycles_used;
  mark_transmit_locked(j);
  return j;
}

ClockHealth Ft8DecoderService::clock_health() const {
  std::vector<DecodeRecord> history;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    history.assign(decodes_.begin(), decodes_.end());
  }
  return judge_clock(history);
}

bool Ft8DecoderService::wait_idle(double timeout_seconds) const {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  return queue_cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] { return unfinished_ == 0; });
}

}  // namespace quillmere
