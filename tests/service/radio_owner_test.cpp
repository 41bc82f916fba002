// One owner for the radio and work kept apart: shared status reads, the bounded line of
// radio operations, the de-key that never waits, one feed status a second for any number
// of clients, a busy database, and a confirmed change whose event is lost. In-process
// through the route table, and through the real server where the rule lives there; the
// radio is a fake rigctld that counts, delays or hangs, or Hamlib's dummy rig.
#include "radio/radio_owner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/checked_dispatch.hpp"
#include "decoder/decoder_service.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "logbook/database.hpp"
#include "logbook/sqlite.hpp"
#include "radio/radio_routes.hpp"
#include "service/service_core.hpp"
#include "service/shared_status.hpp"
#include "service/station_status.hpp"
#include "support/http_client.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"
#include "support/io_thread.hpp"
#include "support/temp_dir.hpp"
#include "service/components.hpp"

namespace quillmere {
namespace {

using test_support::FakeRigctld;
using Behavior = test_support::FakeRigctld::Behavior;
using std::chrono::milliseconds;

const std::string TOKEN = "owner-admin-token-0123456789abcdef";

std::string m_dump(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) out += m + "\n";
  return out;
}

size_t count_of(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
}

// Status, radio and logbook-free routes of a station whose radio is a FakeRigctld, with a
// real database and its own lanes.
class Station {
 public:
  explicit Station(double rig_timeout = 2.0, int port = 0) {
    components.settings.data_dir = dir.path();
    components.settings.admin_token = TOKEN;
    components.database = std::make_shared<Database>(dir / "quillmere.db");
    components.database->initialize();
    components.decoder_service = std::make_shared<Ft8DecoderService>(dir / "decoder");
    components.radio =
        std::make_shared<RadioOwner>(RigctldClient("127.0.0.1", port ? port : radio.port(), false, rig_timeout), io.executor());
    components.lanes.dekey = std::make_shared<http::WorkLane>("test-dekey", 1, 16, "busy");
    register_status_routes(router, components.radio, components.settings.rig_name);
    register_radio_routes(router, radio_routes_wiring(components));
  }

  http::Response call(const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> query = {}) const {
    http::Request request{.method = method, .path = path, .query = std::move(query)};
    request.headers["authorization"] = "Bearer " + TOKEN;
    return test_support::checked_dispatch(router, request);
  }

  test_support::IoThread io;  // runs the radio owner's coroutines
  test_support::TempDir dir;
  FakeRigctld radio;
  Components components;
  http::Router router{TOKEN};
};

// Ends the fake's hangs when it goes out of scope, also when a check failed.
struct ReleaseHangs {
  FakeRigctld& radio;
  ~ReleaseHangs() {
    radio.behave(Behavior::Reply);
    radio.release_hangs();
  }
};

// The router served by the real server on 127.0.0.1, in a thread of its own.
class Served {
 public:
  explicit Served(const http::Router& router) : server_(router, http::ServerOptions{}) {
    port_ = server_.listen("127.0.0.1", 0);
    test_support::describe_port(port_, router.openapi());  // its answers are checked too
    thread_ = std::thread([this] { server_.run(); });
  }
  ~Served() {
    test_support::forget_document(port_);
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  http::HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(RadioOwner, ConcurrentStatusReadsShareTheOneInFlight) {
  Station station;
  station.radio.reply("f", "14074000\n");
  station.radio.set_reply_delay(milliseconds(40));

  // Two in a row: two reads of the dial frequency (and two of each meter).
  ASSERT_EQ(station.call("GET", "/api/v1/status").status, 200);
  ASSERT_EQ(station.call("GET", "/api/v1/status").status, 200);
  const size_t in_a_row = station.radio.received().size();
  EXPECT_EQ(count_of(station.radio.received(), "f"), 2u);

  station.radio.clear_received();
  std::vector<std::future<http::Response>> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return station.call("GET", "/api/v1/status"); }));
  }
  std::string first;
  for (auto& a : answers) {
    const http::Response r = a.get();
    ASSERT_EQ(r.status, 200) << r.body;
    if (first.empty()) first = r.body;
    EXPECT_EQ(Json::parse(r.body)["dial_frequency_hz"], 14074000);
  }
  EXPECT_LE(station.radio.received().size(), in_a_row) << "20 at once cost no more than two in a row";

  station.radio.clear_received();
  ASSERT_EQ(station.call("GET", "/api/v1/status").status, 200);
  EXPECT_EQ(count_of(station.radio.received(), "f"), 1u) << "nothing in flight: a fresh read";
}

TEST(RadioOwner, LaneWorkAndStatusReadsTakeTurns) {
  Station station;
  station.radio.reply("f", "14074000\n");
  station.radio.reply("t", "0\n");
  station.radio.set_reply_delay(milliseconds(5));
  // Meter readings on the radio lane and status reads on the I/O side, all at once.
  std::vector<std::future<http::Response>> answers;
  for (int i = 0; i < 8; ++i) {
    const char* path = i % 4 == 0 ? "/api/v1/radio/meters" : "/api/v1/status";
    answers.push_back(std::async(std::launch::async, [&station, path] { return station.call("GET", path); }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(count_of(station.radio.received(), "t"), 2u) << "both meter readings ran";
  EXPECT_GE(count_of(station.radio.received(), "f"), 1u);
  EXPECT_EQ(station.radio.peak_open_exchanges(), 1) << "the radio saw one exchange at a time";
}

TEST(RadioOwner, ABoundedLineThenBusyAndTheDekeyNeverWaits) {
  Station station(/*rig_timeout=*/30.0);
  station.radio.behave(Behavior::Hang, "l SWR");
  station.radio.reply("t", "0\n");
  // One meter reading hangs on the radio; four more wait in line behind it.
  std::vector<std::future<http::Response>> held;
  ReleaseHangs release{station.radio};
  for (size_t i = 0; i < 1 + RadioOwner::MAX_WAITING; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return station.call("GET", "/api/v1/radio/meters"); }));
    if (i == 0) {
      ASSERT_TRUE(station.radio.wait_received(1, milliseconds(5000)));
    }
  }
  const auto lane = station.components.radio->lane();
  for (int i = 0; i < 3000 && lane->waiting() < RadioOwner::MAX_WAITING; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(lane->waiting(), RadioOwner::MAX_WAITING);

  for (const char* path : {"/api/v1/radio/meters", "/api/v1/status", "/api/v1/radio/detect"}) {
    SCOPED_TRACE(path);
    const http::Response busy = station.call("GET", path);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"detail":"The radio is busy"})");
    EXPECT_EQ(busy.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));
  }
  EXPECT_EQ(station.call("POST", "/api/v1/radio/frequency", {{"band", "20m"}}).status, 503);

  // The de-key goes out at once beside the hung exchange and the full line.
  const http::Response stop = station.call("POST", "/api/v1/tx/stop");
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(Json::parse(stop.body)["stopped"], true);
  EXPECT_EQ(count_of(station.radio.received(), "T 0"), 1u);
  for (auto& h : held) {
    EXPECT_EQ(h.wait_for(milliseconds(0)), std::future_status::timeout) << "the line was still held";
  }
}

TEST(RadioOwner, TheServerDekeysWhileTheRadioLaneIsHeld) {
  Station station(/*rig_timeout=*/30.0);
  station.radio.behave(Behavior::Hang, "l SWR");
  Served served(station.router);
  std::vector<std::future<test_support::HttpResult>> held;
  ReleaseHangs release{station.radio};
  for (size_t i = 0; i < 1 + RadioOwner::MAX_WAITING; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      return test_support::http_request(served.port(), "GET", "/api/v1/radio/meters", "", {}, 60.0);
    }));
  }
  ASSERT_TRUE(station.radio.wait_received(1, milliseconds(5000)));
  const auto lane = station.components.radio->lane();
  for (int i = 0; i < 3000 && lane->waiting() < RadioOwner::MAX_WAITING; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(lane->waiting(), RadioOwner::MAX_WAITING);

  const auto busy = test_support::http_request(served.port(), "GET", "/api/v1/radio/meters", "", {}, 10.0);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.at("retry-after"), "1");
  const auto stop = test_support::http_request(served.port(), "POST", "/api/v1/tx/stop", "",
                                          {{"Authorization", "Bearer " + TOKEN}}, 10.0);
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(count_of(station.radio.received(), "T 0"), 1u);
}

TEST(RadioOwner, TheFeedReadsOneStatusASecondForAnyNumberOfClients) {
  Station station;
  station.radio.reply("f", "7074000\n");
  Served served(station.router);
  // Reads of the dial frequency while `clients` watch the feed for `messages` messages each.
  auto reads_while_watching = [&](int clients, int messages) {
    station.radio.clear_received();
    std::vector<std::future<std::vector<std::string>>> watchers;
    for (int i = 0; i < clients; ++i) {
      watchers.push_back(std::async(std::launch::async, [&] {
        return test_support::websocket_messages(served.port(), "/api/v1/live", messages, 20.0);
      }));
    }
    std::string text;
    for (auto& w : watchers) {
      for (const auto& m : w.get()) {
        EXPECT_EQ(Json::parse(m)["dial_frequency_hz"], 7074000);
        if (text.empty()) text = m;
      }
    }
    return count_of(station.radio.received(), "f");
  };
  const size_t one = reads_while_watching(1, 4);
  const size_t many = reads_while_watching(16, 4);
  EXPECT_GE(one, 3u);
  EXPECT_LE(many, one + 2) << "16 clients cost about what one does (" << one << " against " << many << ")";
}

TEST(RadioOwner, ABusyDatabaseAnswers503AndAConfirmedChangeStandsWithoutItsEvent) {
  Station station;
  station.radio.reply("m", "PKTUSB\n3000\n");
  station.radio.reply("f", "7074000\n");
  // Another process holds the write lock past the busy time-out.
  sqlite::Connection other(station.dir / "quillmere.db", 100);
  other.exec("BEGIN IMMEDIATE");

  ::testing::internal::CaptureStderr();
  const http::Response changed = station.call("POST", "/api/v1/radio/frequency", {{"band", "40m"}});
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["confirmed_frequency_hz"], 7074000);
  EXPECT_NE(trace.find("receive_frequency_changed"), std::string::npos) << trace;
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << "one line: " << trace;

  http::Router logbook(TOKEN);
  logbook.add({.method = "GET",
               .path = "/write",
               .handler = [&](const http::Request&) {
                 station.components.database->add_event("info", "probe", Json::object());
                 return http::Response::json(Json::object());
               }});
  const http::Response busy = logbook.dispatch({.method = "GET", .path = "/write"});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"detail":"The station database is busy"})");
  EXPECT_EQ(busy.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));
  other.exec("ROLLBACK");
}

TEST(RadioOwner, TheStatusNamesTheReadingsItRead) {
  struct Case {
    const char* why;
    std::map<std::string, std::string> replies;
    std::vector<std::string> read;
    const char* state;
  };
  const Case cases[] = {
      {"dial and two meters", {{"f", "7074000\n"}, {"l SWR", "1.5\n"}, {"l VD_METER", "13.8\n"}},
       {"dial_frequency_hz", "swr", "voltage_v"}, "receive_only"},
      {"a dial that reads 0 keeps its stand-in", {{"f", "0\n"}, {"l ALC", "0.1\n"}}, {"alc_percent"}, "receive_only"},
      {"nothing read", {}, {}, "disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Station station;
    station.radio.set_default_reply("RPRT -11\n");
    for (const auto& [command, answer] : c.replies) station.radio.reply(command, answer);
    const http::Response r = station.call("GET", "/api/v1/status");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json status = Json::parse(r.body);
    EXPECT_EQ(status["radio_state"], c.state);
    EXPECT_EQ(status["readings_read"], Json(c.read));
    EXPECT_EQ(status["radio_slow"], false);
    std::vector<std::string> members;
    for (const auto& [key, value] : status.items()) members.push_back(key);
    EXPECT_EQ(std::vector<std::string>(members.end() - 3, members.end()),
              (std::vector<std::string>{"readings_read", "radio_slow", "data_dir_free_mb"}))
        << "after the members the status had (the data directory's free space came later still)";
  }
}

TEST(RadioOwner, AFailedStatusReadKeepsTheLastStatus) {
  test_support::IoThread io;
  auto radio = std::make_shared<RadioOwner>(RigctldClient("127.0.0.1", test_support::closed_port()), io.executor());
  std::atomic<int> reads{0};
  auto status = std::make_shared<SharedStatus>(
      radio, "Icom IC-705", nullptr, [&reads](const RigctldClient&, std::string name) -> boost::asio::awaitable<StationStatus> {
        if (reads++ > 0) throw std::runtime_error("the read failed");
        StationStatus s;
        s.radio_model = name;
        s.radio_state = RadioState::RECEIVE_ONLY;
        s.dial_frequency_hz = 7074000;
        co_return s;
      });
  const auto get = [&](milliseconds max_age) {
    std::promise<std::optional<std::string>> text;
    status->get(max_age, [&text](const std::optional<std::string>& t) { text.set_value(t); });
    return text.get_future().get();
  };
  const std::optional<std::string> good = get(milliseconds(0));
  ASSERT_TRUE(good);
  EXPECT_EQ(Json::parse(*good)["dial_frequency_hz"], 7074000);
  EXPECT_EQ(get(milliseconds(0)), good) << "a request whose read failed gets the last status";
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(get(milliseconds(50)), good) << "so does the live feed";
  EXPECT_EQ(status->last_text(), *good);
  EXPECT_EQ(reads.load(), 3);
}

TEST(RadioOwner, TheFeedShowsASlowRadioAsSlow) {
  Station station(/*rig_timeout=*/8.0);
  station.radio.reply("f", "7074000\n");
  Served served(station.router);
  ASSERT_EQ(station.call("GET", "/api/v1/status").status, 200);
  // The radio now takes 2.5 s over a meter: past the old one-second limit, within Hamlib's.
  station.radio.delay("l SWR", milliseconds(2500));
  std::this_thread::sleep_for(milliseconds(1100));
  const auto messages = test_support::websocket_messages(served.port(), "/api/v1/live", 4, 20.0);
  ASSERT_EQ(messages.size(), 4u);
  std::vector<bool> slow;
  for (const auto& m : messages) {
    const Json status = Json::parse(m);
    slow.push_back(status["radio_slow"].get<bool>());
    EXPECT_EQ(status["radio_state"], "receive_only") << "slow is not disconnected";
    EXPECT_EQ(status["dial_frequency_hz"], 7074000);
  }
  // While the read waits, the feed goes on with the last status marked slow; then the fresh one.
  EXPECT_TRUE(slow[0] && slow[1]) << m_dump(messages);
  EXPECT_NE(std::find(slow.begin(), slow.end(), false), slow.end()) << m_dump(messages);
}

TEST(RadioOwner, StatusOfTheRealDummyRigThroughTheServer) {
  test_support::RealRigctld daemon;
  Station station(2.0, daemon.port());
  Served served(station.router);
  std::vector<std::future<test_support::HttpResult>> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      return test_support::http_request(served.port(), "GET", "/api/v1/status", "", {}, 20.0);
    }));
  }
  for (auto& a : answers) {
    const auto r = a.get();
    ASSERT_EQ(r.status, 200) << r.body;
    const Json status = Json::parse(r.body);
    EXPECT_EQ(status["radio_state"], "receive_only");
    EXPECT_EQ(status["dial_frequency_hz"], 145000000);
  }
}

}  // namespace
}  // namespace quillmere
