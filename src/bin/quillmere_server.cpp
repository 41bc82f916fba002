// The headless host: loads the configuration, runs the start sequence, serves HTTP until
// SIGINT or SIGTERM, then runs the stop sequence.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "config.hpp"
#include "http/server.hpp"
#include "service/service_core.hpp"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8737;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--host") {
      if (!value(options.host)) return false;
    } else if (arg == "--port") {
      if (!value(text)) return false;
      char* end = nullptr;
      long port = std::strtol(text.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return false;
      options.port = static_cast<int>(port);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: quillmere-server [--host ADDR] [--port N]\n";
    return 2;
  }

  // Uploads of several megabytes come and go; keep their memory in the heap for the next
  // one instead of mapping fresh pages from the system every time.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);

  // Signals are taken by a thread of our own; every other thread (and child) has them blocked
  // or reset.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<quillmere::ServiceCore> core;
  try {
    core = std::make_unique<quillmere::ServiceCore>(quillmere::Settings::from_env());
  } catch (const std::exception& e) {
    std::cerr << "Quillmere configuration error: " << e.what() << "\n";
    return 1;
  }

  quillmere::http::ServerOptions server_options;
  server_options.static_root = core->static_root();
  server_options.allowed_hosts = core->components().settings.allowed_hosts;
  quillmere::http::HttpServer server(core->router(), server_options);
  int port = 0;
  try {
    port = server.listen(options.host, options.port);
  } catch (const std::exception& e) {
    std::cerr << "Quillmere cannot listen on " << options.host << ":" << options.port << ": " << e.what() << "\n";
    return 1;
  }
  try {
    core->start();
  } catch (const std::exception& e) {
    std::cerr << "Quillmere did not start: " << e.what() << "\n";
    return 1;
  }

  std::atomic<bool> signalled{false};
  std::thread signal_thread([&] {
    int received = 0;
    sigwait(&signals, &received);
    signalled = true;
    server.stop();
  });

  const std::string shown_host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  std::cout << "Quillmere listening on http://" << shown_host << ":" << port << std::endl;
  server.run();

  int status = 0;
  try {
    core->stop();
  } catch (const std::exception& e) {
    std::cerr << "Quillmere stop: " << e.what() << "\n";
    status = 1;
  }
  // The signal thread is waiting only when the server ended for another reason.
  if (!signalled) pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  return status;
}
