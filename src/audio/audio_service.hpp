// The station's receive-audio capture service.
//
// Owns: the capture thread "ic705-audio-spe" (arecord child process, or PortAudio for the
// selectors "default" and "sd:N" and on Windows), the frame counter and the spectrum state
// record that the waterfall endpoint returns. Every frame goes to the frame callback; every
// second frame is analysed into the spectrum. Capture failures are reported in the record
// and to the disconnect callback, and capture is re-established about once a second.
//
// Threading: one mutex (lock_) guards the spectrum record and the running child; it is held
// only to copy or replace values, never during reads, launches, waits, analysis or
// callbacks. snapshot() and clear_frequency() may be called from any thread at any time.
// start() and stop() are called from one controlling thread (the service core's start and
// stop sequences). Callbacks run on the capture thread; whatever they throw is ignored.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio_input.hpp"
#include "audio/spectrum.hpp"
#include "models.hpp"
#include "process.hpp"

namespace quillmere {

// The spectrum state record: the latest analysed frame and the capture's health.
struct SpectrumState {
  bool connected = false;
  long long sequence = 0;        // analysed frames since construction
  int sample_rate = 0;
  int low_hz = SPECTRUM_LOW_HZ;
  int high_hz = SPECTRUM_HIGH_HZ;
  std::vector<int> bins;         // SPECTRUM_BINS values 0..255; empty before the first frame
  std::optional<double> peak_dbfs;
  std::optional<double> rms_dbfs;
  std::optional<double> updated_at;  // wall-clock seconds of the last frame or failure
  std::optional<std::string> error;
};

// {connected, sequence, sample_rate, low_hz, high_hz, bins, peak_dbfs, rms_dbfs,
//  updated_at, error, transmit_locked}; absent values as null.
Json to_json(const SpectrumState& state);

class AudioSpectrumService {
 public:
  // Receives every complete frame (2*fft_size bytes of S16_LE mono) and the wall-clock
  // time in seconds taken just after it was read.
  using FrameCallback = std::function<void(const std::string& frame, double captured_at)>;
  // Told of every capture failure with the text written to the record's `error`.
  using DisconnectCallback = std::function<void(const std::optional<std::string>& message)>;

  static constexpr const char* THREAD_NAME = "ic705-audio-spe";  // "ic705-audio-spectrum", cut to 15
  static constexpr const char* RECONNECTING = "Reconnecting to radio USB audio";
  static constexpr const char* NOT_STARTED = "Audio capture has not started";
  static constexpr const char* OVERFLOW_TEXT = "Windows audio input overflow; capture recovered";
  static constexpr double STOP_WAIT_SECONDS = 3.0;       // stop() waits at most this for the thread
  static constexpr double CHILD_EXIT_SECONDS = 2.0;      // terminate, then kill after this
  static constexpr double RECONNECT_SECONDS = 1.0;       // pause before relaunching capture

  // Constructing touches no device. `input_api` is the capture library for the PortAudio
  // back end (PortAudio itself when null). Throws InvalidValue when fft_size is not a
  // power of two of at least 2 or the sample rate cannot hold the 100-3500 Hz passband.
  explicit AudioSpectrumService(std::string device = "plughw:CARD=CODEC,DEV=0", int sample_rate = CAPTURE_SAMPLE_RATE,
                                int fft_size = SPECTRUM_FFT_SIZE, FrameCallback frame_callback = {},
                                DisconnectCallback disconnect_callback = {},
                                std::shared_ptr<AudioInputApi> input_api = nullptr);
  // Stops capture and waits for the capture thread to end.
  ~AudioSpectrumService();
  AudioSpectrumService(const AudioSpectrumService&) = delete;
  AudioSpectrumService& operator=(const AudioSpectrumService&) = delete;

  // Starts the capture thread unless one is running. The frame counter starts at 0 again;
  // the record's `sequence` continues.
  void start();
  // Sets the stop flag, asks a running arecord to terminate and waits at most 3 seconds for
  // the capture thread. Leaves the spectrum record as it is.
  void stop();

  // A copy of the spectrum record.
  SpectrumState snapshot() const;
  // {connected, sequence, recommendation (find_clear_frequency over the snapshot's bins, or
  // null), transmit_locked}.
  Json clear_frequency() const;

  // Analyses one frame into the record (sets connected, clears error, increments sequence).
  // A frame of the wrong length changes nothing. Runs on the capture thread (or, in tests,
  // on the caller's thread while capture is stopped).
  void process_frame_(const std::string& raw);

  const std::string& device() const { return device_; }
  int sample_rate() const { return sample_rate_; }
  int fft_size() const { return fft_size_; }

 private:
  void run_();
  void run_arecord_();
  void run_portaudio_();
  // Reads one frame: stops early at end of stream or when stop is requested.
  std::string read_frame_(Child& child);
  // Counts a frame, hands it to the frame callback and analyses every second one.
  void deliver_frame_(const std::string& frame, long long& counter);
  // Takes the running child out of process_, terminates it and kills it after 2 s.
  void release_child_();
  void set_error_(const std::string& message);
  bool stop_requested_() const { return stop_flag_.load(); }
  // Waits up to `seconds` for the stop flag; true when it is set.
  bool wait_for_stop_(double seconds);

  const std::string device_;
  const int sample_rate_;
  const int fft_size_;
  const FrameCallback frame_callback_;
  const DisconnectCallback disconnect_callback_;
  const std::shared_ptr<AudioInputApi> input_api_;

  FrameAnalyzer analyzer_;  // capture thread only
  long long sequence_ = 0;  // capture thread only

  mutable std::mutex lock_;
  SpectrumState state_;             // guarded by lock_
  std::unique_ptr<Child> process_;  // guarded by lock_

  // The stop event and the thread-finished flag.
  std::atomic<bool> stop_flag_{false};
  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  bool thread_done_ = true;  // guarded by control_mutex_
  std::thread thread_;       // used by start/stop/destructor only
};

}  // namespace quillmere
