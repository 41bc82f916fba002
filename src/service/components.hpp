// The service's components, created once when the service core is loaded; each is set
// then and lives as long as the core. The routes do not see this record: each routes file
// is given references to what it uses, checked once when the service is wired.
// Settings are immutable; each component protects itself (see its header).
#pragma once

#include <filesystem>
#include <memory>

#include "config.hpp"

namespace boost::asio {
class io_context;
}

namespace quillmere {

namespace http {
class WorkLane;
}

class Database;
class EventPruner;
class SafetyController;
class RadioOwner;
class Ft8DecoderService;
class AudioSpectrumService;
class CountryData;
class SpotReporter;
class SharedStatus;
class CompanionLink;
class SpotStore;
class SpotRecorder;

// System files the service reads. The defaults are the real ones; tests point them at
// files of their own.
struct SystemPaths {
  std::filesystem::path dev_root = "/";                              // holds dev/serial/by-id, dev/ttyUSB*
  std::filesystem::path asound_cards = "/proc/asound/cards";
  std::filesystem::path asound_pcm = "/proc/asound/pcm";
  std::filesystem::path radio_config = "/etc/quillmere/radio.json";  // applier's current configuration
};

// The lanes that blocking handlers run on, one per resource (the radio's is its owner's).
// A route without a lane runs on the server's general workers.
struct Lanes {
  std::shared_ptr<http::WorkLane> database;  // the station database and files
  std::shared_ptr<http::WorkLane> programs;  // child programs (rigctl, ...)
  std::shared_ptr<http::WorkLane> dekey;     // the emergency de-key: never behind other work
  std::shared_ptr<http::WorkLane> lookups;   // name lookups and connection checks of the setup probe
};

struct Components {
  // The I/O context the server runs: its connections, and the radio's status reads beside
  // them. Declared first, so that it goes last.
  std::shared_ptr<boost::asio::io_context> io;
  Settings settings;
  SystemPaths system;
  std::shared_ptr<Database> database;
  std::shared_ptr<EventPruner> event_pruner;  // keeps the event log to its retention
  std::shared_ptr<SafetyController> safety;
  std::shared_ptr<RadioOwner> radio;  // every rigctld exchange goes through it
  std::shared_ptr<Ft8DecoderService> decoder_service;
  std::shared_ptr<AudioSpectrumService> audio_service;
  std::shared_ptr<CountryData> country;  // the country file's DXCC table, read at the start
  std::shared_ptr<SpotReporter> spot_reporter;  // hears the decoder; off unless configured
  Lanes lanes;
  // The station status read for every reader at once (GET /api/v1/status, the live feed, the
  // companion link).
  std::shared_ptr<SharedStatus> shared_status;
  // Companion programs' link (the FT8 UDP message protocol); off unless FT8_UDP_SERVER is set.
  std::shared_ptr<CompanionLink> companions;
  // The band history: every decode kept as a spot (in the station database's file), written
  // by the recorder as the decoder stores each cycle, kept to FT8_SPOT_RETENTION_DAYS.
  std::shared_ptr<SpotStore> spots;
  std::shared_ptr<SpotRecorder> spot_recorder;
  std::shared_ptr<EventPruner> spot_pruner;
};

}  // namespace quillmere
