#include "service/host.hpp"

#include <malloc.h>
#include <pthread.h>

#include "http/server.hpp"
#include "service/service_core.hpp"

namespace quillmere {

#ifndef _WIN32  // Windows: src/platform/stop_signals_win.cpp
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signals;
}

void tune_memory() {
  // Uploads of several megabytes come and go; the server gives their memory back after each
  // large body (malloc_trim), so the heap may keep smaller pieces meanwhile instead of
  // mapping fresh pages every time. A block of 4 MiB or more (an upload, the text of a
  // hostile record) is mapped on its own and goes back to the system when freed: malloc_trim
  // leaves the top of a thread's arena in place, and a thread that had held such a block
  // there kept its pages. Few arenas: the worker threads' requests are small.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 4);
}
#endif

ServiceHost::ServiceHost(const Settings& settings) : core_(std::make_unique<ServiceCore>(settings)) {
  http::ServerOptions options;
  options.static_root = core_->static_root();
  options.allowed_hosts = settings.allowed_hosts;
  options.io_context = core_->components().io;
  server_ = std::make_unique<http::HttpServer>(core_->router(), options);
}

ServiceHost::~ServiceHost() = default;

int ServiceHost::listen(const std::string& host, int port) { return server_->listen(host, port); }

void ServiceHost::start() { core_->start(); }

void ServiceHost::run() {
  server_->run();
  core_->stop();
}

void ServiceHost::stop() { server_->stop(); }

#ifndef _WIN32
StopSignalWatcher::StopSignalWatcher(const sigset_t& signals, std::function<void()> on_signal)
    : thread_([this, signals, on_signal = std::move(on_signal)] {
        int received = 0;
        sigwait(&signals, &received);
        if (!ending_) on_signal();
      }) {}

StopSignalWatcher::~StopSignalWatcher() {
  // The thread may still wait: wake it with a signal of its own, which it then ignores.
  ending_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

#endif

}  // namespace quillmere
