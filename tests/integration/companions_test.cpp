// Companion programs through the running server, checked by WSJT-X's reference server
// `udp_daemon`: it discovers Quillmere, reports its dial frequency (Hamlib's dummy rig) and
// mode, and prints every message of a real decoded cycle (the stand-in `arecord` streaming
// audio aligned to the UTC cycle, decoded by the real sox and jt9). Once to one address, once
// to a multicast group on the loopback interface, where the test is a second program of the
// group that sends Replay, HaltTx and malformed datagrams. About 45 seconds each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "companions/message_codec.hpp"
#include "companions/udp_peer.hpp"
#include "decoder/ft8_audio.hpp"
#include "logbook/sqlite.hpp"
#include "process.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_daemon.hpp"
#include "version.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::RealRigctld;
using test_support::ServerProcess;
using test_support::TempDir;
using test_support::UdpDaemon;
using test_support::UdpPeer;

bool tools_installed() {
  return UdpDaemon::installed() && decoder_test::ft8_tools_installed() && which("rigctld") && which("rigctl");
}

// The server's environment for decoding `audio` (the stand-in arecord in `bin`) beside the
// dummy rig, telling companion programs at `server`.
std::map<std::string, std::string> station_env(const fs::path& audio, const RealRigctld& rig, const std::string& server) {
  return {{"FT8_DECODER_ENABLED", "1"},
          {"FT8_AUDIO_DEVICE", "plughw:CARD=FAKE,DEV=0"},
          {"FT8_STATION_CALL", "W9XYZ"},
          {"FT8_STATION_GRID", "EN52"},
          {"FT8_RIGCTLD_PORT", std::to_string(rig.port())},
          {"DECODER_ARECORD_CYCLE_FILE", audio.string()},
          {"FT8_UDP_SERVER", server}};
}

fs::path stand_in_arecord(const TempDir& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::path(QUILLMERE_BUILD_DIR) / "test-tools" / "decoder_arecord", bin / "arecord");
  return bin;
}

// The records of the first cycle the server decoded with messages, newest first.
ordered_json first_decoded_cycle(const ServerProcess& server) {
  const auto deadline = std::chrono::steady_clock::now() + 75s;
  while (std::chrono::steady_clock::now() < deadline) {
    const ordered_json answer = server.get("/api/v1/decodes?limit=200").json();
    const ordered_json& decodes = answer["decodes"];
    if (!decodes.empty()) {
      const std::string oldest = decodes.back()["cycle_utc"];
      ordered_json cycle = ordered_json::array();
      for (const auto& r : decodes) {
        if (r["cycle_utc"] == oldest) cycle.push_back(r);
      }
      return cycle;
    }
    std::this_thread::sleep_for(500ms);
  }
  return ordered_json::array();
}

// "hh:mm:ss.000" of a utc_iso cycle start.
std::string clock_of(const std::string& cycle_utc) { return cycle_utc.substr(11, 8) + ".000"; }

// Every record of `cycle` was printed by the daemon: the message on standard output, and its
// time (the cycle's start), SNR and audio frequency on standard error, new and on air.
void expect_printed(const UdpDaemon& daemon, const ordered_json& cycle) {
  for (const auto& r : cycle) {
    const std::string message = r["message"];
    SCOPED_TRACE(message);
    EXPECT_TRUE(daemon.wait_for("): Decoded " + message + "\n", 5s)) << daemon.out();
    std::ostringstream fields;
    fields << "new: true t: QTime(\"" << clock_of(r["cycle_utc"]) << "\") snr: " << r["db"].get<int>() << " Dt: ";
    std::ostringstream tail;
    tail << " Df: " << r["audio_hz"].get<int>() << " mode: \"~\" Confidence: high On air: true";
    bool found = false;
    std::istringstream lines(daemon.err());
    for (std::string line; std::getline(lines, line);) {
      found = found || (line.find(fields.str()) != std::string::npos && line.find(tail.str()) != std::string::npos);
    }
    EXPECT_TRUE(found) << fields.str() << "..." << tail.str() << " in\n" << daemon.err();
  }
}

// What the dummy rig's PTT reads ("0" or "1"), through Hamlib's own rigctl.
std::string ptt_of(const RealRigctld& rig) {
  const ProcessResult r = run_captured({{"rigctl", "-m", "2", "-r", "127.0.0.1:" + std::to_string(rig.port()), "t"}, std::nullopt, std::nullopt}, 10);
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A real off-air recording of a busy 20 m cycle as the 48 kHz stream capture delivers
// (../shared/ft8-recordings beside the repository, or QUILLMERE_FT8_RECORDINGS); ft8sim's
// three stations when the recordings are not there.
fs::path busy_cycle(const TempDir& dir) {
  const char* named = std::getenv("QUILLMERE_FT8_RECORDINGS");
  const fs::path recordings = named ? fs::path(named) : fs::path(QUILLMERE_SOURCE_ROOT).parent_path() / "shared" / "ft8-recordings";
  const fs::path wav = recordings / "20m_busy_test_02.wav";
  if (!fs::exists(wav)) return decoder_test::make_ft8_cycle(dir.path(), decoder_test::three_stations());
  const fs::path raw = dir / "busy48.raw";
  const ProcessResult r = run_captured({{"sox", wav.string(), "-r", "48000", "-b", "16", "-c", "1", "-e", "signed-integer", "-t", "raw", raw.string()}, std::nullopt, std::nullopt}, 60);
  if (r.exit_code != 0) throw std::runtime_error("sox failed: " + r.err);
  return raw;
}

TEST(SlowCompanions, UdpDaemonAtOneAddressHearsTheStationAndEveryDecode) {
  if (!tools_installed()) GTEST_SKIP() << "udp_daemon, ft8sim, sox, jt9 or rigctld is not installed";
  TempDir dir;
  const fs::path audio = busy_cycle(dir);
  RealRigctld rig;
  const int port = test_support::free_udp_port();
  UdpDaemon daemon(port);
  ServerProcess server(station_env(audio, rig, "127.0.0.1:" + std::to_string(port)), stand_in_arecord(dir).string());

  EXPECT_TRUE(daemon.wait_for("Discovered WSJT-X instance: Quillmere(", 5s)) << daemon.out();
  EXPECT_NE(daemon.out().find(std::string(") v") + VERSION + " ("), std::string::npos) << daemon.out();
  EXPECT_TRUE(daemon.wait_for("): Mode changed to FT8\n", 5s)) << daemon.out();
  // No page reads the radio here: the link asks for a status at start.
  EXPECT_TRUE(daemon.wait_for("): Dial frequency changed to 145000000\n", 10s)) << daemon.out();

  const ordered_json cycle = first_decoded_cycle(server);
  ASSERT_GE(cycle.size(), 3u) << cycle.dump();
  expect_printed(daemon, cycle);

  const ordered_json stats = server.get("/api/v1/companions").json();
  EXPECT_EQ(stats["enabled"], true);
  EXPECT_EQ(stats["schema"], 3) << "the daemon speaks schema 3";
  EXPECT_GE(stats["sent"]["decode"].get<size_t>(), cycle.size());
  EXPECT_GE(stats["received"]["replay"].get<int>(), 1) << "the daemon asks each client it discovers for a replay";
  EXPECT_EQ(stats["dropped"], 0);
  ASSERT_EQ(stats["programs"].size(), 1u);
  EXPECT_EQ(stats["programs"][0]["address"], "127.0.0.1:" + std::to_string(port));

  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(daemon.wait_for("Removed WSJT-X instance: Quillmere(", 5s)) << "Close at the stop sequence\n" << daemon.out();
}

TEST(SlowCompanions, AMulticastGroupOnLoopbackWithReplayHaltTxAndMalformedDatagrams) {
  if (!tools_installed()) GTEST_SKIP() << "udp_daemon, ft8sim, sox, jt9 or rigctld is not installed";
  TempDir dir;
  const fs::path audio = decoder_test::make_ft8_cycle(dir.path(), decoder_test::three_stations());
  RealRigctld rig;
  const auto group = test_support::test_group();
  const int port = test_support::free_udp_port();
  UdpDaemon daemon(port, group.to_string());
  UdpPeer peer(group, static_cast<unsigned short>(port));  // a second program of the group
  auto env = station_env(audio, rig, group.to_string() + ":" + std::to_string(port));
  env["FT8_UDP_INTERFACE"] = "lo";
  ServerProcess server(env, stand_in_arecord(dir).string());

  EXPECT_TRUE(daemon.wait_for("Discovered WSJT-X instance: Quillmere(127.0.0.1)", 5s)) << daemon.out();
  const ordered_json cycle = first_decoded_cycle(server);
  ASSERT_EQ(cycle.size(), 3u) << cycle.dump();
  expect_printed(daemon, cycle);
  EXPECT_TRUE(daemon.wait_for("): Dial frequency changed to 145000000\n", 20s)) << daemon.out();

  // Where the server sends from: the peer hears it in the group.
  ASSERT_TRUE(peer.receive(MessageType::STATUS, 20s));
  const auto link = peer.last_sender();
  EXPECT_EQ(link.address().to_string(), "127.0.0.1");

  // Replay: the newest cycle's three messages again, not new, then a Status.
  while (peer.receive(200ms)) {
  }
  peer.send(MessageWriter(MessageType::REPLAY, 3, "Quillmere").bytes(), link);
  std::set<std::string> replayed;
  for (int i = 0; i < 3; ++i) {
    const auto d = peer.receive(MessageType::DECODE, 3s);
    ASSERT_TRUE(d);
    MessageReader in(*d);
    std::uint32_t word = 0;
    std::optional<std::string> text;
    bool is_new = true;
    ASSERT_TRUE(in.u32(word) && in.u32(word) && in.u32(word) && in.text(text) && in.boolean(is_new));
    EXPECT_FALSE(is_new);
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(in.u32(word));  // time, snr, DT
    ASSERT_TRUE(in.u32(word) && in.text(text) && in.text(text));
    replayed.insert(text.value_or(""));
  }
  EXPECT_EQ(replayed, (std::set<std::string>{"CQ K1ABC FN42", "CQ DX G4ABC IO91", "W9XYZ K1ABC -11"}));

  // HaltTx: the dummy rig keyed by hand is released, and the de-key is in the event log.
  ASSERT_EQ(run_captured({{"rigctl", "-m", "2", "-r", "127.0.0.1:" + std::to_string(rig.port()), "T", "1"}, std::nullopt, std::nullopt}, 10).exit_code, 0);
  ASSERT_EQ(ptt_of(rig), "1");
  MessageWriter halt(MessageType::HALT_TX, 3, "Quillmere");
  halt.boolean(false);
  peer.send(halt.bytes(), link);
  std::string ptt = "1";
  for (int i = 0; i < 50 && ptt != "0"; ++i) {
    std::this_thread::sleep_for(100ms);
    ptt = ptt_of(rig);
  }
  EXPECT_EQ(ptt, "0") << "the de-key reached rigctld";
  {
    sqlite::Connection db(server.data_dir() / "quillmere.db", 5000);
    sqlite::Statement rows(db, "SELECT severity, detail FROM event_log WHERE event_type = 'stop_all_tx'");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.text("severity"), "warning");
    EXPECT_EQ(rows.text("detail"), "{\"address\": \"127.0.0.1:" + std::to_string(port) +
                                       "\", \"program\": \"Quillmere\", \"source\": \"companion\"}");
  }

  // Malformed and foreign datagrams from the group's port, and one from another port.
  peer.send("not a datagram of the protocol", link);
  peer.send(MessageWriter(MessageType::REPLAY, 3, "WSJT-X").bytes(), link);
  peer.send(MessageWriter(MessageType::HALT_TX, 3, "Quillmere").bytes(), link);  // its flag missing
  UdpPeer stranger;
  stranger.send(halt.bytes(), link);
  std::this_thread::sleep_for(500ms);
  const ordered_json stats = server.get("/api/v1/companions").json();
  EXPECT_EQ(stats["dropped"], 4) << stats.dump();
  EXPECT_EQ(stats["received"]["halt_tx"], 1);
  EXPECT_EQ(stats["server"], group.to_string() + ":" + std::to_string(port));
  bool daemon_heard = false;
  for (const auto& p : stats["programs"]) daemon_heard = daemon_heard || p["address"] == "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(daemon_heard) << stats.dump();

  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(daemon.wait_for("Removed WSJT-X instance: Quillmere(", 5s)) << daemon.out();
}

}  // namespace
}  // namespace quillmere
