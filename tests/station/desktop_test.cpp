// The desktop launcher under a virtual display (Xvfb): its window opens and shows the page,
// and SIGTERM closes it and stops the service.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "station/station_support.hpp"
#include "support/rigctld_fixtures.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::test_support {
namespace {

namespace fs = std::filesystem;

// An Xvfb display of its own for the test, or nothing when none can be started.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    if (!which("Xvfb")) return;
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      const int number = 100 + static_cast<int>(rng() % 800);
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) || fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        continue;
      Command command;
      command.argv = {"Xvfb", ":" + std::to_string(number), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
      server_.emplace(Child::spawn(command, Child::Output::Null));
      for (int i = 0; i < 100 && server_->running(); ++i) {
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
          name_ = ":" + std::to_string(number);
          ready_ = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ready_) server_.reset();
    }
  }
  ~VirtualDisplay() {
    if (server_) {
      server_->terminate();
      server_->wait_for(5);
    }
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  std::optional<Child> server_;
  std::string name_;
  bool ready_ = false;
};

TEST(Desktop, WindowShowsThePageAndClosesOnSigterm) {
  const fs::path program = BUILD_DIR / "quillmere-desktop";
  if (!fs::exists(program)) GTEST_SKIP() << "quillmere-desktop is not built";
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "no virtual display (Xvfb) could be started";

  // The page asks for the station status, and only the page does: the radio's fake daemon
  // hearing a status read shows that the page loaded and its scripts run.
  FakeRigctld rig;
  rig.reply("f", "14074000\n");
  TempDir dir;
  Command command;
  command.argv = {program.string()};
  command.env = environment_with({{"DISPLAY", display.name()},
                                  {"WAYLAND_DISPLAY", ""},
                                  {"FT8_DATA_DIR", (dir / "data").string()},
                                  {"FT8_DECODER_ENABLED", "0"},
                                  {"FT8_AUDIO_DEVICE", "plughw:CARD=NONE,DEV=0"},
                                  {"FT8_RIGCTLD_PORT", std::to_string(rig.port())},
                                  {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                  {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                  {"HOME", dir.path().string()}});
  Child desktop = Child::spawn(command, Child::Output::Null);

  bool window = false, page = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline && !(window && page) && desktop.running()) {
    if (!window && which("xwininfo")) {
      auto tree = run({"xwininfo", "-root", "-tree", "-display", display.name()}, {}, std::nullopt, 10);
      window = tree.out.find("\"Quillmere\"") != std::string::npos;
    } else if (!which("xwininfo")) {
      window = true;  // judged by the page alone
    }
    const auto received = rig.received();
    page = std::find(received.begin(), received.end(), "f") != received.end();
    if (!(window && page)) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(window) << "no window named Quillmere";
  EXPECT_TRUE(page) << "the page never asked for the station status";

  desktop.terminate();
  const auto status = desktop.wait_for(20);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace quillmere::test_support
