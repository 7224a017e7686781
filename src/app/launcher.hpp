#pragma once
// The launcher: all of the program's start-up. Settles the base directory,
// starts the HTTP server on a detached thread, waits for it to answer and
// runs the window until the user closes it, which ends the process.
// launch() runs on the main thread; run_server() is the server thread's body.

#include <filesystem>
#include <optional>

namespace quillmere::app {

// The folder that holds the running executable (from /proc/self/exe);
// nullopt when the link cannot be read.
std::optional<std::filesystem::path> executable_folder();

// The server thread's body: builds the configuration for BASE_DIR (the
// working directory launch() settled) and starts the server. When the
// server cannot start (port 8765 taken, a broken configuration) it says so
// in one line on stderr and ends the process with a non-zero status.
void run_server();

// The program entry. Returns only on failures before the window exists
// (non-zero); closing the window ends the process with status 0 at once.
int launch();

}  // namespace quillmere::app
