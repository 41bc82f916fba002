#include "audio/audio_input.hpp"

#include <portaudio.h>

#include <limits>
#include <mutex>
#include <stdexcept>

#include "models.hpp"
#include "text.hpp"

namespace quillmere {
namespace {

std::runtime_error portaudio_error(PaError code) { return std::runtime_error(Pa_GetErrorText(code)); }

class PortAudioStream : public AudioInputStream {
 public:
  explicit PortAudioStream(PaStream* stream) : stream_(stream) {}
  ~PortAudioStream() override {
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

  bool read(std::string& buffer, int frames) override {
    buffer.resize(static_cast<size_t>(frames) * 2);
    const PaError result = Pa_ReadStream(stream_, buffer.data(), static_cast<unsigned long>(frames));
    if (result == paNoError) return false;
    if (result == paInputOverflowed) return true;
    throw portaudio_error(result);
  }

 private:
  PaStream* stream_;
};

class PortAudioApi : public AudioInputApi {
 public:
  void acquire() override {
    std::lock_guard<std::mutex> guard(mutex_);  // Pa_Initialize/Pa_Terminate are not thread-safe
    const PaError result = Pa_Initialize();
    if (result != paNoError) throw portaudio_error(result);
  }

  void release() override {
    std::lock_guard<std::mutex> guard(mutex_);
    Pa_Terminate();
  }

  std::unique_ptr<AudioInputStream> open(const AudioDeviceChoice& device, int sample_rate,
                                         int frames_per_buffer) override {
    const PaDeviceIndex index = resolve(device);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr) throw portaudio_error(paInvalidDevice);

    PaStreamParameters input{};
    input.device = index;
    input.channelCount = 1;
    input.sampleFormat = paInt16;
    input.suggestedLatency = info->defaultHighInputLatency;
    input.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    PaError result = Pa_OpenStream(&stream, &input, nullptr, static_cast<double>(sample_rate),
                                   static_cast<unsigned long>(frames_per_buffer), paNoFlag, nullptr, nullptr);
    if (result != paNoError) throw portaudio_error(result);
    auto owned = std::make_unique<PortAudioStream>(stream);
    result = Pa_StartStream(stream);
    if (result != paNoError) throw portaudio_error(result);
    return owned;
  }

 private:
  static PaDeviceIndex resolve(const AudioDeviceChoice& device) {
    const int count = Pa_GetDeviceCount();
    if (count < 0) throw portaudio_error(count);
    switch (device.kind) {
      case AudioDeviceChoice::Kind::Default: {
        const PaDeviceIndex index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice) throw std::runtime_error("No default audio input device");
        return index;
      }
      case AudioDeviceChoice::Kind::Index:
        if (device.index < 0 || device.index >= count) throw portaudio_error(paInvalidDevice);
        return static_cast<PaDeviceIndex>(device.index);
      case AudioDeviceChoice::Kind::Name:
        break;
    }
    // A name: the input device of exactly that name, else the first input device whose
    // name contains it (ignoring ASCII case).
    PaDeviceIndex partial = paNoDevice;
    const std::string wanted = to_lower_ascii(device.name);
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (info == nullptr || info->maxInputChannels < 1 || info->name == nullptr) continue;
      const std::string name = info->name;
      if (name == device.name) return i;
      if (partial == paNoDevice && to_lower_ascii(name).find(wanted) != std::string::npos) partial = i;
    }
    if (partial == paNoDevice) throw std::runtime_error("No audio input device named '" + device.name + "'");
    return partial;
  }

  std::mutex mutex_;
};

}  // namespace

AudioDeviceChoice parse_device_selector(const std::string& device) {
  AudioDeviceChoice choice;
  if (device == "default") return choice;
  if (device.rfind("sd:", 0) == 0) {
    long long index = 0;
    if (!parse_integer(std::string_view(device).substr(3), index)) {
      throw InvalidValue("Invalid Windows audio device selection");
    }
    choice.kind = AudioDeviceChoice::Kind::Index;
    choice.index = index;
    return choice;
  }
  choice.kind = AudioDeviceChoice::Kind::Name;
  choice.name = device;
  return choice;
}

std::shared_ptr<AudioInputApi> portaudio_input_api() {
  static const std::shared_ptr<AudioInputApi> api = std::make_shared<PortAudioApi>();
  return api;
}

}  // namespace quillmere
