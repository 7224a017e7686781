#pragma once
// The program's single native window: a GTK 3 window holding a WebKitGTK
// view of the server's pages, with what users expect of a desktop web view
// (save dialog for downloads, other sites in the system browser, no context
// menu entries that leave the window). Owns the window and its web view.
// Everything here runs on the main thread, after init_window_system().

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/addresses.hpp"

namespace quillmere::app {

inline constexpr char WINDOW_TITLE[] = "Quillmere";
inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 800;
inline constexpr int WINDOW_MIN_WIDTH = 800;
inline constexpr int WINDOW_MIN_HEIGHT = 600;

struct WindowOptions {
  std::string url = ROOT_URL;  // what the view shows first
  // Gets every address that leaves the program (links, redirects, new
  // windows). Empty: the desktop's default handler (the system browser).
  std::function<void(const std::string& uri)> open_outside;
  // Called when the user closes the window, or the window is destroyed in
  // any other way. Empty: a close request destroys the window.
  std::function<void()> on_close;
};

class MainWindow {
 public:
  struct Parts;  // the GTK side, private to window.cpp

  explicit MainWindow(std::unique_ptr<Parts> parts);
  ~MainWindow();  // destroys the window if it is still there
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The X11 window id once the window is realised on an X display; else 0.
  unsigned long x_window_id() const;
  std::string title() const;
  // The address the view shows now (empty before the first load starts).
  std::string current_uri() const;
  // True while a page is loading.
  bool is_loading() const;
  // Shows `html` as if it had been served from `base_uri`.
  void load_html(std::string_view html, std::string_view base_uri);

 private:
  std::unique_ptr<Parts> parts_;
};

// Opens the display. False when there is no window system to talk to.
[[nodiscard]] bool init_window_system();

// Creates the window, shows it and starts loading `options.url`.
// Requires: init_window_system() succeeded; main thread.
std::unique_ptr<MainWindow> open_window(WindowOptions options);

// Runs the event loop until quit_event_loop() (the launcher ends the process
// from the close handler instead).
void run_event_loop();
void quit_event_loop();

// Handles events until `done()` holds or `limit` has passed; gives done().
bool process_events_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace quillmere::app
