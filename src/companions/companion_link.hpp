// CompanionLink: Quillmere as a decoder that FT8 companion programs (mapping and alerting
// rosters, loggers, contest programs, award trackers) can listen to, over their UDP message
// protocol (message_codec.hpp), to one program's address or to a multicast group.
//
// Sends: Heartbeat at start and every 15 s; Status at start, on every change of the dial
// frequency or of the decoder's state, and once every 15-second cycle; one Decode for every
// decode record as it is stored; Clear when the band changes; Close at stop. Receives, on the
// same socket: Heartbeat (the schema the program speaks: the lowest heard is used), Replay
// (the newest cycle's decodes again, not new, then a Status), HaltTx (the emergency de-key),
// HighlightCallsign (kept in highlights()); Reply, FreeText, Location, Configure,
// SwitchConfiguration, Clear and Close are counted and ignored: Quillmere never transmits and
// no datagram stops or reconfigures it. Anything else is dropped and counted.
//
// Who is heard: for one program's address the socket is connected to it, so only datagrams
// from that address and port arrive; for a group the socket is bound to the interface's
// address and only datagrams from the group's port are taken. Every datagram goes to the
// configured address, never back to a sender. A Replay is answered at most once a second;
// a HaltTx that comes while a de-key is under way joins it.
//
// The dial frequency costs the radio nothing extra: it comes from the status texts the
// service reads anyway (the live feed, GET /api/v1/status), from the decoder's reading for
// each cycle (note_dial_frequency), and, at start and when neither gave one for a cycle, from
// one status read.
//
// Threading: the thread "quillmere-udp" runs an I/O context of its own that holds the socket
// and the timers; all sending and receiving happens there. The decoder's listener and
// note_dial_frequency only post work to it and never block; stats() and highlights() may be
// called from any thread (mutex_ guards the counters; the book has its own lock; the two are
// never held together). start() and stop() run on the service's start and stop path.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companions/companion_address.hpp"
#include "companions/highlights.hpp"
#include "companions/message_codec.hpp"
#include "config.hpp"
#include "decoder/decoder_service.hpp"
#include "json.hpp"

namespace quillmere {

namespace http {
class WorkLane;
}

// A program that sent us a datagram: the id it addressed, where it sent from, when, and the
// schema of its header.
struct CompanionProgram {
  std::string id;
  std::string address;  // "127.0.0.1:2237", "[::1]:2237"
  double last_heard = 0.0;
  std::uint32_t schema = 0;
  long long datagrams = 0;
};

// {id, address, last_heard_utc, schema, datagrams}
Json to_json(const CompanionProgram& program);

class CompanionLink : public std::enable_shared_from_this<CompanionLink> {
 public:
  // What the link is given by the service.
  struct Hooks {
    // The emergency de-key for a HaltTx from `program` (blocking; runs on `dekey_lane`).
    std::function<void(const CompanionProgram& program)> dekey;
    std::shared_ptr<http::WorkLane> dekey_lane;
    // The newest station status text that the service read for others ("" before any).
    // Must not block.
    std::function<std::string()> latest_status_text;
    // Hands `done` a station status text at most `max_age` old, reading the radio only when
    // there is none that young; `done` may run on any thread. Must not block.
    std::function<void(std::chrono::milliseconds max_age, std::function<void(const std::optional<std::string>&)> done)>
        status_text;
  };
  // How often things happen; tests shorten them.
  struct Timing {
    std::chrono::milliseconds heartbeat{15000};
    std::chrono::milliseconds status_peek{1000};  // how often the newest status text is looked at
    std::chrono::milliseconds cycle{15000};       // the Status of each cycle, on the cycle's start
    std::chrono::milliseconds replay_spacing{1000};
  };

  // Messages counted by name in stats(): sent ones, and received ones ("other" for a type
  // this side does not know).
  static constexpr std::array<const char*, 5> SENT_NAMES = {"heartbeat", "status", "decode", "clear", "close"};
  static constexpr std::array<const char*, 12> RECEIVED_NAMES = {
      "heartbeat", "clear", "reply",    "close",     "replay",               "halt_tx",
      "free_text", "location", "highlight_callsign", "switch_configuration", "configure", "other"};

  // Reads the FT8_UDP_* settings and the own call and locator; checks the form of
  // FT8_UDP_SERVER and throws ConfigError naming it. Touches no network.
  CompanionLink(const Settings& settings, Hooks hooks, Timing timing);
  explicit CompanionLink(const Settings& settings, Hooks hooks) : CompanionLink(settings, std::move(hooks), Timing{}) {}
  // Stops (sends Close when still running).
  ~CompanionLink();
  CompanionLink(const CompanionLink&) = delete;
  CompanionLink& operator=(const CompanionLink&) = delete;

  // True when FT8_UDP_SERVER is set.
  bool enabled() const { return server_.has_value(); }

  // Resolves the server, opens the socket, starts the thread and sends the first Heartbeat and
  // Status. Does nothing when off or already started. Throws std::runtime_error whose text
  // begins with the setting at fault when the server or interface cannot be used.
  void start();
  // Sends Close and ends the thread; returns once it has ended. Does nothing when not running.
  void stop();

  // The decoder's listener (add it before the decoder starts): decode records and states.
  DecoderListener decoder_listener();
  // A reading of the radio's dial frequency (nullopt: the radio did not answer). Any thread.
  void note_dial_frequency(std::optional<long long> frequency_hz);

  // {enabled, server, id, schema, sent{...}, received{...}, dropped, send_errors, last_error,
  //  programs[...], transmit_locked, highlights[...] (sorted by call)}
  Json stats() const;
  // The highlights companion programs asked for.
  const HighlightBook& highlights() const { return highlights_; }
  // The socket's local endpoint once started (tests send to it).
  std::optional<boost::asio::ip::udp::endpoint> local_endpoint() const;

  // Programs kept in stats() at most; a new one replaces the one heard longest ago.
  static constexpr size_t MAXIMUM_PROGRAMS = 16;

 private:
  using Clock = std::chrono::steady_clock;

  void open_socket();
  void receive();
  void handle_datagram(const std::string& bytes, const boost::asio::ip::udp::endpoint& sender);
  void act_on(const IncomingMessage& message, const CompanionProgram& program);
  void replay();
  void halt_tx(const CompanionProgram& program);
  void send(const std::string& datagram, MessageType type);
  void send_status();
  void send_heartbeat();
  void schedule_heartbeat();
  void schedule_status_peek();
  void schedule_cycle_status();
  void read_dial_frequency_when_stale();
  void apply_dial_frequency(std::optional<long long> frequency_hz);
  void apply_status_text(const std::optional<std::string>& text);
  void store_cycle(std::vector<DecodeRecord> records);
  void set_decoding(bool decoding);
  CompanionProgram heard_from(const IncomingMessage& message, const boost::asio::ip::udp::endpoint& sender);
  void count_dropped();
  void count_received(std::uint32_t type);
  Json counters_json() const;  // stats() without the highlights
  std::uint32_t schema() const { return schema_.load(); }

  // Immutable after construction.
  const std::string server_text_;
  const std::optional<HostPort> server_;
  const std::string id_;
  const int multicast_ttl_;
  const std::string interface_;
  const std::string station_call_;
  const std::string station_grid_;
  const Hooks hooks_;
  const Timing timing_;

  HighlightBook highlights_;

  // The I/O side: only touched on the thread (and by start() before it runs).
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer heartbeat_timer_;
  boost::asio::steady_timer peek_timer_;
  boost::asio::steady_timer cycle_timer_;
  boost::asio::steady_timer retry_timer_;  // a receive that failed is tried again
  CompanionAddress address_;
  std::array<char, 65536> buffer_{};
  boost::asio::ip::udp::endpoint sender_;
  std::optional<long long> dial_frequency_hz_;
  std::optional<Clock::time_point> dial_read_at_;  // when a reading last came (answered or not)
  std::string last_status_text_;
  bool decoding_ = false;
  std::vector<DecodeRecord> last_cycle_;  // the newest cycle's records; emptied by a Clear
  std::optional<Clock::time_point> last_replay_;
  std::thread thread_;  // start/stop path only
  std::atomic<bool> running_{false};
  std::atomic<std::uint32_t> schema_{FIRST_SCHEMA};
  std::atomic<bool> dekey_pending_{false};

  mutable std::mutex mutex_;  // guards everything below
  std::array<long long, SENT_NAMES.size()> sent_{};
  std::array<long long, RECEIVED_NAMES.size()> received_{};
  long long dropped_ = 0;
  long long send_errors_ = 0;
  std::optional<std::string> last_error_;
  std::vector<CompanionProgram> programs_;  // oldest heard first
  std::optional<std::uint32_t> lowest_schema_heard_;
  std::optional<boost::asio::ip::udp::endpoint> local_endpoint_;
};

}  // namespace quillmere
