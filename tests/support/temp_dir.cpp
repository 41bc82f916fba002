#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>

#include <random>

#include "platform/win_text.hpp"
#include "platform_support.hpp"
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere::test_support {
namespace fs = std::filesystem;

#ifdef _WIN32
// Windows: a name with a blank and a non-ASCII letter, as a user's profile path may hold.
TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / path_from_utf8("quillmere test \xc3\xa9-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}
#else
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quillmere-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path path = dir / name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
#ifndef _WIN32
  ::chmod(path.c_str(), 0755);
#endif
  return path;
}

#ifdef _WIN32
// The C runtime's copy and the system's environment both change (_wputenv_s); an empty
// value removes the key there.
ScopedEnv::ScopedEnv(std::string key, const std::string& value) : key_(std::move(key)) {
  if (auto old = win::getenv_utf8(key_)) {
    had_ = true;
    old_ = *old;
  }
  _wputenv_s(win::widen(key_).c_str(), win::widen(value).c_str());
}

ScopedEnv::~ScopedEnv() { _wputenv_s(win::widen(key_).c_str(), had_ ? win::widen(old_).c_str() : L""); }
#else
ScopedEnv::ScopedEnv(std::string key, const std::string& value) : key_(std::move(key)) {
  if (const char* old = std::getenv(key_.c_str())) {
    had_ = true;
    old_ = old;
  }
  ::setenv(key_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(key_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(key_.c_str());
  }
}
#endif

}  // namespace quillmere::test_support
