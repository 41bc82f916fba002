#include "tcp_exchange.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"

namespace quillmere {
namespace {

using test_support::FakeRigctld;
using Behavior = test_support::FakeRigctld::Behavior;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(TcpExchange, ReadsUntilThePeerCloses) {
  FakeRigctld peer;
  peer.set_split_pause(milliseconds(100));
  peer.behave(Behavior::Split);
  peer.reply("ping", "first half|second half\n");
  EXPECT_EQ(tcp_exchange("127.0.0.1", peer.port(), "ping\n", milliseconds(2000)), "first half|second half\n");
  EXPECT_EQ(tcp_exchange("localhost", peer.port(), "ping\n", milliseconds(2000)), "first half|second half\n")
      << "a host name is resolved";

  peer.behave(Behavior::Reply);
  peer.reply("big", std::string(100000, 'y'));
  EXPECT_EQ(tcp_exchange("127.0.0.1", peer.port(), "big\n", milliseconds(2000), 1000).size(), 1000u)
      << "the byte cap";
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeRigctld peer;
    peer.behave(c.behavior);
    const auto begin = Clock::now();
    try {
      tcp_exchange("127.0.0.1", peer.port(), "f\n", milliseconds(300));
      ADD_FAILURE() << "no error";
    } catch (const TcpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    EXPECT_LT(Clock::now() - begin, milliseconds(1000));
  }
  try {
    tcp_exchange("127.0.0.1", test_support::closed_port(), "f\n", milliseconds(300));
    ADD_FAILURE() << "no error";
  } catch (const TcpError& e) {
    EXPECT_EQ(e.kind(), TcpError::Kind::Refused);
  }
  FakeRigctld peer;
  EXPECT_TRUE(tcp_accepts("127.0.0.1", peer.port(), milliseconds(300)));
  EXPECT_FALSE(tcp_accepts("127.0.0.1", test_support::closed_port(), milliseconds(300)));
  EXPECT_FALSE(tcp_accepts("name.invalid", 80, milliseconds(300)));
}

}  // namespace
}  // namespace quillmere
