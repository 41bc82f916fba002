// The stop requests of a Windows console program: Ctrl-C, Ctrl-Break, closing the console
// window, logging off and shutting down take the place of SIGINT and SIGTERM. A console
// control handler turns each into one event that StopSignalWatcher waits for.
#include <windows.h>

#include "service/host.hpp"

namespace quillmere {
namespace {

HANDLE stop_event() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD type) {
  SetEvent(stop_event());
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process once this handler returns: hold it while the main thread
    // runs the stop sequence and exits (the system allows about five seconds).
    Sleep(5000);
  }
  return TRUE;
}

}  // namespace

sigset_t block_stop_signals() {
  stop_event();
  SetConsoleCtrlHandler(on_console_event, TRUE);
  return sigset_t{};
}

// The C runtime's heap gives memory back by itself.
void tune_memory() {}

StopSignalWatcher::StopSignalWatcher(const sigset_t&, std::function<void()> on_signal)
    : thread_([this, on_signal = std::move(on_signal)] {
        WaitForSingleObject(stop_event(), INFINITE);
        if (!ending_) on_signal();
      }) {}

StopSignalWatcher::~StopSignalWatcher() {
  ending_ = true;
  SetEvent(stop_event());
  thread_.join();
}

}  // namespace quillmere
