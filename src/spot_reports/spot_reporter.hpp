// SpotReporter: reports the stations this receiver hears to the public propagation reporter.
// It listens to the decoder (each stored cycle's records, each change of the decoder's
// state), keeps the spots in a SpotQueue, and sends its datagrams from the thread
// "spot-reports" through a DatagramSender. Nothing is sent while the decoder is stopped;
// what is pending is sent by stop(). A send that fails is kept as the last error and tried
// again with the next timed datagram; it never stops the service.
//
// Threading: the listener's calls (decoder, capture and start/stop threads), status() (any
// thread) and the reporter's thread share mutex_, held only to hand spots over, copy the
// counters or take a datagram; never while a datagram is sent or a name is looked up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config.hpp"
#include "decoder/decoder_service.hpp"
#include "json.hpp"
#include "spot_reports/datagram_sender.hpp"
#include "spot_reports/spot_queue.hpp"

namespace quillmere {

struct SpotReportSettings {
  bool enabled = false;
  std::string server;  // "host:port" as configured (shown in the status)
  ReceiverInfo receiver;
  std::string own_call;
};

// The reporter's settings from the configuration: the receiver is the station's own call and
// locator, "Quillmere VERSION" and the antenna. Throws ConfigError when reports are on and
// FT8_STATION_GRID is not a 4- or 6-character Maidenhead locator.
SpotReportSettings spot_report_settings(const Settings& settings);

class SpotReporter {
 public:
  using Clock = std::function<double()>;  // wall-clock seconds since the Unix epoch

  // Touches no network. `sender` may be empty when reporting is off; `seed` drives the
  // random lags and the observation domain id (a fresh random one per run by default).
  SpotReporter(SpotReportSettings settings, std::unique_ptr<DatagramSender> sender, Clock clock = now_seconds,
               uint64_t seed = random_seed());
  // stop(), then waits for the reporter's thread.
  ~SpotReporter();
  SpotReporter(const SpotReporter&) = delete;
  SpotReporter& operator=(const SpotReporter&) = delete;

  // What the decoder's listener calls: cycle_stored hands the records over, decoder_state
  // tells whether the decoder is on. Both return at once.
  void cycle_stored(const std::vector<DecodeRecord>& records);
  void decoder_state(DecoderState state);

  // With reporting on: starts the timer and the reporter's thread (once). Off: nothing.
  void start();
  // Sends what is pending (whatever the timer and the decoder say), then ends the thread;
  // waits at most STOP_WAIT_SECONDS (a server name that does not resolve may take longer; the
  // destructor then waits for it).
  void stop();

  // {enabled, server, spots_sent, datagrams_sent, last_datagram_utc, next_datagram_in_seconds,
  //  spots_pending, last_error, transmit_locked}. Copies memory only.
  Json status() const;

  static constexpr double STOP_WAIT_SECONDS = 5.0;
  static uint64_t random_seed();

 private:
  void run();
  // Sends `datagram` without the lock (held on entry and on return); true when it left.
  bool send(Datagram datagram, std::unique_lock<std::mutex>& lock);

  const SpotReportSettings settings_;
  const std::unique_ptr<DatagramSender> sender_;  // used by the reporter's thread only
  const Clock clock_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the thread: stop, a full queue, the decoder's state
  std::condition_variable flushed_;  // stop(): the thread has sent what was pending
  SpotQueue queue_;                  // guarded by mutex_
  bool decoder_on_ = false;          // guarded by mutex_
  bool poked_ = false;               // guarded by mutex_: the queue filled or the decoder changed
  bool started_ = false;             // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  bool done_ = false;                // guarded by mutex_: the thread has flushed and ends

  std::thread thread_;  // start/stop path and destructor only
};

}  // namespace quillmere
