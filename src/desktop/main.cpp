// The desktop launcher: fills in safe environment defaults, hosts the service on a private
// loopback port on a thread of its own ("quillmere-serve"), waits until it answers, and
// shows the user interface in a desktop web-view window (when built with WebKitGTK) or in
// the system web browser. Closing the window, or Ctrl-C in the browser fallback, stops the
// service and waits at most 5 seconds for it.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "config.hpp"
#include "platform_support.hpp"
#include "process.hpp"
#include "service/host.hpp"
#include "service/launcher.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/win_text.hpp"
#endif

#ifdef QUILLMERE_HAVE_WEBKIT
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace {

using namespace quillmere;

struct ServerThread {
  std::mutex mutex;  // guards done
  std::condition_variable cv;
  bool done = false;

  bool alive() {
    std::lock_guard lock(mutex);
    return !done;
  }
  bool wait_for_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return done; });
  }
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
};

#ifdef QUILLMERE_HAVE_WEBKIT
gboolean quit_main_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Runs the window until the operator closes it; Ctrl-C or SIGTERM close it too. False when
// no display can be opened.
bool show_window(const std::string& address, const sigset_t& signals) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillmere");
  gtk_window_set_default_size(GTK_WINDOW(window), 1600, 950);
  GdkGeometry hints{};
  hints.min_width = 1100;
  hints.min_height = 700;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  gtk_widget_show_all(window);
  g_unix_signal_add(SIGINT, quit_main_loop, nullptr);
  g_unix_signal_add(SIGTERM, quit_main_loop, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);  // this thread only; the server's stay blocked
  gtk_main();
  return true;
}
#else
bool show_window(const std::string&, const sigset_t&) { return false; }
#endif

#ifdef _WIN32
// Windows: opens the address in the default browser, then waits while the server runs,
// checking every 0.5 s; Ctrl-C, Ctrl-Break or closing the console window ends the wait.
void browser_fallback(const std::string& address, ServerThread& server_thread, const sigset_t& signals) {
  const auto opened = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win::widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (opened <= 32) std::cerr << "Open " << address << " in a web browser (error " << opened << ")\n";
  std::cout << "Quillmere is running at " << address << " (Ctrl-C or closing this window stops it)" << std::endl;
  std::atomic<bool> stop_requested{false};
  StopSignalWatcher watcher(signals, [&] { stop_requested = true; });
  while (server_thread.alive() && !stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}
#else
// Opens the system browser, then waits while the server runs, checking every 0.5 s; Ctrl-C
// ends the wait quietly.
void browser_fallback(const std::string& address, ServerThread& server_thread, const sigset_t& signals) {
  try {
    run_captured({{"xdg-open", address}}, 10);
  } catch (const std::exception& e) {
    std::cerr << "Open " << address << " in a web browser (" << e.what() << ")\n";
  }
  std::cout << "Quillmere is running at " << address << " (Ctrl-C to stop)" << std::endl;
  timespec half_second{0, 500000000};
  while (server_thread.alive()) {
    if (sigtimedwait(&signals, nullptr, &half_second) > 0) break;
  }
}
#endif

}  // namespace

int main() {
  const sigset_t signals = block_stop_signals();
  tune_memory();
  prepare_environment([] { return find_binary("jt9").has_value(); });
  std::unique_ptr<ServiceHost> host;
  int port = 0;
  try {
    host = std::make_unique<ServiceHost>(Settings::from_env());
    port = host->listen("127.0.0.1", 0);  // bound here, so the port cannot be taken meanwhile
  } catch (const std::exception& e) {
    std::cerr << "Quillmere configuration error: " << e.what() << "\n";
    return 1;
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  auto server_thread = std::make_shared<ServerThread>();
  std::thread([host = host.get(), server_thread] {
    pthread_setname_np(pthread_self(), "quillmere-serve");
    try {
      host->start();
      host->run();
    } catch (const std::exception& e) {
      std::cerr << "Quillmere server: " << e.what() << "\n";
    }
    server_thread->finish();
  }).detach();

  try {
    wait_until_ready(address);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    std::_Exit(1);  // the server thread ends with the process
  }

  int status = 0;
  try {
    if (!show_window(address, signals)) browser_fallback(address, *server_thread, signals);
  } catch (const std::exception& e) {
    std::cerr << "Quillmere: " << e.what() << "\n";
    status = 1;
  }
  host->stop();
  if (!server_thread->wait_for_end(std::chrono::seconds(5))) std::_Exit(status);
  host.release();  // the components live until the process ends
  return status;
}
