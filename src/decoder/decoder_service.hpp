// Ft8DecoderService: places the receive audio in 15-second UTC cycles at its true time
// (CycleAssembler), has `sox` and `jt9` decode each finished cycle on the worker thread
// "ft8-decoder", and keeps the newest 200 decode records and a status record.
//
// Threading: `feed` and `mark_capture_disconnected` run on the capture thread and never wait
// for decoding; `snapshot` and `clock_health` may run on any thread; `start`/`stop` on the
// service's start and stop path. mutex_ guards status_, assembler_, decodes_ and sequence_;
// it is held only to copy or replace values, never while files are written, programs run or
// the queue is used. The queue has its own mutex; the two are never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "decoder/cycle_assembler.hpp"
#include "decoder/messages.hpp"
#include "models.hpp"

namespace quillmere {

// One decoded message. `sequence`, `decoded_at` and `decoded_at_utc` are set when the
// cycle's records are stored.
struct DecodeRecord {
  std::string cycle_utc;   // start of the cycle, utc_iso
  std::string utc;         // six-digit time field as printed
  long long db = 0;
  double dt = 0.0;
  long long audio_hz = 0;
  std::string message;     // trimmed
  std::string marker;      // "~", "@", ... or empty
  std::optional<long long> dial_frequency_hz;
  std::optional<std::string> station_call;
  std::optional<std::string> grid;
  bool is_cq = false;
  long long sequence = 0;
  double decoded_at = 0.0;
  std::string decoded_at_utc;

  // "CQ" when is_cq, else "Decoded".
  std::string status() const { return is_cq ? "CQ" : "Decoded"; }
};

// {cycle_utc, utc, db, dt, audio_hz, message, marker, dial_frequency_hz, station_call, grid,
//  is_cq, status, transmit_locked, sequence, decoded_at, decoded_at_utc}
Json to_json(const DecodeRecord& record);

// Where the pipeline stands. DISABLED is the state reported when the configuration turns
// the decoder off; the service itself never enters it.
enum class DecoderState { STOPPED, SYNCHRONIZING, COLLECTING, DECODING, ERROR, AUDIO_DISCONNECTED, DISABLED };

// The state's name in answers: "stopped", "synchronizing", "collecting", "decoding", "error",
// "audio_disconnected", "disabled".
const char* to_text(DecoderState state);

// The pipeline's health.
struct DecoderStatus {
  bool running = false;
  DecoderState state = DecoderState::STOPPED;
  bool capture_connected = false;
  std::optional<std::string> last_cycle_utc;
  std::optional<std::string> last_decode_utc;
  long long last_message_count = 0;
  long long total_messages = 0;
  long long cycles_completed = 0;
  long long cycles_skipped = 0;
  long long cycles_dropped = 0;
  std::optional<std::string> last_error;
  std::string station_call;
  std::string station_grid;
};

// {running, state, capture_connected, last_cycle_utc, last_decode_utc, last_message_count,
//  total_messages, cycles_completed, cycles_skipped, cycles_dropped, last_error,
//  station_call, station_grid, transmit_locked}
Json to_json(const DecoderStatus& status);

// The message as sent: trimmed, without the decoder's trailing tags ("a1" ... "a7" after a
// decode helped by a-priori information, then "?" for a doubtful one) and the padding before
// them. A tag must follow other text after white space; "a1" alone is left as it is.
std::string strip_decoder_tags(std::string_view message);

// Parses decoder output into records, one per line in the decode-line format
// ("HHMMSS db dt audio_hz [marker] message"); other lines are ignored. The message is kept
// without the decoder's tags (strip_decoder_tags). Lines end at every line break of
// split_lines. Each record gets `cycle_utc`, `dial_frequency_hz` and the message interpreted
// with `own_call`.
std::vector<DecodeRecord> parse_decoder_output(const std::string& output, const std::string& cycle_utc,
                                               std::optional<long long> dial_frequency_hz,
                                               const std::string& own_call);

// The station's clock judged from the decodes: most stations keep good time, so when the
// median time offset of what this station decodes is far from zero, its own clock is off.
struct ClockHealth {
  std::string state = "unknown";            // "ok", "check_clock" or "unknown"
  std::optional<double> median_dt_seconds;  // rounded to two decimals, ties to even
  long long decodes_used = 0;
  long long cycles_used = 0;
};

// {state, median_dt_seconds, decodes_used, cycles_used, transmit_locked}
Json to_json(const ClockHealth& health);

// Cycles of the newest decodes that the clock judgement looks at.
inline constexpr int CLOCK_CYCLES = 8;
// Fewer decodes than this leave the clock "unknown".
inline constexpr int CLOCK_MINIMUM_DECODES = 5;
// Largest median magnitude, in seconds, that reads "ok".
inline constexpr double CLOCK_OK_SECONDS = 0.5;

// The clock judged from `history` (oldest first): the records of its newest CLOCK_CYCLES
// cycles, their median `dt` rounded to two decimals (ties to even; the mean of the two middle
// values for an even count), "unknown" below CLOCK_MINIMUM_DECODES records, "ok" when the
// rounded median's magnitude is at most CLOCK_OK_SECONDS, else "check_clock".
ClockHealth judge_clock(const std::vector<DecodeRecord>& history);

// Hears what the pipeline does, for the work beside it (companion programs, the band history,
// reception reports). Either member may be empty. Both are called with no lock of the service
// held and must not block: copy what is needed and hand it to a thread of your own.
struct DecoderListener {
  // A cycle's records just stored, numbered and stamped, in the decoder's order (none when the
  // cycle held no message). Called on the decoder thread.
  std::function<void(const std::vector<DecodeRecord>& records)> cycle_stored;
  // The pipeline's state changed to `state`. Called on the thread that changed it (decoder,
  // capture, or the start/stop path).
  std::function<void(DecoderState state)> state_changed;
};

class Ft8DecoderService {
 public:
  using FrequencyProvider = std::function<std::optional<long long>()>;

  // Touches nothing on disk. `station_call` and `station_grid` are stored trimmed and
  // upper-cased; an empty `frequency_provider` always answers none.
  Ft8DecoderService(std::filesystem::path data_dir, int sample_rate = CAPTURE_SAMPLE_RATE,
                    FrequencyProvider frequency_provider = {}, std::string station_call = DEFAULT_STATION_CALL,
                    std::string station_grid = DEFAULT_STATION_GRID, std::string jt9_path = "jt9", std::string sox_path = "sox",
                    std::filesystem::path read_data_path = "/usr/share/wsjtx");
  // Stops and waits for a decode still in progress (bounded by the programs' time limits).
  ~Ft8DecoderService();
  Ft8DecoderService(const Ft8DecoderService&) = delete;
  Ft8DecoderService& operator=(const Ft8DecoderService&) = delete;

  // Creates the directories (and copies the decoder data once), then starts the worker.
  // Does nothing while the worker is alive. Throws std::filesystem::filesystem_error when a
  // directory cannot be created or the copy fails; no thread starts then.
  void start();
  // Sets the stop flag and waits at most 5 seconds for the worker; then running false, state
  // "stopped", capture_connected false. Waiting cycles and the open cycle are kept. A decode
  // still running afterwards finishes and stores its records.
  void stop();

  // One captured frame (signed 16-bit little-endian mono); `captured_at` is the wall-clock
  // time at the frame's end (now when absent). Never waits for decoding.
  void feed(const std::string& raw, std::optional<double> captured_at = std::nullopt);
  // Capture failed: capture_connected false, state "audio_disconnected", last_error = the
  // text when it is not empty.
  void mark_capture_disconnected(const std::optional<std::string>& error = std::nullopt);

  // {status, decodes (newest first, at most `limit` clamped to 1..200), latest_cycle,
  //  roster, transmit_locked}. Callable at any time.
  Json snapshot(int limit = 50) const;
  // The clock judged from the decode history (judge_clock). Callable at any time.
  ClockHealth clock_health() const;
  // Roster entries of `decodes` (newest first) at wall-clock time `now`: one per station,
  // most recently heard first, at most 50.
  Json build_roster(const std::vector<DecodeRecord>& decodes, double now) const;

  // Adds a listener. Only before start(): the listeners are then read without a lock.
  void add_listener(DecoderListener listener);
  // How long jt9 may take for one cycle (JT9_TIME_LIMIT_SECONDS unless set). Only before
  // start(): the worker then reads it without a lock.
  void set_jt9_time_limit(double seconds) { jt9_time_limit_seconds_ = seconds; }

  // Waits until no cycle is queued or being decoded; false when `timeout_seconds` passed.
  bool wait_idle(double timeout_seconds) const;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& cycle_root() const { return cycle_root_; }
  const std::filesystem::path& write_data_path() const { return write_data_path_; }
  const std::string& station_call() const { return station_call_; }
  const std::string& station_grid() const { return station_grid_; }

  // Time limits of the two programs, in seconds (jt9's by default: a slow computer may be given
  // more with set_jt9_time_limit).
  static constexpr double SOX_TIME_LIMIT_SECONDS = 10.0;
  static constexpr double JT9_TIME_LIMIT_SECONDS = 20.0;

 private:
  void prepare_paths();
  void enqueue(AudioCycle cycle);
  void worker();
  void decode_cycle(const AudioCycle& cycle);
  // The steps of decode_cycle: write the raw audio, convert it with sox, run jt9 (its output
  // also goes to decoder.txt), store the records.
  struct CyclePaths;
  CyclePaths write_cycle_audio(const AudioCycle& cycle) const;
  void convert(const CyclePaths& paths) const;
  std::string run_jt9(const CyclePaths& paths) const;
  void store(std::vector<DecodeRecord> records);
  void remove_old_cycles();
  // Sets the state (mutex_ held); true when it changed, so the caller tells the listeners once
  // the lock is released.
  bool set_state(DecoderState state);
  void tell_state(DecoderState state) const;
  std::vector<std::string> jt9_arguments(const std::filesystem::path& cycle_dir,
                                         const std::filesystem::path& wav_path) const;

  // Immutable after construction.
  const std::filesystem::path data_dir_;
  const int sample_rate_;
  const FrequencyProvider frequency_provider_;
  const std::string station_call_;
  const std::string station_grid_;
  const std::string jt9_path_;
  const std::string sox_path_;
  const std::filesystem::path read_data_path_;
  const std::filesystem::path root_;
  const std::filesystem::path cycle_root_;
  const std::filesystem::path write_data_path_;
  const size_t minimum_cycle_bytes_;
  double jt9_time_limit_seconds_ = JT9_TIME_LIMIT_SECONDS;  // set before start() only

  std::atomic<bool> stop_{false};

  std::vector<DecoderListener> listeners_;  // filled before start(), then only read

  mutable std::mutex mutex_;
  DecoderStatus status_;                     // guarded by mutex_
  CycleAssembler assembler_;                 // guarded by mutex_
  bool fed_ = false;                         // guarded by mutex_: a frame has arrived
  std::deque<DecodeRecord> decodes_;         // guarded by mutex_, oldest first
  long long sequence_ = 0;                   // guarded by mutex_

  // The hand-over queue (capacity 2) between the capture thread and the worker.
  mutable std::mutex queue_mutex_;
  mutable std::condition_variable queue_cv_;
  std::deque<AudioCycle> queue_;  // guarded by queue_mutex_
  int unfinished_ = 0;            // guarded by queue_mutex_: queued or being decoded

  // Start/stop path only.
  std::thread thread_;
  std::atomic<bool> worker_alive_{false};
};

}  // namespace quillmere
