// The headless server: loads the configuration, runs the start sequence, serves HTTP until
// SIGINT or SIGTERM, then runs the stop sequence.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "config.hpp"
#include "service/host.hpp"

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
  const sigset_t signals = quillmere::block_stop_signals();
  quillmere::tune_memory();

  std::unique_ptr<quillmere::ServiceHost> host;
  try {
    host = std::make_unique<quillmere::ServiceHost>(quillmere::Settings::from_env());
  } catch (const std::exception& e) {
    std::cerr << "Quillmere configuration error: " << e.what() << "\n";
    return 1;
  }
  int port = 0;
  try {
    port = host->listen(options.host, options.port);
  } catch (const std::exception& e) {
    std::cerr << "Quillmere cannot listen on " << options.host << ":" << options.port << ": " << e.what() << "\n";
    return 1;
  }
  try {
    host->start();
  } catch (const std::exception& e) {
    std::cerr << "Quillmere did not start: " << e.what() << "\n";
    return 1;
  }

  quillmere::StopSignalWatcher watcher(signals, [&] { host->stop(); });
  const std::string shown_host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  std::cout << "Quillmere listening on http://" << shown_host << ":" << port << std::endl;
  try {
    host->run();
  } catch (const std::exception& e) {
    std::cerr << "Quillmere stop: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
