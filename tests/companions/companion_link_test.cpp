// The link against test peers on loopback: what it sends and when, what it takes from whom,
// and what it refuses. (tests/integration/companions_test.cpp runs it against udp_daemon.)
#include "companions/companion_link.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "companions/udp_peer.hpp"
#include "http/work_lane.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using test_support::UdpPeer;

// The fields of a Status that vary.
struct StatusView {
  std::uint64_t dial_frequency_hz = 0;
  bool decoding = false;
  std::string de_call, de_grid;
};

// Skips the header of a datagram read by `in`.
void skip_header(MessageReader& in) {
  std::uint32_t word = 0;
  std::optional<std::string> id;
  ASSERT_TRUE(in.u32(word) && in.u32(word) && in.u32(word) && in.text(id));
}

StatusView status_of(const std::string& datagram) {
  MessageReader in(datagram);
  skip_header(in);
  StatusView v;
  std::uint32_t high = 0, low = 0, word = 0;
  std::optional<std::string> text;
  bool flag = false;
  EXPECT_TRUE(in.u32(high) && in.u32(low));
  v.dial_frequency_hz = (std::uint64_t(high) << 32) | low;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(in.text(text));  // mode, DX call, report, TX mode
  EXPECT_TRUE(in.boolean(flag) && in.boolean(flag) && in.boolean(v.decoding));
  EXPECT_TRUE(in.u32(word) && in.u32(word));
  EXPECT_TRUE(in.text(text));
  v.de_call = text.value_or("?");
  EXPECT_TRUE(in.text(text));
  v.de_grid = text.value_or("?");
  return v;
}

struct DecodeView {
  bool is_new = false;
  std::uint32_t time = 0;
  std::string message;
};

DecodeView decode_of(const std::string& datagram) {
  MessageReader in(datagram);
  skip_header(in);
  DecodeView v;
  std::uint32_t word = 0;
  std::optional<std::string> text;
  EXPECT_TRUE(in.boolean(v.is_new) && in.u32(v.time));
  EXPECT_TRUE(in.u32(word) && in.u32(word) && in.u32(word) && in.u32(word));  // snr, DT, audio
  EXPECT_TRUE(in.text(text) && in.text(text));                                // mode, message
  v.message = text.value_or("?");
  return v;
}

DecodeRecord record(const std::string& message, int audio_hz) {
  DecodeRecord r;
  r.cycle_utc = "2024-06-01T12:00:15+00:00";
  r.db = -10;
  r.dt = 0.2;
  r.audio_hz = audio_hz;
  r.message = message;
  return r;
}

std::string message_from(MessageType type, std::uint32_t schema = 3, const std::string& id = "Quillmere") {
  return MessageWriter(type, schema, id).bytes();
}

// A colour: model, then alpha, red, green, blue and pad as quint16 (components 0-255 scaled).
void write_color(MessageWriter& w, std::int8_t model, unsigned red, unsigned green, unsigned blue) {
  w.u8(static_cast<std::uint8_t>(model));
  w.u32((0xffffu << 16) | (red * 0x101));
  w.u32(((green * 0x101) << 16) | (blue * 0x101));
  w.u8(0);
  w.u8(0);
}

// HighlightCallsign: red on yellow (the background's model as given), last period only.
std::string highlight(const std::string& call, std::int8_t background_model) {
  MessageWriter w(MessageType::HIGHLIGHT_CALLSIGN, 3, "Quillmere");
  w.text(call);
  write_color(w, background_model, 255, 0, 0);
  write_color(w, 1, 255, 255, 0);
  w.boolean(true);
  return w.bytes();
}

std::string halt_tx() {
  MessageWriter w(MessageType::HALT_TX, 3, "Quillmere");
  w.boolean(false);
  return w.bytes();
}

// A de-key that waits until it is let go, counting its calls.
struct HeldDekey {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int calls = 0;
  std::vector<CompanionProgram> programs;

  void operator()(const CompanionProgram& p) {
    std::unique_lock lock(mutex);
    ++calls;
    programs.push_back(p);
    changed.notify_all();
    changed.wait_for(lock, 5s, [&] { return released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool wait_calls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 3s, [&] { return calls >= n; });
  }
};

struct LinkFixture {
  explicit LinkFixture(const std::string& server, CompanionLink::Timing timing = fast_timing()) {
    Settings s;
    s.udp_server = server;
    s.station_call = "K1ABC";
    s.station_grid = "FN42";
    CompanionLink::Hooks hooks;
    hooks.dekey = [this](const CompanionProgram& p) { dekey(p); };
    hooks.dekey_lane = lane;
    hooks.latest_status_text = [this] {
      std::lock_guard lock(mutex);
      return status_text;
    };
    hooks.status_text = [this](std::chrono::milliseconds, std::function<void(const std::optional<std::string>&)> done) {
      std::string text;
      {
        std::lock_guard lock(mutex);
        ++status_reads;
        text = read_answer;
      }
      done(text);
    };
    link = std::make_shared<CompanionLink>(s, std::move(hooks), timing);
  }
  static CompanionLink::Timing fast_timing() {
    CompanionLink::Timing t;
    t.status_peek = 50ms;
    t.cycle = 60000ms;  // no cycle Status during a test unless asked for
    t.replay_spacing = 500ms;
    return t;
  }
  void set_status_text(const std::string& text) {
    std::lock_guard lock(mutex);
    status_text = text;
  }
  boost::asio::ip::udp::endpoint link_endpoint() const { return *link->local_endpoint(); }

  std::shared_ptr<http::WorkLane> lane = std::make_shared<http::WorkLane>("test-dekey", 1, 4, "The service is busy");
  HeldDekey dekey;
  std::mutex mutex;
  std::string status_text;
  std::string read_answer;
  int status_reads = 0;
  std::shared_ptr<CompanionLink> link;
};

std::string unicast(const UdpPeer& peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

TEST(CompanionLink, HeartbeatAndStatusAtStartSchemaAsTheServerSaysCloseAtStop) {
  UdpPeer server;
  LinkFixture f(unicast(server));
  f.link->start();

  auto first = server.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(UdpPeer::type_of(*first), 0u) << "Heartbeat first";
  EXPECT_EQ(UdpPeer::schema_of(*first), FIRST_SCHEMA) << "schema 2 until the server answers";
  auto status = server.receive();
  ASSERT_TRUE(status);
  ASSERT_EQ(UdpPeer::type_of(*status), 1u);
  const StatusView v = status_of(*status);
  EXPECT_EQ(v.dial_frequency_hz, 0u) << "no reading yet";
  EXPECT_FALSE(v.decoding);
  EXPECT_EQ(v.de_call, "K1ABC");
  EXPECT_EQ(v.de_grid, "FN42");

  // The server answers with its own schema; everything after goes with it.
  MessageWriter answer(MessageType::HEARTBEAT, 3, "Quillmere");
  answer.u32(3);
  server.send(answer.bytes(), f.link_endpoint());
  server.send(message_from(MessageType::REPLAY), f.link_endpoint());
  auto after = server.receive(MessageType::STATUS);
  ASSERT_TRUE(after) << "a Replay is answered with a Status";
  EXPECT_EQ(UdpPeer::schema_of(*after), 3u);

  f.link->stop();
  auto close = server.receive(MessageType::CLOSE);
  ASSERT_TRUE(close);
  EXPECT_EQ(UdpPeer::schema_of(*close), 3u);

  const Json stats = f.link->stats();
  EXPECT_EQ(stats["enabled"], true);
  EXPECT_EQ(stats["server"], unicast(server));
  EXPECT_EQ(stats["schema"], 3);
  EXPECT_EQ(stats["sent"]["heartbeat"], 1);
  EXPECT_EQ(stats["sent"]["status"], 2);
  EXPECT_EQ(stats["sent"]["close"], 1);
  EXPECT_EQ(stats["received"]["heartbeat"], 1);
  EXPECT_EQ(stats["received"]["replay"], 1);
  ASSERT_EQ(stats["programs"].size(), 1u);
  EXPECT_EQ(stats["programs"][0]["address"], unicast(server));
  EXPECT_EQ(stats["programs"][0]["id"], "Quillmere");
  EXPECT_EQ(stats["programs"][0]["datagrams"], 2);
  EXPECT_EQ(stats["transmit_locked"], true);
}

TEST(CompanionLink, EachRecordIsSentAsItIsStoredAndReplaySendsTheNewestCycleAgain) {
  UdpPeer server;
  LinkFixture f(unicast(server));
  f.link->start();
  const DecoderListener listener = f.link->decoder_listener();
  ASSERT_TRUE(server.receive(MessageType::STATUS));

  listener.state_changed(DecoderState::DECODING);
  auto decoding = server.receive(MessageType::STATUS);
  ASSERT_TRUE(decoding);
  EXPECT_TRUE(status_of(*decoding).decoding);
  listener.cycle_stored({record("CQ W1AW FN31", 1000), record("K1ABC W1AW -05", 1500)});
  listener.state_changed(DecoderState::COLLECTING);
  for (const char* message : {"CQ W1AW FN31", "K1ABC W1AW -05"}) {
    auto d = server.receive();
    ASSERT_TRUE(d);
    ASSERT_EQ(UdpPeer::type_of(*d), 2u) << "the decodes come before the state's Status";
    EXPECT_EQ(decode_of(*d).message, message);
    EXPECT_TRUE(decode_of(*d).is_new);
    EXPECT_EQ(decode_of(*d).time, 43215000u);
  }
  auto collecting = server.receive();
  ASSERT_TRUE(collecting);
  ASSERT_EQ(UdpPeer::type_of(*collecting), 1u);
  EXPECT_FALSE(status_of(*collecting).decoding);

  server.send(message_from(MessageType::REPLAY), f.link_endpoint());
  for (const char* message : {"CQ W1AW FN31", "K1ABC W1AW -05"}) {
    auto d = server.receive();
    ASSERT_TRUE(d);
    ASSERT_EQ(UdpPeer::type_of(*d), 2u);
    EXPECT_EQ(decode_of(*d).message, message);
    EXPECT_FALSE(decode_of(*d).is_new) << "sent again";
  }
  auto status = server.receive();
  ASSERT_TRUE(status);
  EXPECT_EQ(UdpPeer::type_of(*status), 1u) << "a Status ends the replay";

  // A second Replay right after is joined to the first: nothing more is sent.
  server.send(message_from(MessageType::REPLAY), f.link_endpoint());
  EXPECT_FALSE(server.receive(200ms));
  EXPECT_EQ(f.link->stats()["received"]["replay"], 2);

  // An empty cycle: nothing to replay but the Status.
  listener.cycle_stored({});
  std::this_thread::sleep_for(600ms);
  server.send(message_from(MessageType::REPLAY), f.link_endpoint());
  auto only = server.receive();
  ASSERT_TRUE(only);
  EXPECT_EQ(UdpPeer::type_of(*only), 1u);
}

TEST(CompanionLink, DialFrequencyChangesSendStatusAndABandChangeClears) {
  UdpPeer server;
  LinkFixture f(unicast(server));
  f.link->start();
  const DecoderListener listener = f.link->decoder_listener();
  ASSERT_TRUE(server.receive(MessageType::STATUS));

  f.link->note_dial_frequency(14074000);
  auto first = server.receive();
  ASSERT_TRUE(first);
  ASSERT_EQ(UdpPeer::type_of(*first), 1u) << "the first reading is no band change";
  EXPECT_EQ(status_of(*first).dial_frequency_hz, 14074000u);

  f.link->note_dial_frequency(std::nullopt);
  f.link->note_dial_frequency(14074000);
  f.link->note_dial_frequency(14080000);
  auto same_band = server.receive();
  ASSERT_TRUE(same_band);
  ASSERT_EQ(UdpPeer::type_of(*same_band), 1u) << "no answer and no change send nothing; a move within 20m no Clear";
  EXPECT_EQ(status_of(*same_band).dial_frequency_hz, 14080000u);

  listener.cycle_stored({record("CQ W1AW FN31", 1000)});
  ASSERT_TRUE(server.receive(MessageType::DECODE));
  f.link->note_dial_frequency(7074000);
  auto clear = server.receive();
  ASSERT_TRUE(clear);
  EXPECT_EQ(UdpPeer::type_of(*clear), 3u) << "20m to 40m: Clear";
  auto moved = server.receive();
  ASSERT_TRUE(moved);
  ASSERT_EQ(UdpPeer::type_of(*moved), 1u);
  EXPECT_EQ(status_of(*moved).dial_frequency_hz, 7074000u);

  server.send(message_from(MessageType::REPLAY), f.link_endpoint());
  auto replayed = server.receive();
  ASSERT_TRUE(replayed);
  EXPECT_EQ(UdpPeer::type_of(*replayed), 1u) << "the old band's decodes are not replayed after the Clear";
}

TEST(CompanionLink, TheDialFrequencyComesFromTheStatusTextsReadForOthers) {
  UdpPeer server;
  CompanionLink::Timing timing = LinkFixture::fast_timing();
  timing.cycle = 300ms;
  LinkFixture f(unicast(server), timing);
  {
    std::lock_guard lock(f.mutex);
    f.read_answer = R"({"radio_state":"receive_only","dial_frequency_hz":50313000})";
  }
  f.link->start();

  // No reading yet: the link asks for one at start (and again after a cycle without one).
  std::optional<std::string> status;
  while ((status = server.receive(MessageType::STATUS, 2000ms)) && status_of(*status).dial_frequency_hz != 50313000u) {
  }
  ASSERT_TRUE(status) << "the read gave 6m";
  {
    std::lock_guard lock(f.mutex);
    EXPECT_GE(f.status_reads, 1);
  }

  // The texts read for the page: a new one with a new frequency is told at once.
  f.set_status_text(R"({"radio_state":"receive_only","dial_frequency_hz":50318000,"telemetry":{}})");
  while ((status = server.receive(MessageType::STATUS, 1000ms)) && status_of(*status).dial_frequency_hz != 50318000u) {
  }
  ASSERT_TRUE(status) << "the peeked text gave the new frequency";

  // A read that found no radio keeps the last frequency; so does a text that is not JSON.
  f.set_status_text(R"({"radio_state":"disconnected","dial_frequency_hz":14074000})");
  std::this_thread::sleep_for(150ms);
  f.set_status_text("garbage");
  std::this_thread::sleep_for(150ms);
  f.link->stop();
  while (auto d = server.receive(200ms)) {
    if (UdpPeer::type_of(*d) == 1u) {
      EXPECT_EQ(status_of(*d).dial_frequency_hz, 50318000u);
    }
  }
}

TEST(CompanionLink, HaltTxDekeysOnceWhileADekeyIsUnderWay) {
  UdpPeer server;
  LinkFixture f(unicast(server));
  f.link->start();
  ASSERT_TRUE(server.receive(MessageType::STATUS));

  for (int i = 0; i < 3; ++i) server.send(halt_tx(), f.link_endpoint());
  ASSERT_TRUE(f.dekey.wait_calls(1));
  std::this_thread::sleep_for(200ms);  // the other two arrive while the first is held
  f.dekey.release();
  std::this_thread::sleep_for(100ms);
  server.send(halt_tx(), f.link_endpoint());
  ASSERT_TRUE(f.dekey.wait_calls(2)) << "a HaltTx after the de-key ended de-keys again";
  std::this_thread::sleep_for(100ms);

  std::lock_guard lock(f.dekey.mutex);
  EXPECT_EQ(f.dekey.calls, 2);
  EXPECT_EQ(f.dekey.programs[0].address, unicast(server));
  EXPECT_EQ(f.dekey.programs[0].id, "Quillmere");
  EXPECT_EQ(f.link->stats()["received"]["halt_tx"], 4);
}

TEST(CompanionLink, MalformedForeignAndUnusableDatagramsAreDroppedIgnoredOnesCounted) {
  UdpPeer server;
  LinkFixture f(unicast(server));
  f.link->start();
  ASSERT_TRUE(server.receive(MessageType::STATUS));

  const std::string dropped[] = {
      "",
      "hello",
      std::string(70000 / 2, '\xad'),
      message_from(MessageType::REPLAY, 1),                   // schema 1
      message_from(MessageType::REPLAY, 3, "WSJT-X"),          // meant for another client
      message_from(MessageType::HALT_TX),                      // its flag is missing
      message_from(MessageType::HIGHLIGHT_CALLSIGN),           // no call, no colours
      highlight("K1ABC", 2),                                   // an HSV colour
      highlight("<K1ABC>", 1),                                 // not a callsign
  };
  for (const auto& d : dropped) server.send(d, f.link_endpoint());
  const std::uint32_t ignored[] = {4, 9, 11, 14, 15, 3, 6, 99};  // Reply, FreeText, Location, ..., Clear, Close, unknown
  for (auto type : ignored) server.send(message_from(static_cast<MessageType>(type)), f.link_endpoint());

  server.send(message_from(MessageType::REPLAY), f.link_endpoint());
  ASSERT_TRUE(server.receive(MessageType::STATUS)) << "still answering after all of it";
  const Json stats = f.link->stats();
  EXPECT_EQ(stats["dropped"], std::size(dropped));
  for (const char* name : {"reply", "free_text", "location", "switch_configuration", "configure", "clear", "close", "other"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stats["received"][name], 1);
  }
  EXPECT_EQ(stats["received"]["halt_tx"], 0);
  EXPECT_EQ(stats["received"]["highlight_callsign"], 0);
  EXPECT_EQ(f.dekey.calls, 0);
  ASSERT_EQ(stats["programs"].size(), 1u) << "only datagrams that were taken make a program heard";
  f.link->stop();
  EXPECT_TRUE(server.receive(MessageType::CLOSE)) << "a Close received does not stop the link";
}

TEST(CompanionLink, HighlightCallsignIsKept) {
  UdpPeer server;
  LinkFixture f(unicast(server));
  f.link->start();
  server.send(highlight("k1abc", 1), f.link_endpoint());
  for (int i = 0; i < 50 && !f.link->highlights().find("K1ABC"); ++i) std::this_thread::sleep_for(20ms);
  auto h = f.link->highlights().find("K1ABC");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->background, "#ff0000");
  EXPECT_EQ(h->foreground, "#ffff00");
  EXPECT_TRUE(h->last_only);
  server.send(highlight("K1ABC", 0), f.link_endpoint());  // invalid background: cleared
  for (int i = 0; i < 50 && f.link->highlights().find("K1ABC"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(f.link->highlights().find("K1ABC"));
  EXPECT_EQ(f.link->stats()["received"]["highlight_callsign"], 2);
}

TEST(CompanionLink, OnlyTheConfiguredServerIsHeard) {
  UdpPeer server;
  UdpPeer stranger;
  LinkFixture f(unicast(server));
  f.link->start();
  ASSERT_TRUE(server.receive(MessageType::STATUS));
  stranger.send(halt_tx(), f.link_endpoint());
  stranger.send(message_from(MessageType::REPLAY), f.link_endpoint());
  server.send(message_from(MessageType::HEARTBEAT), f.link_endpoint());
  for (int i = 0; i < 50 && f.link->stats()["received"]["heartbeat"] == 0; ++i) std::this_thread::sleep_for(20ms);
  const Json stats = f.link->stats();
  EXPECT_EQ(stats["received"]["heartbeat"], 1);
  EXPECT_EQ(stats["received"]["halt_tx"], 0) << "another port on the same host is not the server";
  EXPECT_EQ(stats["received"]["replay"], 0);
  EXPECT_EQ(stats["dropped"], 0);
  EXPECT_EQ(f.dekey.calls, 0);
}

TEST(CompanionLink, AMulticastGroupOnTheLoopbackInterface) {
  const auto group = test_support::test_group();
  UdpPeer member(group);
  UdpPeer second(group, member.port());
  LinkFixture f(group.to_string() + ":" + std::to_string(member.port()));
  f.link->start();
  for (UdpPeer* peer : {&member, &second}) {
    auto heartbeat = peer->receive(MessageType::HEARTBEAT);
    ASSERT_TRUE(heartbeat) << "every member hears the group";
    EXPECT_EQ(peer->last_sender().address().to_string(), "127.0.0.1") << "sent by the loopback interface";
    ASSERT_TRUE(peer->receive(MessageType::STATUS));
  }
  EXPECT_EQ(f.link_endpoint().address().to_string(), "127.0.0.1") << "answers are taken on loopback only";

  UdpPeer stranger;  // on loopback too, but not from the group's port
  stranger.send(message_from(MessageType::REPLAY), f.link_endpoint());
  member.send(message_from(MessageType::REPLAY), f.link_endpoint());
  ASSERT_TRUE(second.receive(MessageType::STATUS)) << "a member's Replay is answered to the whole group";
  const Json stats = f.link->stats();
  EXPECT_EQ(stats["received"]["replay"], 1);
  EXPECT_EQ(stats["dropped"], 1);
}

TEST(CompanionLink, SettingsThatCannotBeUsedStopTheStartNamingTheKey) {
  struct Case {
    const char* server;
    const char* interface;
    const char* key;
  };
  const Case at_load[] = {
      {"127.0.0.1", "", "FT8_UDP_SERVER"},
      {"127.0.0.1:0", "", "FT8_UDP_SERVER"},
      {"127.0.0.1:65536", "", "FT8_UDP_SERVER"},
      {"127.0.0.1:22x7", "", "FT8_UDP_SERVER"},
      {":2237", "", "FT8_UDP_SERVER"},
      {"::1:2237", "", "FT8_UDP_SERVER"},
  };
  for (const auto& c : at_load) {
    SCOPED_TRACE(c.server);
    try {
      LinkFixture f(c.server);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.key, 0), 0u) << e.what();
    }
  }
  const Case at_start[] = {
      {"no-such-host.invalid:2237", "", "FT8_UDP_SERVER"},
      {"[ff02::1]:2237", "", "FT8_UDP_SERVER"},
      {"239.255.1.1:2237", "no-such-interface0", "FT8_UDP_INTERFACE"},
      {"239.255.1.1:2237", "192.0.2.250", "FT8_UDP_INTERFACE"},  // not an address of this machine
  };
  for (const auto& c : at_start) {
    SCOPED_TRACE(c.server + std::string(" ") + c.interface);
    Settings s;
    s.udp_server = c.server;
    s.udp_interface = c.interface;
    auto link = std::make_shared<CompanionLink>(s, CompanionLink::Hooks{});
    try {
      link->start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.key, 0), 0u) << e.what();
    }
  }
}

TEST(CompanionLink, StopReturnsWhateverTheTimersAreDoingAndTheLinkStartsAgain) {
  // Timers that fire all the time: one that has just fired when the link stops must not
  // start another wait that keeps the thread alive.
  UdpPeer server;
  CompanionLink::Timing timing;
  timing.heartbeat = 1ms;
  timing.status_peek = 1ms;
  timing.cycle = 2ms;
  LinkFixture f(unicast(server), timing);
  f.set_status_text(R"({"radio_state":"receive_only","dial_frequency_hz":14074000})");
  for (int round = 0; round < 40; ++round) {
    f.link->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    auto stopped = std::async(std::launch::async, [&] { f.link->stop(); });
    ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready) << "round " << round;
  }
  while (server.receive(100ms)) {
  }
  f.link->start();
  EXPECT_TRUE(server.receive(MessageType::HEARTBEAT)) << "started again after its stops";
  f.link->stop();
}

TEST(CompanionLink, OffByDefault) {
  auto link = std::make_shared<CompanionLink>(Settings{}, CompanionLink::Hooks{});
  EXPECT_FALSE(link->enabled());
  link->start();
  link->note_dial_frequency(14074000);
  link->decoder_listener().cycle_stored({record("CQ W1AW FN31", 1000)});
  EXPECT_FALSE(link->local_endpoint());
  const Json stats = link->stats();
  EXPECT_EQ(stats["enabled"], false);
  EXPECT_EQ(stats["server"], "");
  EXPECT_EQ(stats["sent"]["decode"], 0);
  link->stop();
}

TEST(SplitHostPort, HostAndPortOfTheSetting) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, int>> expected;
  };
  const Case cases[] = {
      {"127.0.0.1:2237", std::pair<std::string, int>{"127.0.0.1", 2237}},
      {"239.255.0.1:2237", std::pair<std::string, int>{"239.255.0.1", 2237}},
      {"shack.local:65535", std::pair<std::string, int>{"shack.local", 65535}},
      {"[::1]:2237", std::pair<std::string, int>{"::1", 2237}},
      {"[::1]2237", std::nullopt},
      {"host:", std::nullopt},
      {"host:+22", std::nullopt},
      {"host: 22", std::nullopt},
      {"[]:2237", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = split_host_port(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.expected->first);
      EXPECT_EQ(got->port, c.expected->second);
    }
  }
}

}  // namespace
}  // namespace quillmere
