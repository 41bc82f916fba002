// The Windows device lists discovery needs, as plain records: the operating system's
// serial-port enumeration and PortAudio's device list. Elsewhere than Windows neither
// facility is available and both functions answer nothing.
//
// No state; safe on any thread (PortAudio is initialised and terminated around each query,
// which PortAudio reference-counts, so a capture stream open at the same time is unaffected).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One serial port as the enumeration reports it. Every field but `device` may be absent.
struct PortInfo {
  std::string device;  // "COM3"
  std::optional<std::string> description;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> interface;
  std::optional<std::string> hwid;  // "USB VID:PID=0403:6001 SER=A5XK3RJT", "ACPI\PNP0501\0"
  std::optional<std::string> serial_number;
};

// One entry of PortAudio's device list (every host API); `index` is its position, from 0.
// Channel counts are absent when the device does not report them.
struct AudioDeviceInfo {
  long long index = 0;
  std::optional<std::string> name;
  std::optional<long long> max_input_channels;
  std::optional<long long> max_output_channels;
};

// The serial ports of the system; nothing when the enumeration is not available (always,
// elsewhere than Windows). A failure while the facility lists the ports is thrown.
std::optional<std::vector<PortInfo>> enumerate_serial_ports();

// PortAudio's device list; nothing when PortAudio cannot be used or its device query fails
// (always, elsewhere than Windows).
std::optional<std::vector<AudioDeviceInfo>> enumerate_portaudio_devices();

}  // namespace quillmere
