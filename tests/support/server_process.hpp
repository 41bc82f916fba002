// Starts build/quillmere-server --port 0 as a child process with its own data directory
// and environment, waits for its "Quillmere listening on http://HOST:PORT" line, and stops
// it with SIGTERM when destroyed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::test_support {

class ServerProcess {
 public:
  // `env` is added to (and overrides) the test's own environment. FT8_DATA_DIR defaults to a
  // fresh directory (data_dir()); FT8_RIGCTLD_PORT defaults to a closed port and
  // FT8_DECODER_ENABLED to "0" unless given. `path_prepend` goes in front of PATH (fake
  // programs).
  explicit ServerProcess(std::map<std::string, std::string> env = {}, const std::string& path_prepend = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }

  HttpResult get(const std::string& target, const std::map<std::string, std::string>& headers = {}) const;
  HttpResult post(const std::string& target, const std::string& body = "",
                  const std::map<std::string, std::string>& headers = {}) const;
  HttpResult put(const std::string& target, const std::string& body,
                 const std::map<std::string, std::string>& headers = {}) const;

  // Sends SIGTERM and waits (at most `seconds`); the exit status, or -1 when it did not end.
  int stop(double seconds = 15.0);
  // Sends SIGTERM without waiting; a later stop() waits for the end without signalling again.
  void request_stop();
  // Everything the server wrote on standard error so far.
  std::string stderr_text() const;

 private:
  TempDir dir_;
  std::filesystem::path data_dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool stop_requested_ = false;
  std::filesystem::path stderr_path_;
};

// A TCP port on 127.0.0.1 with nothing listening (bound once, then closed).
int closed_port();

}  // namespace quillmere::test_support
