// The server process end to end: status and live feed from real and scripted rigctld
// daemons, the stop sequence on SIGTERM, configuration errors and the HTTP limits.
#include <gtest/gtest.h>

#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/http_client.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"

namespace quillmere::test_support {
namespace {

using Json = nlohmann::ordered_json;

// Sends raw bytes and returns the whole answer (the server closes after it).
std::string raw_exchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

void expect_status_shape(const Json& status) {
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"radio_state", "radio_model", "profile_id", "dial_frequency_hz", "mode",
                                            "monitoring", "tx_enabled", "automation_enabled", "swr_watch",
                                            "swr_bypass", "telemetry", "country_file", "country_file_error",
                                            "readings_read", "radio_slow", "data_dir_free_mb"}));
  EXPECT_TRUE(status["data_dir_free_mb"].is_number_integer()) << status["data_dir_free_mb"];
  EXPECT_GE(status["data_dir_free_mb"].get<long long>(), 0);
  std::vector<std::string> telemetry_keys;
  for (auto it = status["telemetry"].begin(); it != status["telemetry"].end(); ++it) telemetry_keys.push_back(it.key());
  EXPECT_EQ(telemetry_keys,
            (std::vector<std::string>{"timestamp", "swr", "alc_percent", "forward_power_w", "reflected_power_w",
                                      "temperature_c", "voltage_v", "current_a", "audio_drive_percent"}));
  EXPECT_EQ(status["profile_id"], "ic705-demo");
  EXPECT_EQ(status["mode"], "FT8");
  EXPECT_EQ(status["tx_enabled"], false);
}

TEST(Spine, StatusAndLiveFeedFromTheRealDummyRig) {
  RealRigctld daemon;
  ServerProcess server({{"FT8_RIGCTLD_PORT", std::to_string(daemon.port())}, {"FT8_RIG_NAME", " Hamlib Dummy "}});
  auto res = server.get("/api/v1/status");
  ASSERT_EQ(res.status, 200);
  Json status = res.json();
  expect_status_shape(status);
  const auto free_mb = static_cast<double>(std::filesystem::space(server.data_dir()).available >> 20);
  EXPECT_NEAR(status["data_dir_free_mb"].get<double>(), free_mb, 512) << "the free space of the data directory's disk";
  EXPECT_EQ(status["radio_state"], "receive_only");
  EXPECT_EQ(status["radio_model"], "Hamlib Dummy");
  EXPECT_EQ(status["dial_frequency_hz"], 145000000);
  EXPECT_EQ(status["telemetry"]["swr"], 0.0);

  auto messages = websocket_messages(server.port(), "/api/v1/live", 2);
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) {
    Json live = Json::parse(m);
    expect_status_shape(live);
    EXPECT_EQ(live["radio_state"], "receive_only");
  }
  // The feed's client went away; the service goes on.
  EXPECT_EQ(server.get("/api/v1/status").status, 200);
}

TEST(Spine, UnreachableAndZeroFrequencyDaemons) {
  {
    ServerProcess server;  // nothing listens on its rigctld port
    Json status = server.get("/api/v1/status").json();
    EXPECT_EQ(status["radio_state"], "disconnected");
    EXPECT_EQ(status["dial_frequency_hz"], 14074000);
    EXPECT_TRUE(status["telemetry"]["swr"].is_null());
    EXPECT_TRUE(status["telemetry"]["timestamp"].is_string());
  }
  {
    FakeRigctld fake;
    fake.reply("f", "0\n");
    fake.reply("l SWR", "1.5\n");
    ServerProcess server({{"FT8_RIGCTLD_PORT", std::to_string(fake.port())}});
    Json status = server.get("/api/v1/status").json();
    EXPECT_EQ(status["radio_state"], "receive_only");
    EXPECT_EQ(status["dial_frequency_hz"], 14074000);
    EXPECT_EQ(status["telemetry"]["swr"], 1.5);
  }
}

TEST(Spine, HungDaemonDoesNotDelayOtherEndpoints) {
  FakeRigctld fake;
  fake.behave(FakeRigctld::Behavior::Hang);
  ServerProcess server({{"FT8_RIGCTLD_PORT", std::to_string(fake.port())}});
  std::atomic<bool> status_done{false};
  auto status = std::async(std::launch::async, [&] {
    auto r = server.get("/api/v1/status");
    status_done = true;
    return r;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto description = server.get("/api/v1/openapi.json");
  EXPECT_EQ(description.status, 200);
  EXPECT_FALSE(status_done) << "the description was answered while the status waited on the radio";
  Json answer = status.get().json();
  EXPECT_EQ(answer["radio_state"], "disconnected");
}

TEST(Spine, SigtermRunsTheStopSequenceWithTheDekey) {
  FakeRigctld fake;
  ServerProcess server({{"FT8_RIGCTLD_PORT", std::to_string(fake.port())}});
  fake.clear_received();
  EXPECT_EQ(server.stop(), 0);
  auto received = fake.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), "T 0");
  for (const auto& command : received) EXPECT_NE(command, "T 1");

  // Also while a status read waits on a hung daemon with a meter reading in line behind it: the
  // de-key goes out beside them, and the server ends once both have had their turns.
  FakeRigctld hung;
  hung.behave(FakeRigctld::Behavior::Hang, "f");
  ServerProcess busy({{"FT8_RIGCTLD_PORT", std::to_string(hung.port())}});
  auto status = std::async(std::launch::async, [&] { return busy.get("/api/v1/status"); });
  ASSERT_TRUE(hung.wait_received(1, std::chrono::milliseconds(5000)));
  auto meters = std::async(std::launch::async, [&] { return busy.get("/api/v1/radio/meters"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(busy.stop(), 0);
  const auto commands = hung.received();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "T 0"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "l SWR"), 1) << "the meter reading had its turn";
  status.wait();
  meters.wait();
}

// At SIGTERM an import under way still commits and its answer is written before the
// connection closes; the service then stops as usual.
TEST(Spine, AnImportUnderWayAtStopGetsItsAnswer) {
  constexpr int QSOS = 50000;
  std::string adif = "stop test\n<EOH>\n";
  for (int i = 0; i < QSOS; ++i) {
    const std::string call = "K" + std::to_string(i % 10) + std::string(1, char('A' + i / 6760 % 26)) +
                             std::string(1, char('A' + i / 260 % 26)) + std::string(1, char('A' + i / 10 % 26)) +
                             std::to_string(i % 10);
    adif += "<CALL:" + std::to_string(call.size()) + ">" + call + "<QSO_DATE:8>2024" +
            std::string(i % 12 < 9 ? "0" : "") + std::to_string(1 + i % 12) + "15<TIME_ON:4>" +
            std::to_string(1000 + i % 1360) + "<BAND:3>20m<MODE:3>FT8<EOR>\n";
  }
  ServerProcess server;
  std::atomic<bool> answered{false};
  auto import = std::async(std::launch::async, [&] {
    HttpResult r = server.post("/api/v1/log/adif/import", adif);
    answered = true;
    return r;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the body is in; the import runs
  const bool in_flight = !answered;
  EXPECT_EQ(server.stop(), 0);
  const HttpResult r = import.get();
  ASSERT_TRUE(in_flight) << "the import ended before the stop: nothing was tried";
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["records_received"], QSOS);
  EXPECT_EQ(r.json()["imported"].get<int>() + r.json()["duplicates"].get<int>(), QSOS);
}

TEST(Spine, ConfigurationErrorStopsTheStart) {
  try {
    ServerProcess server({{"FT8_LIVE_RADIO", "1"}, {"FT8_ADMIN_TOKEN", std::string(23, 'k')}});
    FAIL() << "the server started with a short token in live radio mode";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Live radio mode requires a unique FT8_ADMIN_TOKEN of at least 24 characters"),
              std::string::npos)
        << e.what();
  }
}

TEST(Spine, DescriptionAndStaticFiles) {
  ServerProcess server;
  Json doc = server.get("/api/v1/openapi.json").json();
  EXPECT_EQ(doc["info"]["title"], "Quillmere");
  EXPECT_EQ(doc["info"]["version"], "0.6.1a1");
  EXPECT_TRUE(doc["paths"].contains("/api/v1/status"));
  auto index = server.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(server.get("/../CMakeLists.txt").status, 404);
  EXPECT_EQ(server.get("/api/v1/unknown").status, 404);

  TempDir empty;
  ServerProcess bare({{"QUILLMERE_RESOURCE_ROOT", empty.path().string()}});
  EXPECT_EQ(bare.get("/").status, 404) << "without a static directory";
  EXPECT_EQ(bare.get("/api/v1/status").status, 200);
}

TEST(Spine, RefusesForeignHostsOriginsAndOversizedRequests) {
  ServerProcess server;
  const int port = server.port();
  EXPECT_EQ(server.get("/api/v1/status", {{"Host", "localhost:1234"}}).status, 200);
  EXPECT_EQ(server.get("/api/v1/status", {{"Host", "[::1]:8737"}}).status, 200);
  auto rebinding = server.get("/api/v1/status", {{"Host", "attacker.example:8737"}});
  EXPECT_EQ(rebinding.status, 400);
  EXPECT_EQ(rebinding.body, R"({"detail":"Host not allowed"})");

  const std::string host = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(server.post("/api/v1/radio/mode?mode=USB", "", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_NE(server.post("/api/v1/radio/mode?mode=USB", "", {{"Origin", "http://" + host}}).status, 403);
  // Reads cost work too: what a browser marks as coming from another site is refused
  // whatever the method; the page's own requests and clients without these headers are not.
  const struct {
    std::map<std::string, std::string> headers;
    int status;
    const char* why;
  } reads[] = {
      {{{"Origin", "http://evil.example"}}, 403, "a foreign Origin on a read"},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403, "an <img> of another site"},
      {{{"Sec-Fetch-Site", "same-site"}}, 403, "a page on another port of this machine"},
      {{{"Origin", "null"}}, 403, "an opaque origin"},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://" + host}}, 200, "the console itself"},
      {{{"Sec-Fetch-Site", "none"}}, 200, "an address typed by the operator"},
      {{}, 200, "curl"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.why);
    const HttpResult r = server.get("/api/v1/log/adif/export", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"detail":"Cross-origin request refused"})");
    }
  }
  EXPECT_EQ(server.get("/", {{"Sec-Fetch-Site", "cross-site"}}).status, 200) << "a link to the console still opens it";

  std::string upgrade = "GET /api/v1/live HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://evil.example\r\n\r\n";
  EXPECT_EQ(raw_exchange(port, upgrade).rfind("HTTP/1.1 403", 0), 0u);

  std::string huge_header = "GET /api/v1/status HTTP/1.1\r\nHost: " + host + "\r\nX-Fill: " + std::string(40000, 'a') +
                            "\r\n\r\n";
  EXPECT_EQ(raw_exchange(port, huge_header).rfind("HTTP/1.1 431", 0), 0u);

  std::string big_body = "POST /api/v1/radio/mode?mode=USB HTTP/1.1\r\nHost: " + host +
                         "\r\nContent-Type: application/json\r\nContent-Length: 10000000\r\n\r\n";
  EXPECT_EQ(raw_exchange(port, big_body).rfind("HTTP/1.1 413", 0), 0u) << "refused from the declared length";

  EXPECT_EQ(raw_exchange(port, "NONSENSE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);

  // A client that asks before sending its body is told to go on at once.
  std::string ask = "POST /api/v1/log/adif/import HTTP/1.1\r\nHost: " + host +
                    "\r\nExpect: 100-continue\r\nContent-Length: 40\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(raw_exchange(port, ask).rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u)
      << "the interim answer comes before the body was sent";
  EXPECT_EQ(server.get("/api/v1/status").status, 200) << "the server survived";
}

}  // namespace
}  // namespace quillmere::test_support
