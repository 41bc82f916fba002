// rigctld peers for tests.
//
// RealRigctld runs Hamlib's dummy rig (`rigctld -m 1 -P RIG -T 127.0.0.1 -t PORT`) on a free
// port. FakeRigctld is a scriptable daemon on 127.0.0.1:0 for what the dummy rig cannot do:
// per-command replies, refusing, closing without an answer, hanging, garbage, resets, and a
// record of every command received.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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

  // Reply for a command (matched on the whole command line, e.g. "f", "l SWR", "M PKTUSB 3000").
  // Commands without a reply answer `default_reply`.
  void reply(const std::string& command, const std::string& answer);
  // Replies used in turn for repeated commands (the last one repeats).
  void reply_sequence(const std::string& command, const std::vector<std::string>& answers);
  void set_default_reply(const std::string& answer);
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
  // The pause between the two halves of a Split answer.
  void set_split_pause(std::chrono::milliseconds pause);
  // Connections whose command has been read but not yet answered (hanging ones included).
  int open_exchanges() const { return open_exchanges_.load(); }
  // The most exchanges that were open at one time.
  int peak_open_exchanges() const { return peak_open_exchanges_.load(); }
  // Waits until `count` commands have been received; false after `timeout`.
  bool wait_received(size_t count, std::chrono::milliseconds timeout) const;

  // Every command line received, in order.
  std::vector<std::string> received() const;
  void clear_received();

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::vector<std::string>> replies_;
  std::map<std::string, size_t> reply_index_;
  std::string default_reply_ = "RPRT 0\n";
  std::map<std::string, Behavior> behaviors_;
  Behavior all_behavior_ = Behavior::Reply;
  int resets_left_ = 0;
  std::vector<std::string> received_;
  std::chrono::milliseconds reply_delay_{0};
  std::chrono::milliseconds split_pause_{100};
  std::atomic<int> open_exchanges_{0};
  std::atomic<int> peak_open_exchanges_{0};
  int hang_generation_ = 0;
  mutable std::condition_variable received_cv_;
  std::vector<std::thread> handlers_;
  std::condition_variable hang_cv_;
};

}  // namespace quillmere::test_support
