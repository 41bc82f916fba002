// The capture library behind the device selectors "default" and "sd:N" (and, on Windows,
// device names): PortAudio, reached only through this small interface so that the capture
// loop does not depend on the library's calls and tests can put a stand-in in its place.
//
// Threading: an AudioInputApi may be used from several threads; an AudioInputStream from
// the one thread that opened it.
#pragma once

#include <memory>
#include <string>

namespace quillmere {

// Which input device a selector names.
struct AudioDeviceChoice {
  enum class Kind { Default, Index, Name };
  Kind kind = Kind::Default;
  long long index = 0;  // Kind::Index
  std::string name;     // Kind::Name
};

// "default" → the default input; "sd:" followed by decimal integer text → that index in
// the library's device list; any other text → a device name. Throws InvalidValue with
// "Invalid Windows audio device selection" when the text after "sd:" is not an integer.
AudioDeviceChoice parse_device_selector(const std::string& device);

// One open mono 16-bit input stream. Closed when destroyed.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  // Blocks until `frames` samples have been read into `buffer` (replaced by their bytes,
  // signed 16-bit in host order). Returns true when input was lost to an overflow before
  // these samples (the samples themselves are good). Throws std::runtime_error with the
  // library's text on failure.
  virtual bool read(std::string& buffer, int frames) = 0;
};

class AudioInputApi {
 public:
  virtual ~AudioInputApi() = default;
  // Makes the library ready; throws std::runtime_error with its text when it cannot be
  // loaded. Each successful call is balanced by one release().
  virtual void acquire() = 0;
  virtual void release() = 0;
  // Opens and starts an input stream: 1 channel, signed 16-bit samples, `sample_rate`,
  // `frames_per_buffer` samples per block. Throws std::runtime_error with the library's
  // text (or "No default audio input device" / "No audio input device named '...'").
  virtual std::unique_ptr<AudioInputStream> open(const AudioDeviceChoice& device, int sample_rate,
                                                 int frames_per_buffer) = 0;
};

// The PortAudio implementation (one shared instance).
std::shared_ptr<AudioInputApi> portaudio_input_api();

}  // namespace quillmere
