// The headless server: loads the configuration, runs the start sequence, serves HTTP until
// SIGINT or SIGTERM, then runs the stop sequence.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "config.hpp"
#include "service/host.hpp"
#include "version.hpp"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8737;
  bool help = false;
  bool version = false;
};

constexpr const char* HELP = R"(usage: quillmere-server [--host ADDR] [--port N] [--version] [--help]

Quillmere, the FT8 station service: serves the station page and the API under /api/v1.
  --host ADDR   address to listen on (default 127.0.0.1)
  --port N      port to listen on (default 8737; 0 takes a free port)
  --version     print the version and exit
  --help        print this text and exit

Settings come from the environment, read once at start:
  FT8_DATA_DIR          everything the service writes (default ./data)
  FT8_STATION_CALL, FT8_STATION_GRID      own callsign and locator
  FT8_RIGCTLD_HOST, FT8_RIGCTLD_PORT      the rigctld daemon (127.0.0.1, 4532)
  FT8_RIGCTLD_TIMEOUT_SECONDS   how long one rigctld exchange may take (8)
  FT8_AUDIO_DEVICE      capture device: ALSA name, "default" or "sd:N"
  FT8_DECODER_ENABLED   1: decode FT8 with sox and jt9
  FT8_JT9_TIME_LIMIT_SECONDS    how long jt9 may take to decode one cycle (20)
  FT8_ADMIN_TOKEN       bearer token for the guarded endpoints (empty refuses them)
  FT8_LIVE_RADIO        1: transmit permission for the rigctld client (needs the token)
  FT8_FAIL_CLOSED       1: a preflight without SWR telemetry stops
  FT8_SPOT_REPORTS      1: report the stations heard to the propagation reporter
  FT8_SPOT_REPORT_SERVER, FT8_ANTENNA     the reporter (report.pskreporter.info:4739), the antenna
  FT8_RIG_MODEL_ID, FT8_RIG_NAME, FT8_RIG_CONNECTION, FT8_RIG_PORT, FT8_RIG_BAUD,
  FT8_RIG_PTT, FT8_RIG_CIV_ADDRESS        the configured radio
  FT8_COUNTRY_FILE      the DXCC country file (default /usr/share/hamradio-files/cty.csv)
  FT8_UDP_SERVER        host:port of a companion program or multicast group (empty: off)
  FT8_UDP_ID, FT8_UDP_MULTICAST_TTL, FT8_UDP_INTERFACE  its id ("Quillmere"), a group's
                        time to live (1) and interface (a name or address; empty: loopback)
  FT8_EVENT_RETENTION_DAYS   days the event log keeps an event (default 90)
  FT8_SPOT_RETENTION_DAYS    days the band history keeps a spot (default 30; 0: none)
  FT8_MIN_FREE_MB       ADIF imports are refused below this free disk space (default 200; 0: never)
  QUILLMERE_RUNTIME_DIR    a directory searched first for outside programs
  QUILLMERE_RESOURCE_ROOT  where static/ is (default: beside the installed program)
)";

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--host") {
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
    std::cerr << "usage: quillmere-server [--host ADDR] [--port N] [--version] [--help]\n";
    return 2;
  }
  if (options.help) {
    std::cout << HELP;
    return 0;
  }
  if (options.version) {
    std::cout << "quillmere-server " << quillmere::VERSION << "\n";
    return 0;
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
