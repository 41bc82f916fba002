// rigctld peers for tests.
//
// RealRigctld runs Hamlib's dummy rig (`rigctld -m 1 -P RIG -T 127.0.0.1 -t PORT`) on a free
// port. FakeRigctld is a scriptable daemon on 127.0.0.1:0 for what the dummy rig cannot do:
// per-command replies, a script for a radio with state (a mode per band, a cache), refusing,
// closing without an answer, hanging, slow answers, garbage, resets, and a record of every
// command received.
//
// Like rigctld, the fake serves any number of commands on one connection until the client
// half-closes, and answers a command sent in the extended form ("+f") with the echo of the
// command, the reply's lines and a closing "RPRT" line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::test_support {

class RealRigctld {
 public:
  RealRigctld();  // throws when rigctld cannot be started or does not answer in 10 s
  ~RealRigctld();
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class FakeRigctld {
 public:
  enum class Behavior {
    Reply,        // answer with the reply text of the command (default "RPRT 0\n")
    CloseSilent,  // read the command, close without answering
    Hang,         // read the command, never answer (until the fake stops)
    Reset,        // read the command, reset the connection (RST) without answering
    Split,        // answer in two TCP segments with a pause between, then close
  };

  FakeRigctld();
  ~FakeRigctld();

  int port() const { return port_; }

  // Reply for a command (matched on the whole command line without the extended form's "+",
  // e.g. "f", "l SWR", "M PKTUSB 3000"), in the plain form. Commands without a reply answer
  // `default_reply`. An empty reply closes the connection without an answer.
  void reply(const std::string& command, const std::string& answer);
  // Replies used in turn for repeated commands (the last one repeats).
  void reply_sequence(const std::string& command, const std::vector<std::string>& answers);
  void set_default_reply(const std::string& answer);
  // Asked first for every command (under the fake's lock, in the order commands arrive): a
  // reply in the plain form, or nothing to use the reply table.
  using Script = std::function<std::optional<std::string>(const std::string& command)>;
  void script(Script script);
  // Behaviour for one command (or for every command when `command` is empty).
  void behave(Behavior behavior, const std::string& command = "");
  // Resets only the first `count` connections, then answers normally.
  void reset_first(int count);
  // Stop accepting: later connections are refused.
  void refuse();
  // Ends every hang in progress: those connections close without an answer.
  void release_hangs();
  // Every answer waits this long before it is sent (lets exchanges overlap in tests).
  void set_reply_delay(std::chrono::milliseconds delay);
  // The answer to this command waits this long (a slow radio).
  void delay(const std::string& command, std::chrono::milliseconds delay);
  // The pause between the two halves of a Split answer.
  void set_split_pause(std::chrono::milliseconds pause);
  // Connections whose command has been read but not yet answered (hanging ones included).
  int open_exchanges() const { return open_exchanges_.load(); }
  // The most exchanges that were open at one time.
  int peak_open_exchanges() const { return peak_open_exchanges_.load(); }
  // Waits until `count` commands have been received; false after `timeout`.
  bool wait_received(size_t count, std::chrono::milliseconds timeout) const;

  // Every command line received, in order, without the extended form's "+".
  std::vector<std::string> received() const;
  void clear_received();
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void handle(int fd);
  // Answers one command; false when the connection ends with it.
  bool answer(int fd, const std::string& line);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::vector<std::string>> replies_;
  std::map<std::string, size_t> reply_index_;
  std::string default_reply_ = "RPRT 0\n";
  std::map<std::string, Behavior> behaviors_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  Script script_;
  Behavior all_behavior_ = Behavior::Reply;
  int resets_left_ = 0;
  std::vector<std::string> received_;
  std::chrono::milliseconds reply_delay_{0};
  std::chrono::milliseconds split_pause_{100};
  std::atomic<int> open_exchanges_{0};
  std::atomic<int> peak_open_exchanges_{0};
  std::atomic<int> connections_{0};
  int hang_generation_ = 0;
  mutable std::condition_variable received_cv_;
  std::vector<std::thread> handlers_;
  std::condition_variable hang_cv_;
};

// A radio with state, for FakeRigctld::script: its dial and mode, the modes and the highest
// frequency it can take (a change beyond them is accepted and ignored, as the TS-890S does
// with 2 m), a mode kept per band when `mode_per_band` (the band taken as the dial's whole
// megahertz), and rigctld's cache in front of it: while `cache_ms` is above 0, a read after a
// change answers what was asked for, not what the radio did. "\get_cache" and
// "\set_cache N" read and set `cache_ms`.
struct CatRadio {
  long long frequency_hz = 14074000;
  std::string mode = "USB";
  std::vector<std::string> modes = {"USB", "LSB", "PKTUSB", "PKTLSB", "CW", "CWR", "AM", "FM", "RTTY", "RTTYR"};
  long long highest_hz = 450000000;
  bool mode_per_band = false;
  std::map<long long, std::string> band_modes;  // whole megahertz -> mode
  long long cache_ms = 0;
  std::optional<std::string> asked_mode;  // what the cache holds after a change
  std::optional<long long> asked_frequency_hz;

  // The plain answer to one command, or nothing for the ones it does not know.
  std::optional<std::string> answer(const std::string& command);
  // Puts `radio` behind `fake` (the radio must outlive the fake's use of it).
  static void serve(FakeRigctld& fake, CatRadio& radio);
};

}  // namespace quillmere::test_support
