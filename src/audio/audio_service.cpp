#include "audio/audio_service.hpp"

#ifndef _WIN32
#include <poll.h>
#endif
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform_support.hpp"

namespace quillmere {
namespace {

// How often a read waiting for arecord's output looks at the stop flag.
constexpr int READ_POLL_MS = 100;

std::chrono::duration<double> seconds(double value) { return std::chrono::duration<double>(value); }

bool uses_portaudio(const std::string& device) {
  return is_windows() || device == "default" || device.rfind("sd:", 0) == 0;
}

}  // namespace

Json to_json(const SpectrumState& state) {
  Json j = Json::object();
  j["connected"] = state.connected;
  j["sequence"] = state.sequence;
  j["sample_rate"] = state.sample_rate;
  j["low_hz"] = state.low_hz;
  j["high_hz"] = state.high_hz;
  j["bins"] = state.bins;
  j["peak_dbfs"] = or_null(state.peak_dbfs);
  j["rms_dbfs"] = or_null(state.rms_dbfs);
  j["updated_at"] = or_null(state.updated_at);
  j["error"] = or_null(state.error);
  mark_transmit_locked(j);
  return j;
}

AudioSpectrumService::AudioSpectrumService(std::string device, int sample_rate, int fft_size,
                                           FrameCallback frame_callback, DisconnectCallback disconnect_callback,
                                           std::shared_ptr<AudioInputApi> input_api)
    : device_(std::move(device)),
      sample_rate_(sample_rate),
      fft_size_(fft_size),
      frame_callback_(std::move(frame_callback)),
      disconnect_callback_(std::move(disconnect_callback)),
      input_api_(std::move(input_api)),
      analyzer_(fft_size, sample_rate) {
  state_.sample_rate = sample_rate_;
  state_.error = NOT_STARTED;
}

AudioSpectrumService::~AudioSpectrumService() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void AudioSpectrumService::start() {
  {
    std::lock_guard<std::mutex> guard(control_mutex_);
    if (thread_.joinable() && !thread_done_) return;
  }
  if (thread_.joinable()) thread_.join();  // a thread that has already ended
  {
    std::lock_guard<std::mutex> guard(control_mutex_);
    stop_flag_ = false;
    thread_done_ = false;
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), THREAD_NAME);
    try {
      run_();
    } catch (...) {
      // Nothing may escape a thread; run_ reports its own failures in the record.
    }
    {
      std::lock_guard<std::mutex> guard(control_mutex_);
      thread_done_ = true;
    }
    control_cv_.notify_all();
  });
}

void AudioSpectrumService::stop() {
  {
    std::lock_guard<std::mutex> guard(control_mutex_);
    stop_flag_ = true;
  }
  control_cv_.notify_all();
  {
    // The signal is sent under the lock so that the capture thread cannot reap and release
    // this child at the same moment (sending a signal does not block).
    std::lock_guard<std::mutex> guard(lock_);
    if (process_) process_->terminate();
  }
  bool done;
  {
    std::unique_lock<std::mutex> guard(control_mutex_);
    done = control_cv_.wait_for(guard, seconds(STOP_WAIT_SECONDS), [this] { return thread_done_; });
  }
  if (done && thread_.joinable()) thread_.join();
}

SpectrumState AudioSpectrumService::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

Json AudioSpectrumService::clear_frequency() const {
  const SpectrumState state = snapshot();
  const auto recommendation = find_clear_frequency(state.bins, state.low_hz, state.high_hz);

  Json payload = Json::object();
  payload["connected"] = state.connected;
  payload["sequence"] = state.sequence;
  payload["recommendation"] = recommendation ? to_json(*recommendation) : Json(nullptr);
  mark_transmit_locked(payload);
  return payload;
}

void AudioSpectrumService::process_frame_(const std::string& raw) {
  auto levels = analyzer_.analyze(raw);
  if (!levels) return;
  ++sequence_;
  const double now = now_seconds();

  std::lock_guard<std::mutex> guard(lock_);
  state_.connected = true;
  state_.sequence = sequence_;
  state_.bins = std::move(levels->bins);
  state_.peak_dbfs = levels->peak_dbfs;
  state_.rms_dbfs = levels->rms_dbfs;
  state_.updated_at = now;
  state_.error.reset();
}

void AudioSpectrumService::run_() {
  if (uses_portaudio(device_)) {
    run_portaudio_();
  } else {
    run_arecord_();
  }
}

void AudioSpectrumService::deliver_frame_(const std::string& frame, long long& counter) {
  ++counter;
  if (frame_callback_) {
    try {
      frame_callback_(frame, now_seconds());
    } catch (...) {
      // A consumer's failure must not stop capture or the analysis of this frame.
    }
  }
  if (counter % 2 == 0) process_frame_(frame);
}

std::string AudioSpectrumService::read_frame_(Child& child) {
  const size_t wanted = static_cast<size_t>(fft_size_) * 2;
  std::string frame(wanted, '\0');
  size_t got = 0;
  while (got < wanted && !stop_requested_()) {
#ifndef _WIN32  // Windows captures through PortAudio only; there the read blocks.
    pollfd waiting{child.output_fd(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, READ_POLL_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (ready == 0) continue;
#endif
    const size_t n = child.read_some(frame.data() + got, wanted - got);
    if (n == 0) break;  // end of stream
    got += n;
  }
  frame.resize(got);
  return frame;
}

void AudioSpectrumService::release_child_() {
  std::unique_ptr<Child> child;
  {
    std::lock_guard<std::mutex> guard(lock_);
    child = std::move(process_);
  }
  if (!child) return;
  child->close_output();
  if (child->running()) child->terminate();
  child->wait_for(CHILD_EXIT_SECONDS);
  if (child->running()) child->kill();
  // Destroying the Child reaps it.
}

void AudioSpectrumService::run_arecord_() {
  const size_t frame_bytes = static_cast<size_t>(fft_size_) * 2;
  long long counter = 0;
  while (!stop_requested_()) {
    try {
      Command command;
      command.argv = {"arecord", "-q", "-D", device_, "-t", "raw", "-f", "S16_LE",
                   "-r", std::to_string(sample_rate_), "-c", "1"};
      auto child = std::make_unique<Child>(Child::spawn(command, Child::Output::Pipe, false));
      Child* running = child.get();  // stays alive until release_child_ on this thread
      {
        std::lock_guard<std::mutex> guard(lock_);
        process_ = std::move(child);
      }
      if (running->output_fd() < 0) throw std::runtime_error("Audio stream did not open");
      while (!stop_requested_()) {
        const std::string frame = read_frame_(*running);
        if (frame.size() < frame_bytes) break;
        deliver_frame_(frame, counter);
      }
    } catch (const std::exception& failure) {
      set_error_(failure.what());
    } catch (...) {
      set_error_("Audio capture failed");
    }
    release_child_();
    if (wait_for_stop_(RECONNECT_SECONDS)) break;
    set_error_(RECONNECTING);
  }
}

void AudioSpectrumService::run_portaudio_() {
  const std::shared_ptr<AudioInputApi> api = input_api_ ? input_api_ : portaudio_input_api();
  try {
    api->acquire();
  } catch (const std::exception& failure) {
    set_error_(std::string("Windows audio support is unavailable: ") + failure.what());
    return;
  }
  struct Release {
    AudioInputApi& api;
    ~Release() { api.release(); }
  } release{*api};

  AudioDeviceChoice choice;
  try {
    choice = parse_device_selector(device_);
  } catch (const InvalidValue& failure) {
    set_error_(failure.what());
    return;
  }

  const size_t frame_bytes = static_cast<size_t>(fft_size_) * 2;
  long long counter = 0;
  std::string frame;
  while (!stop_requested_()) {
    try {
      const std::unique_ptr<AudioInputStream> stream = api->open(choice, sample_rate_, fft_size_);
      while (!stop_requested_()) {
        const bool overflowed = stream->read(frame, fft_size_);
        if (frame.size() != frame_bytes) continue;
        deliver_frame_(frame, counter);
        if (overflowed) {
          std::lock_guard<std::mutex> guard(lock_);
          state_.error = OVERFLOW_TEXT;
        }
      }
    } catch (const std::exception& failure) {
      set_error_(failure.what());
    } catch (...) {
      set_error_("Audio capture failed");
    }
    if (wait_for_stop_(RECONNECT_SECONDS)) break;
    set_error_(RECONNECTING);
  }
}

void AudioSpectrumService::set_error_(const std::string& message) {
  const double now = now_seconds();
  {
    std::lock_guard<std::mutex> guard(lock_);
    state_.connected = false;
    state_.error = message;
    state_.updated_at = now;
  }
  if (disconnect_callback_) {
    try {
      disconnect_callback_(message);
    } catch (...) {
      // The consumer's failure is its own.
    }
  }
}

bool AudioSpectrumService::wait_for_stop_(double wait_seconds) {
  std::unique_lock<std::mutex> guard(control_mutex_);
  return control_cv_.wait_for(guard, seconds(wait_seconds), [this] { return stop_flag_.load(); });
}

}  // namespace quillmere
