#include "radio/windows_ports.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
#include <portaudio.h>

#include <stdexcept>
#endif

namespace quillmere {

#ifdef _WIN32
namespace {

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// A device registry property as text (the first string of a multi-string); nothing when
// the device does not have it.
std::optional<std::string> device_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = 0;
  DWORD size = 0;
  SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<PBYTE>(buffer.data()),
                                         size, nullptr)) {
    return std::nullopt;
  }
  buffer.resize(wcslen(buffer.c_str()));
  return narrow(buffer);
}

std::optional<std::string> port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  wchar_t value[256] = {};
  DWORD size = sizeof(value) - sizeof(wchar_t);
  DWORD type = 0;
  LONG status = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return narrow(value);
}

std::optional<std::string> instance_id(HDEVINFO set, SP_DEVINFO_DATA& device) {
  wchar_t value[512] = {};
  if (!SetupDiGetDeviceInstanceIdW(set, &device, value, 511, nullptr)) return std::nullopt;
  return narrow(value);
}

// The four hex digits after `key` ("VID_", "PID_") in an instance id; empty when absent.
std::string id_field(const std::string& id, const std::string& key) {
  auto at = id.find(key);
  if (at == std::string::npos || id.size() < at + key.size() + 4) return {};
  return id.substr(at + key.size(), 4);
}

// The serial number a USB instance id carries: "USB\VID_0403&PID_6001\A5XK3RJT" (an id
// that Windows generated holds "&" and carries none) or "FTDIBUS\VID_0403+PID_6001+A5XK3RJTA\0000"
// (FTDI's driver appends the channel letter "A").
std::optional<std::string> usb_serial_number(const std::string& id) {
  if (id.rfind("USB\\", 0) == 0) {
    std::string last = id.substr(id.find_last_of('\\') + 1);
    if (last.empty() || last.find('&') != std::string::npos) return std::nullopt;
    return last;
  }
  if (id.rfind("FTDIBUS\\", 0) == 0) {
    auto start = id.find('+', id.find("PID_"));
    auto end = id.find('\\', 8);
    if (start == std::string::npos || end == std::string::npos || end <= start + 1) return std::nullopt;
    std::string serial = id.substr(start + 1, end - start - 1);
    if (serial.size() > 1 && serial.back() == 'A') serial.pop_back();
    return serial;
  }
  return std::nullopt;
}

// USB devices: "USB VID:PID=0403:6001 SER=A5XK3RJT"; any other device: its instance id
// as it stands ("ACPI\PNP0501\0").
std::string hardware_id(const std::string& id, const std::optional<std::string>& serial) {
  std::string vid = id_field(id, "VID_");
  std::string pid = id_field(id, "PID_");
  if ((id.rfind("USB\\", 0) != 0 && id.rfind("FTDIBUS\\", 0) != 0) || vid.empty() || pid.empty()) return id;
  std::string text = "USB VID:PID=" + vid + ":" + pid;
  if (serial) text += " SER=" + *serial;
  return text;
}

}  // namespace

std::optional<std::vector<PortInfo>> enumerate_serial_ports() {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("serial-port enumeration failed (error " + std::to_string(GetLastError()) + ")");
  }
  std::vector<PortInfo> ports;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    auto name = port_name(set, device);
    if (!name || name->rfind("LPT", 0) == 0) continue;  // parallel ports share the class
    PortInfo port;
    port.device = *name;
    port.description = device_property(set, device, SPDRP_FRIENDLYNAME);
    port.manufacturer = device_property(set, device, SPDRP_MFG);
    if (auto id = instance_id(set, device)) {
      port.serial_number = usb_serial_number(*id);
      port.hwid = hardware_id(*id, port.serial_number);
    }
    ports.push_back(std::move(port));
  }
  SetupDiDestroyDeviceInfoList(set);
  return ports;
}

std::optional<std::vector<AudioDeviceInfo>> enumerate_portaudio_devices() {
  if (Pa_Initialize() != paNoError) return std::nullopt;
  std::optional<std::vector<AudioDeviceInfo>> result;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count >= 0) {
    std::vector<AudioDeviceInfo> devices;
    for (PaDeviceIndex i = 0; i < count; ++i) {
      AudioDeviceInfo entry;
      entry.index = i;
      if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) {
        if (info->name) entry.name = std::string(info->name);
        entry.max_input_channels = info->maxInputChannels;
        entry.max_output_channels = info->maxOutputChannels;
      }
      devices.push_back(std::move(entry));
    }
    result = std::move(devices);
  }
  Pa_Terminate();
  return result;
}

#else

std::optional<std::vector<PortInfo>> enumerate_serial_ports() { return std::nullopt; }

std::optional<std::vector<AudioDeviceInfo>> enumerate_portaudio_devices() { return std::nullopt; }

#endif

}  // namespace quillmere
