#pragma once
// The launcher: all of the program's start-up. Answers --version, settles
// the base directory, and runs the desktop application: its first instance
// (known from the session bus before GTK starts) starts the HTTP server on a
// detached thread, waits for it to answer and runs the window until the user
// closes it, which ends the process; a later start presents that window and
// exits 0 without touching the server's port.
// launch() runs on the main thread; run_server() is the server thread's body.

#include <filesystem>
#include <optional>

namespace quillmere::app {

// The folder that holds the running executable (from /proc/self/exe);
// nullopt when the link cannot be read.
std::optional<std::filesystem::path> executable_folder();

// The server thread's body: builds the configuration for BASE_DIR (the
// working directory launch() settled) and starts the server, which the
// launcher keeps until the process ends, then tells the main thread whether
// it could (port 8765 taken, a broken configuration) and returns; the
// server's own threads serve from then on.
void run_server();

// The program entry. "--version" prints the version and returns 0. Returns
// non-zero on failures before the window exists (no display, the server
// cannot start: a line on stderr, and for the server a dialog too); closing
// the window ends the process with status 0 at once.
int launch(int argc, char** argv);

}  // namespace quillmere::app
