// Helpers of the station tests: running programs of the build and the repository, reading a
// started program's output line by line, and a listening socket that keeps a port busy.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace quillmere::test_support {

inline const std::filesystem::path BUILD_DIR = QUILLMERE_BUILD_DIR;
inline const std::filesystem::path SOURCE_DIR = QUILLMERE_SOURCE_ROOT;

// The test's environment with `changes` applied (an empty value removes the key).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes);

// Runs to completion (time limit `seconds`) with the output captured.
ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  const std::optional<std::filesystem::path>& cwd = std::nullopt, double seconds = 120);

// Reads `child`'s output until a line containing `needle` (returned) or `seconds` pass
// (nothing). Everything read is appended to `seen`.
std::optional<std::string> wait_for_line(Child& child, const std::string& needle, double seconds, std::string& seen);

// A socket listening on 127.0.0.1 on a free port until destroyed.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quillmere::test_support
