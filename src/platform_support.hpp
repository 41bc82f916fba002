// Decisions that differ between Windows and other systems.
//
// The pure forms take the platform and the environment as parameters so both branches
// can be exercised anywhere; the plain forms use the running system. No state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillmere {

enum class Platform { Windows, Posix };

// The system this program runs on.
Platform current_platform();
bool is_windows();

// A path from UTF-8 text. (Text in this program is UTF-8; on Windows a path built from a
// plain string would read its bytes in the ANSI code page instead.) path.string() gives
// UTF-8 back.
std::filesystem::path path_from_utf8(const std::string& text);

// The user's home directory: HOME; on Windows USERPROFILE.
std::filesystem::path home_directory();

// Looks an environment variable up (UTF-8 text); nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

// Windows: "<first non-empty of LOCALAPPDATA, APPDATA, home>/Quillmere".
// Elsewhere: "./data" made absolute against `cwd`. Never creates the directory.
std::filesystem::path default_data_dir(Platform platform, const EnvLookup& env, const std::filesystem::path& home,
                                       const std::filesystem::path& cwd);
std::filesystem::path default_data_dir();

// The directory holding the service's resources ("static/", "runtime/"): the
// QUILLMERE_RESOURCE_ROOT directory when set; for an installed program
// (PREFIX/bin/quillmere-server) PREFIX/share/quillmere when it holds "static/", whatever the
// working directory; otherwise the source tree the program was built from.
std::filesystem::path resource_root();

// The directory that holds the running program.
std::filesystem::path program_directory();

// The country file of DXCC entities when none is configured: on Windows cty.csv beside the
// program (the installer puts it there), elsewhere Debian's (package hamradio-files).
std::filesystem::path default_country_file(Platform platform, const std::filesystem::path& program_dir);

// Locates an external program: QUILLMERE_RUNTIME_DIR, then resource_root()/runtime/bin,
// runtime/hamlib/bin and resource_root() itself (regular files only, links followed),
// then PATH for the searched name and then for the bare name. On Windows the searched name
// gets ".exe" unless it already ends so (any case).
// `path_search` answers the PATH lookup of a file name.
std::optional<std::string> find_binary(const std::string& name, Platform platform, const EnvLookup& env,
                                       const std::filesystem::path& resource,
                                       const std::function<std::optional<std::string>(const std::string&)>& path_search);
std::optional<std::string> find_binary(const std::string& name);

// Bytes free to this process on the disk that holds `path`; nothing when it cannot be read.
std::optional<std::uintmax_t> free_disk_bytes(const std::filesystem::path& path);

// "default" on Windows, "plughw:CARD=CODEC,DEV=0" elsewhere.
std::string default_audio_device(Platform platform);
std::string default_audio_device();

}  // namespace quillmere
