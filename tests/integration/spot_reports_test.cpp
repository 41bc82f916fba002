// Reception reports from the running server: off by default; turned on without the station's
// call and locator the start stops; and with a real off-air recording streamed through the
// stand-in `arecord`, Hamlib's dummy rig as the radio and a local UDP receiver as the
// reporter, the datagrams the stop sequence sends are read by tshark, whose records must be
// the stations the decoder heard.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "json_text.hpp"
#include "models.hpp"
#include "process.hpp"
#include "support/ipfix_capture.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::RealRigctld;
using test_support::ServerProcess;
using test_support::TempDir;
using test_support::UdpReceiver;

TEST(SpotReportsServer, OffByDefault) {
  ServerProcess server;
  const auto response = server.get("/api/v1/spot-reports");
  ASSERT_EQ(response.status, 200);
  const ordered_json status = response.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "server", "spots_sent", "datagrams_sent", "last_datagram_utc",
                                            "next_datagram_in_seconds", "spots_pending", "last_error", "transmit_locked"}));
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["server"], "report.pskreporter.info:4739");
  EXPECT_EQ(status["spots_sent"], 0);
  EXPECT_TRUE(status["next_datagram_in_seconds"].is_null());
  EXPECT_EQ(status["transmit_locked"], true);
}

TEST(SpotReportsServer, TurnedOnWithoutTheStationsCallAndLocatorOrWithABadValueTheStartStops) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> named;  // the keys the message names
    const char* why;
  } cases[] = {
      {{{"FT8_SPOT_REPORTS", "1"}}, {"FT8_STATION_CALL", "FT8_STATION_GRID"}, "neither call nor locator set"},
      {{{"FT8_SPOT_REPORTS", "1"}, {"FT8_STATION_CALL", "K1QLM"}, {"FT8_STATION_GRID", "FN4"}},
       {"FT8_STATION_GRID"},
       "a locator that is none"},
      {{{"FT8_SPOT_REPORT_SERVER", "report.pskreporter.info"}}, {"FT8_SPOT_REPORT_SERVER"}, "no port"},
      {{{"FT8_ANTENNA", std::string(65, 'a')}}, {"FT8_ANTENNA"}, "a novel for an antenna"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    std::vector<std::string> env;
    for (const auto& entry : current_environment()) {
      if (entry.rfind("FT8_", 0) != 0) env.push_back(entry);
    }
    env = with_env(env, "FT8_DATA_DIR", (dir / "data").string());
    env = with_env(env, "FT8_DECODER_ENABLED", "0");
    for (const auto& [key, value] : c.settings) env = with_env(env, key, value);
    const ProcessResult result = run_captured({{QUILLMERE_SERVER_BINARY, "--port", "0"}, std::nullopt, env}, 30);
    EXPECT_NE(result.exit_code, 0);
    for (const auto& key : c.named) EXPECT_NE(result.err.find(key), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Quillmere listening"), std::string::npos);
  }
}

fs::path recordings_dir() {
  if (const char* dir = std::getenv("QUILLMERE_FT8_RECORDINGS")) return dir;
  return fs::path(QUILLMERE_SOURCE_ROOT).parent_path() / "shared" / "ft8-recordings";
}

std::string text_or_empty(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// "2024-06-01T12:00:15+00:00" -> seconds since the Unix epoch (-1 for another form).
long long cycle_seconds(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return end && std::string(end) == "+00:00" ? static_cast<long long>(timegm(&tm)) : -1;
}

// What a spot must say, from the decode record it reports.
struct ExpectedSpot {
  long long frequency_hz;
  int snr_db;
  std::string locator;
  long long flow_start;
};

TEST(SlowSpotReports, ARealRecordingsStationsReachTheReporterAsTsharkReadsThem) {
  if (!which("sox") || !which("jt9") || !which("rigctld")) GTEST_SKIP() << "sox, jt9 or rigctld is not installed";
  if (!test_support::tshark_installed()) GTEST_SKIP() << "tshark or text2pcap is not installed";
  const fs::path recording = recordings_dir() / "20m_busy_test_02.wav";
  if (!fs::exists(recording)) GTEST_SKIP() << "the FT8 recordings are not at " << recordings_dir().string();

  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::path(QUILLMERE_BUILD_DIR) / "test-tools" / "decoder_arecord", bin / "arecord");
  const fs::path raw = dir / "cycle.raw";
  const ProcessResult converted = run_captured({{"sox", recording.string(), "-r", "48000", "-b", "16", "-c", "1", "-e",
                                                 "signed-integer", "-t", "raw", raw.string()}, std::nullopt, std::nullopt},
                                               60);
  ASSERT_EQ(converted.exit_code, 0) << converted.err;

  RealRigctld rig;
  UdpReceiver reporter;
  const double started = now_seconds();
  ServerProcess server({{"FT8_DECODER_ENABLED", "1"},
                        {"FT8_AUDIO_DEVICE", "plughw:CARD=FAKE,DEV=0"},
                        {"FT8_RIGCTLD_PORT", std::to_string(rig.port())},
                        {"FT8_STATION_CALL", "K1QLM"},
                        {"FT8_STATION_GRID", "FN42ab"},
                        {"FT8_SPOT_REPORTS", "1"},
                        {"FT8_SPOT_REPORT_SERVER", "127.0.0.1:" + std::to_string(reporter.port())},
                        {"FT8_ANTENNA", "Test dipole"},
                        {"DECODER_ARECORD_CYCLE_FILE", raw.string()}},
                       bin.string());

  // The first decoded cycle; the server is stopped long before the next one closes.
  ordered_json decodes;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    decodes = server.get("/api/v1/decodes?limit=200").json();
    if (!decodes["decodes"].empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(decodes["decodes"].empty()) << decodes.dump();
  const ordered_json before_stop = server.get("/api/v1/spot-reports").json();

  // The station each record names, with what its spot must carry (its first record).
  std::map<std::string, ExpectedSpot> expected;
  for (auto it = decodes["decodes"].rbegin(); it != decodes["decodes"].rend(); ++it) {
    const ordered_json& record = *it;
    const std::string call = text_or_empty(record["station_call"]);
    if (call.empty() || expected.count(call)) continue;
    const std::string message = record["message"];
    if (message.find("<" + call + ">") != std::string::npos) continue;  // known by its hash only
    ASSERT_EQ(record["dial_frequency_hz"], 145000000) << "the dummy rig's dial frequency";
    expected[call] = {record["dial_frequency_hz"].get<long long>() + record["audio_hz"].get<long long>(),
                      record["db"].get<int>(), text_or_empty(record["grid"]),
                      cycle_seconds(record["cycle_utc"])};
  }
  ASSERT_GE(expected.size(), 10u) << decodes.dump();

  EXPECT_EQ(before_stop["enabled"], true);
  EXPECT_EQ(before_stop["server"], "127.0.0.1:" + std::to_string(reporter.port()));
  EXPECT_EQ(before_stop["spots_pending"], static_cast<long long>(expected.size()));
  EXPECT_EQ(before_stop["datagrams_sent"], 0) << "the timer runs five minutes from start-up";
  EXPECT_GT(before_stop["next_datagram_in_seconds"].get<long long>(), 0);
  EXPECT_TRUE(reporter.received().empty());

  ASSERT_EQ(server.stop(), 0);
  const auto datagrams = reporter.wait_for(1, 5s);
  ASSERT_FALSE(datagrams.empty()) << "the stop sequence sends what is pending";
  std::vector<std::string> bytes;
  for (const auto& d : datagrams) {
    EXPECT_EQ(d.source_port, datagrams[0].source_port) << "one source port";
    EXPECT_LT(d.bytes.size(), 1400u);
    bytes.push_back(d.bytes);
  }

  std::string printed;
  const auto messages =
      test_support::decode_with_tshark(bytes, datagrams[0].source_port, reporter.port(), dir / "tshark", &printed);
  ASSERT_EQ(messages.size(), datagrams.size()) << printed;
  std::cout << "[ tshark ] " << datagrams.size() << " datagram(s), " << expected.size() << " stations; the first lines:\n"
            << printed.substr(printed.find("Cisco NetFlow/IPFIX"), 400) << "\n";

  std::set<std::string> reported;
  long long records_before = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    SCOPED_TRACE("datagram " + std::to_string(i + 1));
    EXPECT_EQ(m.version, 10);
    EXPECT_EQ(m.length, static_cast<int>(bytes[i].size()));
    EXPECT_GE(m.export_time, static_cast<long long>(started));
    EXPECT_LE(m.export_time, static_cast<long long>(now_seconds()) + 1);
    EXPECT_EQ(m.sequence, records_before);
    EXPECT_GT(m.observation_domain, 0);
    EXPECT_EQ(m.observation_domain, messages[0].observation_domain);

    // The receiver's options template and the senders' template, in enterprise 30351.
    ASSERT_EQ(m.templates.size(), 2u) << printed;
    const auto& receiver = m.templates[0];
    EXPECT_EQ(receiver.id, 0x9992);
    EXPECT_TRUE(receiver.options);
    EXPECT_EQ(receiver.scope_count, 1);
    std::vector<int> types;
    for (const auto& f : receiver.fields) {
      types.push_back(f.type);
      EXPECT_EQ(f.enterprise, 30351);
      EXPECT_EQ(f.length, 65535);
    }
    EXPECT_EQ(types, (std::vector<int>{2, 4, 8, 9})) << "call, locator, software, antenna";
    const auto& sender = m.templates[1];
    EXPECT_EQ(sender.id, 0x9993);
    EXPECT_FALSE(sender.options);
    types.clear();
    std::vector<int> lengths;
    for (const auto& f : sender.fields) {
      types.push_back(f.type);
      lengths.push_back(f.length);
      EXPECT_EQ(f.enterprise.value_or(0), f.type == 150 ? 0 : 30351);
    }
    EXPECT_EQ(types, (std::vector<int>{1, 5, 6, 10, 11, 3, 150}));
    EXPECT_EQ(lengths, (std::vector<int>{65535, 4, 1, 65535, 1, 65535, 4}));

    // The receiver's record (tshark 4.0 reads no options data whose scope field has a
    // variable length: it shows the set, its bytes are checked against the fixtures of the
    // encoder's tests) and the spots.
    ASSERT_EQ(m.sets.size(), 4u) << printed;
    EXPECT_EQ(m.sets[2].id, 0x9992);
    EXPECT_EQ(m.sets[2].length % 4, 0);
    EXPECT_EQ(m.sets[3].id, 0x9993);
    for (const auto& flow : m.sets[3].flows) {
      const std::string call = flow.enterprise_values.at(1);
      SCOPED_TRACE(call);
      ASSERT_TRUE(expected.count(call)) << "a station the decoder did not name";
      EXPECT_TRUE(reported.insert(call).second) << "reported twice";
      const ExpectedSpot& e = expected.at(call);
      EXPECT_EQ(test_support::big_endian(flow.enterprise_values.at(5)), e.frequency_hz);
      EXPECT_EQ(static_cast<int8_t>(flow.enterprise_values.at(6).at(0)), e.snr_db);
      EXPECT_EQ(flow.enterprise_values.at(10), "FT8");
      EXPECT_EQ(flow.enterprise_values.at(11), std::string(1, '\x01'));
      const auto locator = flow.enterprise_values.find(3);
      EXPECT_EQ(locator == flow.enterprise_values.end() ? "" : locator->second, e.locator);
      EXPECT_EQ(test_support::tshark_time_seconds(flow.start_time), e.flow_start);
    }
    records_before += static_cast<long long>(m.sets[3].flows.size()) + 1;
    for (const auto& w : m.warnings) {
      EXPECT_NE(w.find("no template found"), std::string::npos) << "tshark finds nothing else amiss: " << w;
    }
  }
  EXPECT_EQ(reported.size(), expected.size());
}

}  // namespace
}  // namespace quillmere
