#include "service/launcher.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Launcher, EnvironmentDefaultsOnlyFillAbsentKeys) {
  const char* keys[] = {"FT8_LIVE_RADIO", "FT8_FAIL_CLOSED", "FT8_DATA_DIR", "FT8_AUDIO_DEVICE", "FT8_DECODER_ENABLED"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* k : keys) {
    const char* v = std::getenv(k);
    saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(k);
  }
  ::setenv("FT8_AUDIO_DEVICE", "", 1);  // present but empty: left alone
  prepare_environment([] { return false; });
  EXPECT_STREQ(std::getenv("FT8_LIVE_RADIO"), "0");
  EXPECT_STREQ(std::getenv("FT8_FAIL_CLOSED"), "1");
  EXPECT_STREQ(std::getenv("FT8_AUDIO_DEVICE"), "");
  EXPECT_STREQ(std::getenv("FT8_DECODER_ENABLED"), "0");
  EXPECT_NE(std::getenv("FT8_DATA_DIR"), nullptr);
  ::unsetenv("FT8_DECODER_ENABLED");
  prepare_environment([] { return true; });
  EXPECT_STREQ(std::getenv("FT8_DECODER_ENABLED"), "1") << "decoding is on exactly when jt9 is found";
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

TEST(Launcher, WaitsForTheServiceAndReportsTheLastError) {
  const int port = test_support::closed_port();
  EXPECT_GT(port, 0);
  const auto begin = Clock::now();
  try {
    wait_until_ready("http://127.0.0.1:" + std::to_string(port), 0.6);
    FAIL() << "nothing listens, yet the wait succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Quillmere did not start: Connection refused");
  }
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));

  // A listener that accepts but never answers: each attempt times out after 1 second.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 8);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  try {
    wait_until_ready("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 1.5);
    FAIL() << "a silent service counted as ready";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Quillmere did not start: timed out");
  }
  ::close(fd);

  test_support::ServerProcess server;
  EXPECT_NO_THROW(wait_until_ready("http://127.0.0.1:" + std::to_string(server.port()), 5));
}

}  // namespace
}  // namespace quillmere
