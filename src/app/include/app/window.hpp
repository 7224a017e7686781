#pragma once
// The program's single native window: a GTK 3 window holding a WebKitGTK
// view of the server's pages, with what users expect of a desktop web view
// (save dialog for downloads, whose outcome a page that asked for one is
// told, other sites in the system browser, no context menu entries that
// leave the window, the usual shortcuts, a load progress bar, a page in
// place of a crashed view, its size kept between runs), and the desktop
// application around it (one instance per session).
// Owns the window and its web view.
// Everything here runs on the main thread, after init_window_system().

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/addresses.hpp"

namespace quillmere::app {

inline constexpr char WINDOW_TITLE[] = "Quillmere";
// The application's name on the session bus, and the window's X class
// (WM_CLASS "quillmere", "Quillmere"; the desktop entry's StartupWMClass).
inline constexpr char APPLICATION_ID[] = "org.quillmere.Quillmere";
inline constexpr char PROGRAM_NAME[] = "quillmere";
inline constexpr char WINDOW_CLASS[] = "Quillmere";
inline constexpr char ICON_NAME[] = "quillmere";
// A load shows the progress bar once it has taken this long.
inline constexpr std::chrono::milliseconds PROGRESS_DELAY{300};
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
  // Where the size and maximised state are read at open and written at
  // close. Empty: the window starts at its default size and keeps nothing.
  std::filesystem::path state_file;
};

// What the open save dialog offers.
struct SaveQuestion {
  std::string folder;  // the folder it starts in
  std::string name;    // the file name it proposes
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
  // Starts loading `uri` in the view.
  void load_uri(const std::string& uri);
  // The page's own title (the window's title stays WINDOW_TITLE).
  std::string page_title() const;
  // The view's zoom level (1 is 100 %).
  double zoom_level() const;
  // True while the load progress bar is on screen.
  bool progress_shown() const;
  // The save dialog of a download, while one is open.
  std::optional<SaveQuestion> save_question() const;
  // The value of the JavaScript `expression` in the page, as text (a string
  // as it is, anything else as JSON); nullopt when it throws, gives
  // undefined or has not answered within `limit`. Runs the event loop
  // meanwhile: for tests and diagnostics that look at what the page shows.
  std::optional<std::string> page_value(const std::string& expression,
                                        std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Parts> parts_;
};

// Opens the display. False when there is no window system to talk to.
[[nodiscard]] bool init_window_system();

// Creates the window, shows it and starts loading `options.url`.
// Requires: init_window_system() succeeded; main thread.
std::unique_ptr<MainWindow> open_window(WindowOptions options);

// Claims APPLICATION_ID on the session bus for this process before GTK
// starts, so the launcher knows at once whether this is the first instance;
// run_application() later registers under the name this process already
// holds. True when the name is now ours or there is no session bus (every
// start is a first one); false when another instance holds it or the bus
// did not answer (run_application() then decides). The bus connection is
// kept until the process ends. Main thread, before run_application().
bool claim_first_instance();

// Runs the program as the desktop application APPLICATION_ID on the
// session bus. In the first instance `first_start` runs once and opens the
// window (it owns what it opens); the call then runs the event loop until
// the process ends. When an instance is running already, that instance is
// asked to present its window and the call returns 0. Without a session bus
// every start is a first one.
int run_application(const std::function<void()>& first_start);

// Shows a modal error dialog (title WINDOW_TITLE) and returns once the user
// has closed it.
void show_error_dialog(const std::string& headline, const std::string& details);

// Runs the event loop until quit_event_loop() (the launcher ends the process
// from the close handler instead).
void run_event_loop();
void quit_event_loop();

// Handles events until `done()` holds or `limit` has passed; gives done().
bool process_events_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace quillmere::app
