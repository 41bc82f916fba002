/*
 * Sends a request to a TCP peer and checks the answer or the kind of error that comes back. A
 * table holds the blocking and the coroutine form behind one function signature, and the exchange
 * tests loop over it, so both forms meet the same expectations. Fake peers on the local machine
 * answer, split, hang or reset as told. The plain connection probe is checked once, after that
 * loop.
 */
#include "tcp_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>

#include "async_tcp_exchange.hpp"

#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"

namespace quillmere {
namespace {

using test_support::FakeRigctld;
using Behavior = test_support::FakeRigctld::Behavior;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The exchange, blocking or as a coroutine (run here on an I/O context of its own): the two
// must answer and fail alike.
using Exchange = std::function<std::string(const std::string& host, int port, const std::string& request,
                                           milliseconds timeout, size_t max_bytes)>;
// A form added to this table is run through all the exchange cases without further changes.
const std::pair<const char*, Exchange> FORMS[] = {
    {"blocking",
     [](const std::string& host, int port, const std::string& request, milliseconds timeout, size_t max_bytes) {
       return tcp_exchange(host, port, request, timeout, max_bytes);
     }},
    {"coroutine",
     [](const std::string& host, int port, const std::string& request, milliseconds timeout, size_t max_bytes) {
       boost::asio::io_context io;
       auto answer = boost::asio::co_spawn(boost::asio::make_strand(io),
                                           async_tcp_exchange(host, port, request, timeout, max_bytes),
                                           boost::asio::use_future);
       // Runs the coroutine to its end on this thread, so it must come before get(): nothing else
       // drives the context, and get() would wait forever. An exception from the coroutine is
       // stored in the future and thrown again by get(), which lets callers catch the same
       // TcpError as from the blocking form.
       io.run();
       return answer.get();
     }},
};

TEST(TcpExchange, ReadsUntilThePeerCloses) {
  for (const auto& [form, exchange] : FORMS) {
    SCOPED_TRACE(form);
    FakeRigctld peer;
    peer.set_split_pause(milliseconds(100));
    peer.behave(Behavior::Split);
    peer.reply("ping", "first half|second half\n");
    // The whole reply must come back although the peer splits it; a line of text or a first
    // successful read is not enough to stop.
    EXPECT_EQ(exchange("127.0.0.1", peer.port(), "ping\n", milliseconds(2000), 64 * 1024), "first half|second half\n");
    EXPECT_EQ(exchange("localhost", peer.port(), "ping\n", milliseconds(2000), 64 * 1024), "first half|second half\n")
        << "a host name is resolved";

    peer.behave(Behavior::Reply);
    peer.reply("big", std::string(100000, 'y'));
    // The reply is 100000 bytes and the cap 1000: the exchange returns the first part as a normal
    // answer and does not throw.
    EXPECT_EQ(exchange("127.0.0.1", peer.port(), "big\n", milliseconds(2000), 1000).size(), 1000u) << "the byte cap";
  }
}

TEST(TcpExchange, FailuresAreTold) {
  struct Case {
    Behavior behavior;
    TcpError::Kind kind;
    const char* why;
  } cases[] = {
      {Behavior::Hang, TcpError::Kind::TimedOut, "a peer that never answers"},
      {Behavior::Reset, TcpError::Kind::Reset, "a peer that resets the connection"},
  };
  for (const auto& [form, exchange] : FORMS) {
    SCOPED_TRACE(form);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why);
      // A new peer for each case keeps connections and behavior from carrying over into the next
      // one.
      FakeRigctld peer;
      peer.behave(c.behavior);
      const auto begin = Clock::now();
      try {
        exchange("127.0.0.1", peer.port(), "f\n", milliseconds(300), 64 * 1024);
        ADD_FAILURE() << "no error";
      } catch (const TcpError& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.what();
      }
      // The limit given is 300 ms. The wider bound leaves room for a slow machine but still
      // catches an exchange that ignores its limit.
      EXPECT_LT(Clock::now() - begin, milliseconds(1000));
    }
    try {
      exchange("127.0.0.1", test_support::closed_port(), "f\n", milliseconds(300), 64 * 1024);
      ADD_FAILURE() << "no error";
    } catch (const TcpError& e) {
      EXPECT_EQ(e.kind(), TcpError::Kind::Refused);
    }
    try {
      // The top-level domain "invalid" is reserved and never resolves, so this fails at name
      // lookup, before any connection is tried.
      exchange("name.invalid", 80, "f\n", milliseconds(300), 64 * 1024);
      ADD_FAILURE() << "no error";
    } catch (const TcpError& e) {
      EXPECT_EQ(e.kind(), TcpError::Kind::Resolve);
    }
  }
  FakeRigctld peer;
  EXPECT_TRUE(tcp_accepts("127.0.0.1", peer.port(), milliseconds(300)));
  // The probe answers false where the exchange throws, for a refused connection and for an unknown
  // name alike.
  EXPECT_FALSE(tcp_accepts("127.0.0.1", test_support::closed_port(), milliseconds(300)));
  EXPECT_FALSE(tcp_accepts("name.invalid", 80, milliseconds(300)));
}

}  // namespace
}  // namespace quillmere
