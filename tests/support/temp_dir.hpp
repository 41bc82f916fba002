// Test helpers for files: a temporary directory removed at scope end, and small executable
// scripts that stand in for outside programs.
#pragma once

#include <filesystem>
#include <string>

namespace quillmere::test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` (creating parent directories).
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Writes an executable "#!/bin/sh" script `name` into `dir` with the given body and returns
// its path.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

// Sets an environment variable for the scope of the object, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string key, const std::string& value);
  ~ScopedEnv();

 private:
  std::string key_;
  bool had_ = false;
  std::string old_;
};

}  // namespace quillmere::test_support
