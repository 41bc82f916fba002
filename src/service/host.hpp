// The service host shared by the two programs, the headless server (src/bin) and the desktop
// launcher (src/desktop): the signal mask, the memory settings, the service core with its
// HTTP server, and listen -> start -> run -> stop.
//
// A ServiceHost is built and started on one thread; run() may then run on any thread and
// stop() may be called from any thread (a signal watcher, the window's thread).
#pragma once

#include <signal.h>
#if defined(_WIN32) && !defined(_POSIX)
#include <sys/types.h>
using sigset_t = _sigset_t;  // MinGW names it so only for _POSIX; stop requests: stop_signals_win.cpp
#endif

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config.hpp"

namespace quillmere {

class ServiceCore;
namespace http {
class HttpServer;
}

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later
// (the server's, the components', the children get them back), and ignores SIGPIPE. Call it
// first in main, before any thread starts. Returns the set it blocked.
sigset_t block_stop_signals();

// Memory settings for a long-running service: freed memory is given back to the system.
void tune_memory();

class ServiceHost {
 public:
  // Loads the service core from `settings` and builds its HTTP server (static files, Host
  // names). Throws what the core's construction throws (a configuration error).
  explicit ServiceHost(const Settings& settings);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Binds host:port and returns the bound port (port 0: one the system chose, still bound,
  // so no other program can take it in between). Throws std::system_error.
  int listen(const std::string& host, int port);
  // The start sequence; throws on its first failing step.
  void start();
  // Serves until stop(), then runs the stop sequence; rethrows the stop sequence's failure.
  void run();
  // Ends run(). Any thread, any number of times.
  void stop();

  ServiceCore& core() { return *core_; }

 private:
  std::unique_ptr<ServiceCore> core_;
  std::unique_ptr<http::HttpServer> server_;
};

// Calls `on_signal` on a thread of its own when SIGINT or SIGTERM arrives; the signals must
// be blocked (block_stop_signals). Destruction ends the thread whether or not a signal came.
class StopSignalWatcher {
 public:
  StopSignalWatcher(const sigset_t& signals, std::function<void()> on_signal);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  std::atomic<bool> ending_{false};  // set by the destructor before it wakes the thread
  std::thread thread_;
};

}  // namespace quillmere
