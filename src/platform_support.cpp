#include "platform_support.hpp"

#include <cstdlib>

#ifdef _WIN32
#include "platform/win_text.hpp"
#endif

#include "process.hpp"
#include "text.hpp"

namespace quillmere {
namespace fs = std::filesystem;

Platform current_platform() {
#ifdef _WIN32
  return Platform::Windows;
#else
  return Platform::Posix;
#endif
}

bool is_windows() { return current_platform() == Platform::Windows; }

fs::path path_from_utf8(const std::string& text) {
#ifdef _WIN32
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
  return fs::path(text);
#endif
}

EnvLookup process_env() {
  return [](const std::string& key) -> std::optional<std::string> {
#ifdef _WIN32
    return win::getenv_utf8(key);
#else
    const char* value = std::getenv(key.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
#endif
  };
}

fs::path home_directory() {
#ifdef _WIN32
  if (auto profile = win::getenv_utf8("USERPROFILE"); profile && !profile->empty()) return path_from_utf8(*profile);
  auto drive = win::getenv_utf8("HOMEDRIVE");
  auto path = win::getenv_utf8("HOMEPATH");
  if (drive && path) return path_from_utf8(*drive + *path);
  return fs::path("C:\\");
#else
  const char* home = std::getenv("HOME");
  return home ? fs::path(home) : fs::path("/");
#endif
}

fs::path default_data_dir(Platform platform, const EnvLookup& env, const fs::path& home, const fs::path& cwd) {
  if (platform == Platform::Windows) {
    for (const char* key : {"LOCALAPPDATA", "APPDATA"}) {
      auto value = env(key);
      if (value && !value->empty()) return path_from_utf8(*value) / "Quillmere";
    }
    return home / "Quillmere";
  }
  return (cwd / "data").lexically_normal();
}

fs::path default_data_dir() {
  return default_data_dir(current_platform(), process_env(), home_directory(), fs::current_path());
}

// The installed layout's resource directory for a program at `executable`, or nothing.
static std::optional<fs::path> installed_resource_root(const fs::path& executable) {
  const fs::path candidate = executable.parent_path().parent_path() / "share" / "quillmere";
  std::error_code ec;
  if (fs::is_directory(candidate / "static", ec)) return candidate;
  return std::nullopt;
}

fs::path resource_root() {
#ifdef _WIN32
  // Installed (and in the build directory): static/ beside the program.
  if (auto root = win::getenv_utf8("QUILLMERE_RESOURCE_ROOT"); root && !root->empty()) return path_from_utf8(*root);
  std::wstring module(32768, L'\0');
  module.resize(GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
  const fs::path beside = fs::path(module).parent_path();
  std::error_code ec;
  if (!module.empty() && fs::is_directory(beside / "static", ec)) return beside;
  return path_from_utf8(QUILLMERE_SOURCE_ROOT);
#else
  if (const char* root = std::getenv("QUILLMERE_RESOURCE_ROOT"); root && *root) return fs::path(root);
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto installed = installed_resource_root(executable)) return *installed;
  }
  return fs::path(QUILLMERE_SOURCE_ROOT);
#endif
}

fs::path program_directory() {
#ifdef _WIN32
  std::wstring module(32768, L'\0');
  module.resize(GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
  if (!module.empty()) return fs::path(module).parent_path();
#else
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return executable.parent_path();
#endif
  return fs::current_path();
}

fs::path default_country_file(Platform platform, const fs::path& program_dir) {
  if (platform == Platform::Windows) return program_dir / "cty.csv";
  return "/usr/share/hamradio-files/cty.csv";
}

std::optional<std::string> find_binary(const std::string& name, Platform platform, const EnvLookup& env,
                                       const fs::path& resource,
                                       const std::function<std::optional<std::string>(const std::string&)>& path_search) {
  std::string file_name = name;
  if (platform == Platform::Windows) {
    std::string lower = to_lower_ascii(name);
    if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".exe") != 0) file_name += ".exe";
  }
  std::vector<fs::path> candidates;
  if (auto runtime = env("QUILLMERE_RUNTIME_DIR"); runtime && !runtime->empty()) {
    candidates.push_back(path_from_utf8(*runtime) / path_from_utf8(file_name));
  }
  candidates.push_back(resource / "runtime" / "bin" / file_name);
  candidates.push_back(resource / "runtime" / "hamlib" / "bin" / file_name);
  candidates.push_back(resource / file_name);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  if (auto hit = path_search(file_name)) return hit;
  if (auto hit = path_search(name)) return hit;
  return std::nullopt;
}

std::optional<std::string> find_binary(const std::string& name) {
  return find_binary(name, current_platform(), process_env(), resource_root(),
                     [](const std::string& file) -> std::optional<std::string> {
                       auto hit = which(file);
                       if (!hit) return std::nullopt;
                       return hit->string();
                     });
}

std::string default_audio_device(Platform platform) {
  return platform == Platform::Windows ? "default" : "plughw:CARD=CODEC,DEV=0";
}

std::string default_audio_device() { return default_audio_device(current_platform()); }

std::optional<std::uintmax_t> free_disk_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(path, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return space.available;
}

}  // namespace quillmere
