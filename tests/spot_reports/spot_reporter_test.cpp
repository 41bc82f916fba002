// The reporter with real UDP on 127.0.0.1: a full datagram goes at once, the stop sequence
// sends what is pending, all from one source port, and tshark reads what arrived; a server
// that refuses and a name that does not resolve are kept as the last error; off sends nothing.
#include "spot_reports/spot_reporter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <thread>

#include "support/ipfix_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::UdpReceiver;

SpotReportSettings settings_for(const std::string& server) {
  return {.enabled = true,
          .server = server,
          .receiver = {.call = "K1QLM", .locator = "FN42AB", .software = "Quillmere test", .antenna = "Vertical"},
          .own_call = "K1QLM"};
}

std::vector<DecodeRecord> cq_records(int from, int count) {
  std::vector<DecodeRecord> records;
  for (int i = from; i < from + count; ++i) {
    DecodeRecord r;
    r.cycle_utc = "2024-06-01T12:00:15+00:00";
    r.message = "CQ W" + std::to_string(i) + "XY FN31";
    r.audio_hz = 300 + i;
    r.db = -20 + i % 30;
    r.dial_frequency_hz = 14074000;
    records.push_back(r);
  }
  return records;
}

// A UDP port on 127.0.0.1 where nothing listens.
uint16_t closed_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return socket.local_endpoint().port();
}

TEST(SpotReporter, OffByDefaultSendsAndQueuesNothing) {
  SpotReporter reporter(SpotReportSettings{.server = "report.pskreporter.info:4739"}, nullptr);
  reporter.start();
  reporter.decoder_state(DecoderState::COLLECTING);
  reporter.cycle_stored(cq_records(0, 5));
  const Json status = reporter.status();
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["server"], "report.pskreporter.info:4739");
  EXPECT_EQ(status["spots_pending"], 0);
  EXPECT_EQ(status["spots_sent"], 0);
  EXPECT_TRUE(status["next_datagram_in_seconds"].is_null());
  reporter.stop();
}

TEST(SpotReporter, FullDatagramAtOnceTheRestAtStopFromOnePortAsTsharkReadsThem) {
  UdpReceiver receiver;
  auto owned = std::make_unique<UdpDatagramSender>("127.0.0.1", receiver.port());
  const UdpDatagramSender* sender = owned.get();
  SpotReporter reporter(settings_for("127.0.0.1:" + std::to_string(receiver.port())), std::move(owned));
  reporter.start();
  EXPECT_TRUE(reporter.status()["next_datagram_in_seconds"].is_null()) << "the decoder is not on yet";
  reporter.decoder_state(DecoderState::SYNCHRONIZING);
  const long long next = reporter.status()["next_datagram_in_seconds"];
  EXPECT_GE(next, 299);
  EXPECT_LE(next, 330);

  reporter.cycle_stored(cq_records(0, 10));
  EXPECT_EQ(reporter.status()["spots_pending"], 10);
  EXPECT_TRUE(receiver.received().empty()) << "ten spots wait for the timer";
  reporter.cycle_stored(cq_records(10, 60));  // seventy spots fill a datagram
  auto arrived = receiver.wait_for(1, 5s);
  ASSERT_EQ(arrived.size(), 1u) << "a full datagram leaves at once";
  // Counted once the sender has seen no refusal.
  Json after_full = reporter.status();
  for (int i = 0; i < 100 && after_full["datagrams_sent"] == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    after_full = reporter.status();
  }
  EXPECT_EQ(after_full["datagrams_sent"], 1);
  EXPECT_LT(after_full["spots_pending"].get<long long>(), 70);
  EXPECT_FALSE(after_full["last_datagram_utc"].is_null());

  reporter.decoder_state(DecoderState::STOPPED);
  reporter.stop();
  arrived = receiver.wait_for(2, 2s);
  ASSERT_EQ(arrived.size(), 2u) << "the stop sequence sends the rest, decoder off or not";
  const Json status = reporter.status();
  EXPECT_EQ(status["spots_sent"], 70);
  EXPECT_EQ(status["datagrams_sent"], 2);
  EXPECT_EQ(status["spots_pending"], 0);
  EXPECT_TRUE(status["last_error"].is_null());
  EXPECT_EQ(arrived[0].source_port, arrived[1].source_port);
  EXPECT_EQ(arrived[0].source_port, sender->local_port());

  if (!test_support::tshark_installed()) GTEST_SKIP() << "tshark or text2pcap is not installed";
  TempDir dir;
  const auto messages = test_support::decode_with_tshark({arrived[0].bytes, arrived[1].bytes}, arrived[0].source_port,
                                                         receiver.port(), dir.path());
  ASSERT_EQ(messages.size(), 2u);
  long long flows = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i + 1));
    EXPECT_EQ(messages[i].version, 10);
    EXPECT_EQ(messages[i].length, static_cast<int>(arrived[i].bytes.size()));
    EXPECT_LT(arrived[i].bytes.size(), 1400u);
    EXPECT_EQ(messages[i].sequence, i == 0 ? 0 : flows + 1) << "the data records sent before";
    EXPECT_EQ(messages[i].observation_domain, messages[0].observation_domain);
    ASSERT_EQ(messages[i].templates.size(), 2u) << "templates in each of the first datagrams";
    ASSERT_EQ(messages[i].sets.size(), 4u);
    const auto& spots = messages[i].sets[3];
    EXPECT_EQ(spots.id, SENDER_TEMPLATE_ID);
    for (const auto& flow : spots.flows) {
      const std::string call = flow.enterprise_values.at(1);
      const int n = std::stoi(call.substr(1, call.size() - 3));
      EXPECT_EQ(call, "W" + std::to_string(n) + "XY");
      EXPECT_EQ(test_support::big_endian(flow.enterprise_values.at(5)), 14074000 + 300 + n);
      EXPECT_EQ(static_cast<int8_t>(flow.enterprise_values.at(6)[0]), -20 + n % 30);
      EXPECT_EQ(flow.enterprise_values.at(10), "FT8");
      EXPECT_EQ(flow.enterprise_values.at(11), std::string(1, '\x01'));
      EXPECT_EQ(flow.enterprise_values.at(3), "FN31");
      EXPECT_EQ(test_support::tshark_time_seconds(flow.start_time), 1717243215);
      ++flows;
    }
  }
  EXPECT_EQ(flows, 70);
}

TEST(UdpDatagramSender, ARefusingServerAndAnUnknownNameAreFailuresToTell) {
  struct Case {
    const char* host;
    uint16_t port;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", closed_udp_port(), "refused the datagram"},
      {"no-such-host.invalid", 4739, "cannot resolve no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    UdpDatagramSender sender(c.host, c.port);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::optional<std::string> error = sender.send("datagram");
      ASSERT_TRUE(error.has_value()) << "attempt " << attempt;
      EXPECT_NE(error->find(c.expected), std::string::npos) << *error;
    }
  }
  // The same sender reaches a server that listens later, from the port it had.
  UdpReceiver receiver;
  UdpDatagramSender sender("127.0.0.1", receiver.port());
  ASSERT_FALSE(sender.send("one"));
  const uint16_t port = sender.local_port();
  ASSERT_FALSE(sender.send("two"));
  const auto arrived = receiver.wait_for(2, 2s);
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[1].source_port, port);
}

TEST(SpotReporter, ASendFailureIsKeptNotFatalAndTheSpotsStayPending) {
  SpotReporter reporter(settings_for("127.0.0.1:1"), std::make_unique<UdpDatagramSender>("127.0.0.1", closed_udp_port()));
  reporter.start();
  reporter.decoder_state(DecoderState::COLLECTING);
  reporter.cycle_stored(cq_records(0, 4));
  reporter.stop();  // the stop sequence tries, fails, and goes on
  const Json status = reporter.status();
  EXPECT_EQ(status["spots_sent"], 0);
  EXPECT_EQ(status["datagrams_sent"], 0);
  EXPECT_EQ(status["spots_pending"], 4);
  ASSERT_TRUE(status["last_error"].is_string());
  EXPECT_NE(status["last_error"].get<std::string>().find("refused"), std::string::npos) << status.dump();
}

}  // namespace
}  // namespace quillmere
