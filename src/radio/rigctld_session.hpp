// RigctldSession: the rigctld commands of one radio operation, in turn on one connection.
//
// Each command goes out in the daemon's extended form ("+f"), whose answer ends with a
// "RPRT" line of its own, so that the answers on one connection are told apart; the answer
// is handed on as the plain form's lines (the values, or the error report line). One
// connection per operation rather than per command spares the radio the power-state query
// that rigctld makes on every new connection.
//
// A command the daemon drops (it resets the connection, or closes it without a byte of the
// answer) is sent again on a fresh connection after each pause of DROP_PAUSES in turn (three
// attempts in all); a refused connection is not repeated. A command the daemon does not
// answer within the time limit ends the session: the later commands are not sent, since
// they would only queue in the daemon behind the one it is still working on, and fail at once.
//
// A session is a coroutine's: run it on a strand (or a context with one thread), one
// coroutine at a time. It keeps a reference to its client, which must outlive it.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "async_tcp_exchange.hpp"
#include "models.hpp"

namespace quillmere {

class RigctldClient;

class RigctldSession {
 public:
  explicit RigctldSession(const RigctldClient& rig);
  RigctldSession(const RigctldSession&) = delete;
  RigctldSession& operator=(const RigctldSession&) = delete;
  ~RigctldSession();

  // One command (plain text such as "f" or "M PKTUSB 3000"): the answer's trimmed non-blank
  // lines in the plain form. Throws RigctldError for a network failure, a time-out, or a
  // command not sent after an earlier time-out.
  boost::asio::awaitable<std::vector<std::string>> command(std::string command);
  // Ends the session: half-closes and waits briefly for the daemon to close first (closing
  // before it does makes rigctld drop the next connection many times more often).
  boost::asio::awaitable<void> finish();
  // Whether a command was not answered within the time limit.
  bool timed_out() const { return timed_out_; }

  // The reads of RigctldClient, each one command; absent on any failure.
  boost::asio::awaitable<std::optional<long long>> frequency();
  boost::asio::awaitable<std::optional<std::string>> mode();
  boost::asio::awaitable<std::optional<double>> level(std::string name);
  boost::asio::awaitable<std::optional<bool>> ptt();
  // The five meter levels in turn; never fails.
  boost::asio::awaitable<Telemetry> telemetry();
  // A change command ("F 7074000", "M PKTUSB 3000", "T 0"): true unless the exchange failed
  // or answered an error report (an answer without any line counts as accepted).
  boost::asio::awaitable<bool> change(std::string command);

  // Turns the daemon's cache of radio readings off, so that the reads that follow come from
  // the radio and not from what the daemon remembers of the last change; restore_cache()
  // sets the previous cache time again. A daemon without a cache is left as it is.
  boost::asio::awaitable<void> read_from_radio();
  boost::asio::awaitable<void> restore_cache();

  static constexpr std::array<std::chrono::microseconds, 2> DROP_PAUSES{std::chrono::microseconds(50),
                                                                         std::chrono::microseconds(10000)};

 private:
  // One attempt at a command's answer: its text, or the failure; `dropped` when the daemon
  // dropped it before any byte of the answer (a repeat is due).
  struct Attempt {
    std::optional<std::string> answer;
    std::optional<TcpError> error;
    bool dropped = false;
  };
  boost::asio::awaitable<Attempt> attempt(const std::string& line);
  boost::asio::awaitable<std::string> read_answer(TcpDeadline deadline);
  void drop_connection();

  const RigctldClient& rig_;
  std::optional<AsyncTcpConnection> connection_;
  std::string pending_;  // bytes received after the last complete answer
  bool timed_out_ = false;
  std::optional<long long> cache_ms_to_restore_;
};

}  // namespace quillmere
