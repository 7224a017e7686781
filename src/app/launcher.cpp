// Start-up in order: base directory, working directory, window system,
// server thread, readiness probe, window, event loop.

#include "app/launcher.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/addresses.hpp"
#include "app/probe.hpp"
#include "app/window.hpp"
#include "explorer/apps.hpp"
#include "web/server.hpp"

namespace quillmere::app {

namespace {

// Settled by launch() before the server thread starts; read-only afterwards.
std::filesystem::path base_dir;

// Tells the main thread that the server has bound its port, so the probe
// can only ever reach our own server and never someone else's on 8765.
class StartSignal {
 public:
  void started() {
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;  // Guarded by mutex_
};

StartSignal server_start;

// Ends the process now: no static destructors, no waiting for request
// threads. Output written so far is kept.
[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::quick_exit(status);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

[[noreturn]] void fail_start(const std::string& why) {
  std::cerr << "quillmere: cannot start the server on " << SERVER_HOST << ':' << SERVER_PORT << ": "
            << one_line(why) << '\n';
  end_process(EXIT_FAILURE);
}

}  // namespace

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return std::nullopt;
  return self.parent_path();
}

void run_server() {
  try {
    std::string error;
    if (!web::start_server(explorer::make_server_config(), error)) {
      fail_start(error.empty() ? "the port is in use" : error);
    }
  } catch (const std::exception& failure) {
    fail_start(failure.what());
  } catch (...) {
    fail_start("unknown failure");
  }
  server_start.started();
  // The server's own threads serve from here on; this one has done its part.
}

int launch() {
  const std::optional<std::filesystem::path> folder = executable_folder();
  if (!folder) {
    std::cerr << "quillmere: cannot find the folder of the program (/proc/self/exe)\n";
    return EXIT_FAILURE;
  }
  base_dir = *folder;
  std::error_code error;
  std::filesystem::current_path(base_dir, error);
  if (error) {
    std::cerr << "quillmere: cannot enter the program folder " << base_dir << ": "
              << error.message() << '\n';
    return EXIT_FAILURE;
  }

  // Before anything starts: without a display there is nothing to show.
  if (!init_window_system()) {
    std::cerr << "quillmere: cannot open the window: no display (set DISPLAY or WAYLAND_DISPLAY)\n";
    return EXIT_FAILURE;
  }

  std::thread(run_server).detach();
  server_start.wait();

  (void)probe_until_answered([] { return get_succeeds(ROOT_URL); }, &sleep_for);

  WindowOptions options;
  options.url = ROOT_URL;
  options.on_close = [] { end_process(EXIT_SUCCESS); };
  // Held, not read: the window lives until the process ends.
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  const std::unique_ptr<MainWindow> window = open_window(std::move(options));
  run_event_loop();
  end_process(EXIT_SUCCESS);
}

}  // namespace quillmere::app
