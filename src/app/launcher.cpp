// Start-up in order: --version, base directory, working directory, the
// application's name on the session bus and, in its first instance, the
// server thread; then the window system and the desktop application, whose
// first instance waits for the server, probes it and opens the window.

#include "app/launcher.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <latch>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "app/addresses.hpp"
#include "app/painting.hpp"
#include "app/probe.hpp"
#include "app/window.hpp"
#include "app/window_state.hpp"
#include "explorer/apps.hpp"
#include "explorer/version.hpp"
#include "web/server.hpp"

namespace quillmere::app {

namespace {

// Blocks of this size or more get pages of their own, which go back to the
// system when the block is freed: a download's or a listing's answer is one
// such block. Left to glibc, the bound rises to the largest block freed so
// far, and the answers of many downloads at once stay in the heaps of the
// threads that served them: 200 downloads of 2 MiB left the process 215 MiB
// bigger for good; now under 10 MiB.
constexpr int OWN_PAGES_FROM_BYTES = 1024 * 1024;

// Settled by launch() before the server thread starts; read-only afterwards.
std::filesystem::path base_dir;

// Tells the main thread that the server thread has tried to bind its port,
// so the probe can only ever reach our own server and never someone else's
// on 8765, and a server that cannot start is told to the user.
// server and server_failure (empty: the server serves) are written before
// the count-down and read only after the wait, which orders the two. The
// server is kept until the process ends in end_process(), which runs no
// destructors: its request threads are never waited for.
std::latch server_started{1};
std::unique_ptr<web::Server> server;
std::string server_failure;

// Main thread only.
bool server_thread_started = false;

void start_server_thread() {
  if (server_thread_started) return;
  server_thread_started = true;
  std::thread(run_server).detach();
}

// Ends the process now: no static destructors, no waiting for request
// threads. Output written so far is kept.
[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::quick_exit(status);
}

// GTK's own rule is applied once it starts; this only spares a start that
// names no display at all the rest of the way.
bool names_a_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

[[noreturn]] void fail_no_display() {
  std::cerr << "quillmere: cannot open the window: no display (set DISPLAY or WAYLAND_DISPLAY)\n";
  end_process(EXIT_FAILURE);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// One line on stderr for the terminal, a dialog for the desktop user, who
// has no terminal; the process ends when the dialog is closed.
[[noreturn]] void fail_start(const std::string& why) {
  const std::string where = std::string(SERVER_HOST) + ':' + std::to_string(SERVER_PORT);
  std::cerr << "quillmere: cannot start the server on " << where << ": " << one_line(why) << '\n';
  show_error_dialog("Quillmere cannot start",
                    "Quillmere shows its window from a server of its own on " + where +
                        ", and that server could not start: " + one_line(why) +
                        ".\n\nIf another program uses port " + std::to_string(SERVER_PORT) +
                        ", close it and start Quillmere again.");
  end_process(EXIT_FAILURE);
}

// The first instance's start, inside the desktop application: server,
// probe, window. The window lives until the process ends.
void first_start() {
  start_server_thread();  // unless the name was ours before GTK started
  server_started.wait();
  if (!server_failure.empty()) fail_start(server_failure);

  (void)probe_server(ROOT_URL, &sleep_for);

  WindowOptions options;
  options.url = ROOT_URL;
  options.on_close = [] { end_process(EXIT_SUCCESS); };
  options.state_file = window_state_file();
  static std::unique_ptr<MainWindow> window;
  window = open_window(std::move(options));
}

}  // namespace

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return std::nullopt;
  return self.parent_path();
}

void run_server() {
  std::string failure;
  try {
    auto started = web::Server::start(explorer::make_server_config());
    if (started.ok()) {
      server = std::move(started).value();
    } else {
      failure = started.error().text.empty() ? "the port is in use" : started.error().text;
    }
  } catch (const std::exception& caught) {
    failure = caught.what();
    if (failure.empty()) failure = "unknown failure";
  } catch (...) {
    failure = "unknown failure";
  }
  server_failure = std::move(failure);
  server_started.count_down();
  // The server's own threads serve from here on; this one has done its part.
}

int launch(int argc, char** argv) {
  // Before any thread allocates. Setting the bound also keeps it fixed.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread exists yet
  (void)mallopt(M_MMAP_THRESHOLD, OWN_PAGES_FROM_BYTES);

  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "quillmere " << explorer::VERSION << '\n';
    return EXIT_SUCCESS;
  }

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
  if (!names_a_display()) fail_no_display();

  // The environment WebKit's processes inherit, while it is ours alone.
  choose_painting();

  // The server starts while GTK and the desktop application start (some
  // 60 ms), but only once the session bus has given this process the
  // application's name: a second start never touches port 8765.
  if (claim_first_instance()) start_server_thread();

  if (!init_window_system()) fail_no_display();

  // A second start only presents the running window and ends here.
  const int status = run_application(&first_start);
  end_process(status);
}

}  // namespace quillmere::app
