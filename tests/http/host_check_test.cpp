#include "http/host_check.hpp"

#include <gtest/gtest.h>

namespace quillmere::http {
namespace {

TEST(HostCheck, AcceptsOnlyNamesOfThisMachine) {
  const HostCheck check({"Shack.Example"}, "stationpi");
  struct Case {
    const char* host;
    bool allowed;
    const char* why;
  };
  const Case cases[] = {
      {"127.0.0.1:8737", true, "loopback literal with a port"},
      {"localhost", true, "loopback name without a port"},
      {"LocalHost:1234", true, "names compare in any letter case"},
      {"localhost.:8737", true, "a final dot names the same host"},
      {"[::1]:8737", true, "IPv6 literal in brackets"},
      {"[fe80::1]", true, "any IPv6 literal"},
      {"192.168.1.20:8737", true, "a LAN address typed by the operator"},
      {"stationpi:8737", true, "this machine's name"},
      {"STATIONPI.local", true, "this machine's name with .local"},
      {"shack.example:80", true, "a configured name"},
      {"evil.example:8737", false, "DNS rebinding: a name of another site"},
      {"stationpi.evil.example", false, "this machine's name as a prefix only"},
      {"localhost.evil.example", false, "localhost as a prefix only"},
      {"127.0.0.1.nip.io", false, "a name that resolves to loopback elsewhere"},
      {"", false, "no Host"},
      {":8737", false, "a port without a name"},
      {"localhost:80x", false, "a port that is not a number"},
      {"::1", false, "an IPv6 address without brackets"},
      {"[::1", false, "an unclosed bracket"},
      {"[evil.example]", false, "brackets around a name"},
      {"127.1", false, "a shortened address form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": '" + c.host + "'");
    EXPECT_EQ(check.allows(c.host), c.allowed);
  }
}

}  // namespace
}  // namespace quillmere::http
