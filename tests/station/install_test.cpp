// Installing and packaging: the installed server finds its page from any directory, the
// systemd unit passes systemd's own check, and the Debian package holds the programs, the
// page, the unit and the example settings with the run-time dependencies declared.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "station/station_support.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace quillmere::test_support {
namespace {

namespace fs = std::filesystem;

TEST(Install, InstalledServerServesItsOwnPageFromAnyDirectory) {
  TempDir dir;
  const fs::path prefix = dir / "prefix";
  auto install = run({"cmake", "--install", BUILD_DIR.string(), "--prefix", prefix.string()});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  for (const char* file : {"bin/quillmere-server", "share/quillmere/static/index.html",
                           "lib/systemd/system/quillmere.service", "etc/quillmere/quillmere.env.example"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  if (fs::exists(BUILD_DIR / "quillmere-desktop")) {
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin/quillmere-desktop"));
  }

  // A mark in the installed page shows which copy is served.
  const fs::path page = prefix / "share/quillmere/static/index.html";
  write_file(page, read_file(page) + "<!-- installed copy -->\n");

  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  Command command;
  command.argv = {(prefix / "bin/quillmere-server").string(), "--port", "0"};
  command.cwd = elsewhere;
  command.env = environment_with({{"QUILLMERE_RESOURCE_ROOT", ""},
                                  {"FT8_DATA_DIR", (dir / "data").string()},
                                  {"FT8_DECODER_ENABLED", "0"},
                                  {"FT8_AUDIO_DEVICE", "plughw:CARD=NONE,DEV=0"},
                                  {"FT8_RIGCTLD_PORT", std::to_string(closed_port())}});
  Child server = Child::spawn(command);
  std::string seen;
  const auto line = wait_for_line(server, "Quillmere listening on http://127.0.0.1:", 30, seen);
  ASSERT_TRUE(line) << seen;
  const int port = std::stoi(line->substr(line->rfind(':') + 1));

  const auto index = http_request(port, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<!-- installed copy -->"), std::string::npos);
  EXPECT_EQ(http_request(port, "GET", "/js/main.js").status, 200);
  const auto status = http_request(port, "GET", "/api/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(status.json().contains("radio_state")) << status.body;
  server.terminate();
  EXPECT_EQ(server.wait_for(15), 0);

  // The unit as installed names the installed program and passes systemd's check.
  const std::string unit = read_file(prefix / "lib/systemd/system/quillmere.service");
  EXPECT_NE(unit.find("ExecStart=" + (prefix / "bin/quillmere-server").string()), std::string::npos);
  EXPECT_NE(unit.find("EnvironmentFile=-" + (prefix / "etc/quillmere/quillmere.env").string()), std::string::npos);
  if (!which("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  auto verify = run({"systemd-analyze", "verify", (prefix / "lib/systemd/system/quillmere.service").string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err, "");
}

// Every FT8_ key the configuration reads.
std::set<std::string> setting_keys() {
  const std::string config = read_file(SOURCE_DIR / "src/config.cpp");
  std::set<std::string> keys;
  static const std::regex key("\"(FT8_[A-Z0-9_]+)\"");
  for (std::sregex_iterator it(config.begin(), config.end(), key), end; it != end; ++it) keys.insert((*it)[1]);
  EXPECT_GE(keys.size(), 10u);
  return keys;
}

TEST(Install, ServerPrintsItsVersionAndHelp) {
  auto version = run({QUILLMERE_SERVER_BINARY, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("quillmere-server ") + VERSION + "\n");
  auto help = run({QUILLMERE_SERVER_BINARY, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--host", "--port", "--version", "--help"}) EXPECT_NE(help.out.find(option), std::string::npos);
  for (const auto& k : setting_keys()) EXPECT_NE(help.out.find(k), std::string::npos) << k;
  EXPECT_EQ(run({QUILLMERE_SERVER_BINARY, "--bogus"}).exit_code, 2);
}

TEST(Install, ExampleSettingsNameEverySetting) {
  // Every FT8_ key the configuration reads appears, commented, in the example file.
  const std::string example = read_file(SOURCE_DIR / "packaging/quillmere.env.example");
  for (const auto& k : setting_keys()) EXPECT_NE(example.find("\n#" + k + "="), std::string::npos) << k;
  // Nothing in it is set: the defaults hold until the operator removes a "#".
  static const std::regex set_line("(^|\n)[A-Z]");
  EXPECT_FALSE(std::regex_search(example, set_line));
}

TEST(Install, NoCompilerFlagTiesTheBuildToThisProcessor) {
  const std::string commands = read_file(BUILD_DIR / "compile_commands.json");
  ASSERT_FALSE(commands.empty());
  for (const char* flag : {"-march=", "-mtune=native", "-mcpu=", "-mavx", "-msse4"})
    EXPECT_EQ(commands.find(flag), std::string::npos) << flag;
}

TEST(Package, DebianPackageHoldsServerPageUnitAndDependencies) {
  if (!which("cpack") || !which("dpkg-deb")) GTEST_SKIP() << "cpack or dpkg-deb is not installed";
  TempDir dir;
  auto pack = run({"cpack", "-G", "DEB", "-B", dir.path().string(), "--config",
                   (BUILD_DIR / "CPackConfig.cmake").string()},
                  {}, BUILD_DIR, 600);
  ASSERT_EQ(pack.exit_code, 0) << pack.out << pack.err;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("quillmere_", 0) == 0 && entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << pack.out;

  const auto contents = run({"dpkg-deb", "--contents", deb.string()});
  ASSERT_EQ(contents.exit_code, 0) << contents.err;
  for (const char* file : {"./usr/bin/quillmere-server", "./usr/share/quillmere/static/index.html",
                           "./usr/share/quillmere/static/js/main.js", "./usr/lib/systemd/system/quillmere.service",
                           "./etc/quillmere/quillmere.env.example"}) {
    EXPECT_NE(contents.out.find(std::string(file) + "\n"), std::string::npos) << file << "\n" << contents.out;
  }

  const auto depends = run({"dpkg-deb", "--field", deb.string(), "Depends"});
  for (const char* package : {"libsqlite3", "libportaudio2", "libssl", "libboost-url", "sox", "alsa-utils", "wsjtx", "hamradio-files"})
    EXPECT_NE(depends.out.find(package), std::string::npos) << package << " in " << depends.out;
  EXPECT_NE(run({"dpkg-deb", "--field", deb.string(), "Recommends"}).out.find("libhamlib-utils"), std::string::npos);
  const std::string version = VERSION;
  EXPECT_EQ(run({"dpkg-deb", "--field", deb.string(), "Version"}).out,
            std::regex_replace(version, std::regex("([0-9])(a|b|rc)"), "$1~$2") + "\n");

  // The packaged unit runs /usr/bin/quillmere-server with /etc/quillmere/quillmere.env.
  const auto unit = run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -xO ./usr/lib/systemd/system/quillmere.service",
                         deb.string()});
  EXPECT_NE(unit.out.find("\nExecStart=/usr/bin/quillmere-server "), std::string::npos) << unit.out;
  EXPECT_NE(unit.out.find("\nEnvironmentFile=-/etc/quillmere/quillmere.env\n"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::test_support
