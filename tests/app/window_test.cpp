// The real window under the test display (Xvfb): what the window manager is
// told about it, where links that leave the program go, its shortcuts (real
// key presses through XTEST), the load bar, the save dialog's folder and
// the dialog a blob of our own page gets, the page after a killed web
// process, and the size kept between runs. A small
// HTTP server of the test's own stands in for ours on 127.0.0.1:8765 (the
// app tests hold the port lock).

#include "app/window.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/system.hpp"

namespace quillmere::app {
namespace {

using std::chrono::seconds;

using test_support::command_output;

namespace fs = std::filesystem;

// Pages by path: "/a" and "/b" (titles "A" and "B"), "/slow" (answers after
// SLOW_ANSWER), "/file" (an attachment "notes.txt"). Counts requests by
// path. One thread per connection; all of them end with the server.
class PageServer {
 public:
  // The longest a `/slow` request is held. It exceeds the 10 second waits of the slow load test,
  // and the destructor cuts it short.
  static constexpr std::chrono::seconds SLOW_ANSWER{20};

  // A failure to get the port is not thrown but kept in `listening_`, so a test must assert
  // `listening()` before it opens a page. The thread starts in the body, when all members it uses
  // are already built.
  PageServer() {
    // Close-on-exec keeps the socket out of the programs the tests start, which could otherwise
    // hold the port after this server is gone.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // Connections closed by an earlier server may linger in TIME_WAIT on this port; without the
    // option the bind could fail for a while after it.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, 16) == 0;
    if (listening_) accepter_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: set the flag, wake the `/slow` waiters, unblock the accept loop, join it,
  // and only then join the workers, since until that point the loop may still add one.
  ~PageServer() {
    {
      // Set under the lock so that a `/slow` worker cannot test the flag, miss the notification
      // and then sleep out its full time.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
    // On Linux this makes a blocked `accept4` return with an error; closing the descriptor alone
    // would not wake it.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (accepter_.joinable()) accepter_.join();
    // No lock here: the accept loop has ended, so the vector no longer changes, and holding the
    // mutex would deadlock with a worker that still needs it to count its request.
    for (std::thread& t : workers_) t.join();
  }
  bool listening() const { return listening_; }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A path that was never asked for gets an entry of 0, which is why this method is not const.
    return hits_[path];
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Checking the flag and adding the worker happen under one lock, so a connection accepted
      // during shutdown is either closed here or joined by the destructor.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      // The descriptor is captured by value and now belongs to `serve`, which closes it.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Handles one request per connection: read the head, count the path, perhaps wait, answer,
  // close. The method is not looked at, and the status is 200 for any path.
  void serve(int fd) {
    std::string request;
    char buffer[2048];
    // The head may arrive in pieces, so reading goes on until the blank line that ends it. The
    // size test stops a head that never ends.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      // On end of input or an error the loop ends and whatever has arrived is used; with no
      // request line the path is empty and is counted as such.
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // Takes the text between the first two spaces: in `GET /a HTTP/1.1` they are at 3 and 6, so
    // the path is the 2 characters from 4, `/a`. With fewer than two spaces it is empty.
    const size_t start = request.find(' ');
    const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
    const std::string path =
        end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
    {
      std::unique_lock lock(mutex_);
      // Counted before the wait and before the answer, so a hit says that a request arrived, not
      // that its page was delivered.
      ++hits_[path];
      // Waiting releases the mutex, so other workers and `hits()` carry on meanwhile. The
      // predicate ignores spurious wakeups and returns at once when the server is already
      // stopping.
      if (path == "/slow") woken_.wait_for(lock, SLOW_ANSWER, [this] { return stopping_; });
    }
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    std::string body;
    if (path == "/file") {
      // The attachment disposition is what makes the view download the answer instead of showing
      // it.
      head +=
          "Content-Type: application/octet-stream\r\n"
          "Content-Disposition: attachment; filename=\"notes.txt\"\r\n";
      body = "some notes\n";
    } else {
      // Any path without a case of its own, not just `/slow`, gets the title "Slow".
      const std::string title = path == "/a" ? "A" : path == "/b" ? "B" : "Slow";
      head += "Content-Type: text/html; charset=utf-8\r\n";
      body = "<!DOCTYPE html><title>" + title + "</title><p>" + title;
    }
    const std::string answer =
        head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd, answer.data(), answer.size());
    close(fd);
  }

  int listener_ = -1;
  bool listening_ = false;
  std::thread accepter_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;             // Guarded by mutex_
  std::vector<std::thread> workers_;  // Guarded by mutex_
  std::map<std::string, int> hits_;   // Guarded by mutex_
};

constexpr char PAGE_A[] = "http://127.0.0.1:8765/a";
constexpr char PAGE_B[] = "http://127.0.0.1:8765/b";

// Real key presses: the window gets the focus, then XTEST types the keys.
void press(const MainWindow& window, const std::string& keys) {
  // `--sync` waits for the focus to arrive, and `&&` holds the keys back if focusing failed. The
  // call returns once the keys are sent, so the caller must then run `process_events_until` for
  // the window to act on them. A failed ASSERT leaves only this function, not the test that called
  // it.
  const std::string id = std::to_string(window.x_window_id());
  ASSERT_EQ(
      std::system(("xdotool windowfocus --sync " + id + " && xdotool key --clearmodifiers " + keys)
                      .c_str()),
      0)
      << "xdotool could not type " << keys;
}

// "WIDTHxHEIGHT" of an X window, as the X server has it.
std::string geometry(unsigned long window) {
  // Error output is merged in so that a failure can be read in the returned text.
  std::string out = command_output("xdotool getwindowgeometry " + std::to_string(window) + " 2>&1");
  const size_t at = out.find("Geometry: ");
  // Without the label the whole output comes back; it cannot equal an expected size, and the
  // failed comparison prints it.
  if (at == std::string::npos) return out;
  // The label is 10 characters long. With it at 50 and the line end at 68, the result is the 8
  // characters from 60, such as `1000x700`.
  return out.substr(at + 10, out.find('\n', at) - at - 10);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as none. Skipping in SetUp also keeps the test body from running.
    if (display == nullptr || *display == '\0') {
      GTEST_SKIP() << "DISPLAY is not set: the window tests need an X server (run under "
                      "tests/support/with-servers)";
    }
    ASSERT_TRUE(init_window_system()) << "cannot open DISPLAY " << display;
  }

  // Hands back a window that has an X id and has finished its first load, since `press` and the
  // xprop checks need that id. It uses EXPECT because ASSERT cannot be used in a function that
  // returns a value; after a timeout the window is returned all the same.
  std::unique_ptr<MainWindow> open(WindowOptions options) {
    auto window = open_window(std::move(options));
    const bool realised = process_events_until(
        [&] { return window->x_window_id() != 0 && !window->is_loading(); }, seconds(60));
    EXPECT_TRUE(realised) << "the window never appeared on the display";
    return window;
  }

  // A window on PAGE_A, its close requests counted in `closes`.
  std::unique_ptr<MainWindow> open_on_a(int& closes, fs::path state_file = {}) {
    WindowOptions options;
    options.url = PAGE_A;
    // The counter is held by reference, so it must outlive the window; the tests declare it first
    // for that reason.
    options.on_close = [&closes] { ++closes; };
    options.state_file = std::move(state_file);
    auto window = open(std::move(options));
    // Needs a `PageServer` already listening. The title proves that its page arrived and not some
    // error page.
    EXPECT_TRUE(process_events_until([&] { return window->page_title() == "A"; }, seconds(30)));
    return window;
  }

  // The name depends only on the process id, so repeated calls within a test give the same folder.
  fs::path scratch() {
    fs::path dir =
        fs::temp_directory_path() / ("quillmere-window-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
  }
  // Runs after a skipped SetUp too; removing a folder that was never made is no error.
  void TearDown() override {
    fs::remove_all(fs::temp_directory_path() /
                   ("quillmere-window-test-" + std::to_string(getpid())));
  }
};

TEST_F(WindowTest, WindowManagerSeesTitleAndMinimumSize) {
  WindowOptions options;
  options.url = "about:blank";
  auto window = open(std::move(options));
  ASSERT_NE(window->x_window_id(), 0u);
  EXPECT_EQ(window->title(), "Quillmere");

  // Read back from the X server what the window manager is told.
  const std::string id = std::to_string(window->x_window_id());
  const std::string name = command_output("xprop -id " + id + " _NET_WM_NAME 2>&1");
  // The quotes are part of what xprop prints, so this matches the whole name and not a longer one
  // containing it.
  EXPECT_NE(name.find("\"Quillmere\""), std::string::npos) << name;
  const std::string hints = command_output("xprop -id " + id + " WM_NORMAL_HINTS 2>&1");
  EXPECT_NE(hints.find("program specified minimum size: 800 by 600"), std::string::npos) << hints;
}

TEST_F(WindowTest, AddressesOutsideGoToTheSystemBrowser) {
  std::vector<std::string> opened;
  WindowOptions options;
  options.url = "about:blank";
  // Stands in for the system browser: the addresses are only collected, and nothing is started.
  // The `.invalid` domain never resolves either.
  options.open_outside = [&](const std::string& uri) { opened.push_back(uri); };
  auto window = open(std::move(options));

  // A page of ours that sends the view elsewhere on its own.
  window->load_html(
      "<html><body><script>location.href = 'https://example.invalid/away';</script></body></html>",
      "http://127.0.0.1:8765/");
  ASSERT_TRUE(process_events_until([&] { return !opened.empty(); }, seconds(60)))
      << "the navigation never reached the system browser";
  EXPECT_EQ(opened.front(), "https://example.invalid/away");
  // Gives a wrongly permitted navigation time to take effect; checking at once could pass before
  // the view had moved.
  process_events_until([&] { return !window->is_loading(); }, seconds(10));
  EXPECT_EQ(window->current_uri(), "http://127.0.0.1:8765/") << "the window itself left our pages";
}

TEST_F(WindowTest, ShortcutsGoBackReloadZoomAndClose) {
  PageServer server;
  ASSERT_TRUE(server.listening()) << "127.0.0.1:8765 is taken";
  int closes = 0;
  auto window = open_on_a(closes);
  // A second page gives the view a history, without which alt+Left would have nowhere to go.
  window->load_uri(PAGE_B);
  ASSERT_TRUE(process_events_until([&] { return window->page_title() == "B"; }, seconds(30)));

  press(*window, "alt+Left");
  EXPECT_TRUE(process_events_until([&] { return window->current_uri() == PAGE_A; }, seconds(30)))
      << window->current_uri();
  // The load caused by going back must be over before hits are counted, or its request could pass
  // for the first reload.
  process_events_until([&] { return !window->is_loading(); }, seconds(30));

  for (const char* key : {"F5", "ctrl+r"}) {
    // Read afresh for each key, so that ctrl+r cannot pass on the request F5 made.
    const int before = server.hits("/a");
    press(*window, key);
    EXPECT_TRUE(process_events_until([&] { return server.hits("/a") > before; }, seconds(30)))
        << key << " did not reload";
    process_events_until([&] { return !window->is_loading(); }, seconds(30));
  }

  press(*window, "ctrl+plus");
  EXPECT_TRUE(process_events_until([&] { return window->zoom_level() > 1.05; }, seconds(10)));
  // The reset is checked between the two steps, so the step down starts from exactly 1.0 and has
  // to end below it.
  press(*window, "ctrl+0");
  EXPECT_TRUE(process_events_until([&] { return window->zoom_level() == 1.0; }, seconds(10)));
  press(*window, "ctrl+minus");
  EXPECT_TRUE(process_events_until([&] { return window->zoom_level() < 0.95; }, seconds(10)));

  // `on_close` here only counts and leaves the window open, which lets the same window take the
  // second close key.
  press(*window, "ctrl+w");
  EXPECT_TRUE(process_events_until([&] { return closes == 1; }, seconds(10)));
  press(*window, "ctrl+q");
  EXPECT_TRUE(process_events_until([&] { return closes == 2; }, seconds(10)));
}

TEST_F(WindowTest, SlowLoadShowsTheProgressBarUntilEscStopsIt) {
  PageServer server;
  ASSERT_TRUE(server.listening()) << "127.0.0.1:8765 is taken";
  int closes = 0;
  auto window = open_on_a(closes);
  EXPECT_FALSE(window->progress_shown());

  window->load_uri("http://127.0.0.1:8765/slow");
  // The limit is half of `SLOW_ANSWER`, so the bar has to appear while the server is still holding
  // its answer back.
  EXPECT_TRUE(process_events_until([&] { return window->progress_shown(); }, seconds(10)))
      << "a load that waits for its server shows no sign";
  EXPECT_TRUE(window->is_loading());

  press(*window, "Escape");
  EXPECT_TRUE(process_events_until([&] { return !window->is_loading(); }, seconds(10)))
      << "Esc did not stop the load";
  EXPECT_TRUE(process_events_until([&] { return !window->progress_shown(); }, seconds(10)));
  // Had the load ended by being answered, the title would be "Slow". Still seeing "A" shows that
  // Esc ended it and the old page stayed.
  EXPECT_EQ(window->page_title(), "A");
}

// The desktop's folder names come from a config folder of the test's own,
// named in XDG_CONFIG_HOME before the window system starts its threads,
// for the rest of the process (CTest runs each test in one of its own).
class SaveDialogTest : public WindowTest {
 protected:
  void SetUp() override {
    config_ = scratch() / "config";
    fs::create_directories(config_);
    ASSERT_TRUE(test_support::set_env_before_threads("XDG_CONFIG_HOME", config_.c_str()))
        << test_support::thread_count() << " threads run already";
    // The base comes last because it starts the window system. A skip or failure recorded there
    // still keeps the test body from running.
    WindowTest::SetUp();
  }

  fs::path config_;
};

TEST_F(SaveDialogTest, StartsInTheDownloadFolderWithTheFilesOwnName) {
  PageServer server;
  ASSERT_TRUE(server.listening()) << "127.0.0.1:8765 is taken";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path root = scratch();
  const fs::path fetched = root / "Fetched";
  // Only `Fetched` is made; `Gone` is named in a case below but never exists.
  fs::create_directories(fetched);

  struct Case {
    const char* what;
    std::string user_dirs;  // the desktop's user-dirs.dirs
    std::string folder;     // where the dialog must start
  };
  // The dialog must use the configured folder only if it exists. A vanished folder, or a file that
  // names just the music folder, leads to the home folder, so `Fetched` listed as music must not
  // be taken.
  const Case cases[] = {
      {"a download folder", "XDG_DOWNLOAD_DIR=\"" + fetched.string() + "\"\n", fetched.string()},
      {"a download folder that is gone", "XDG_DOWNLOAD_DIR=\"" + (root / "Gone").string() + "\"\n",
       home},
      {"no download folder", "XDG_MUSIC_DIR=\"" + fetched.string() + "\"\n", home},
  };
  for (const Case& c : cases) {
    // Changed while the program runs: the dialog reads the names again.
    std::ofstream(config_ / "user-dirs.dirs", std::ios::trunc) << c.user_dirs;

    // Each case opens its own window and starts its own download, so no dialog carries over from
    // the case before.
    int closes = 0;
    auto window = open_on_a(closes);
    window->load_uri("http://127.0.0.1:8765/file");
    ASSERT_TRUE(process_events_until(
        [&] {
          // The chooser tells its folder once it has read it.
          const auto asked = window->save_question();
          return asked && !asked->folder.empty();
        },
        seconds(30)))
        << c.what << ": no save dialog";
    // Dereferencing is valid because the wait above ended only once a question was there.
    const SaveQuestion question = *window->save_question();
    // Compared as paths and not as text, so a doubled slash makes no difference.
    EXPECT_EQ(fs::path(question.folder), fs::path(c.folder)) << c.what;
    EXPECT_EQ(question.name, "notes.txt") << c.what;
    window.reset();  // the dialog goes with the window, the download is cancelled
    // The condition is never true, so this runs events for the full 200 ms and lets the
    // cancellation be dealt with before the next case.
    process_events_until([] { return false; }, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(fs::is_empty(fetched)) << "an unanswered download was written anyway";
}

TEST_F(SaveDialogTest, BlobOfOurOwnPageIsDownloadedHereNotSentOutside) {
  std::vector<std::string> opened;
  WindowOptions options;
  options.url = "about:blank";
  options.open_outside = [&](const std::string& uri) { opened.push_back(uri); };
  auto window = open(std::move(options));

  // What the listing does with bytes it fetched: a blob link it clicks.
  window->load_html(
      "<html><body><script>"
      "var link = document.createElement('a');"
      "link.href = URL.createObjectURL(new Blob(['some notes\\n']));"
      "link.download = 'notes.txt';"
      "document.body.appendChild(link);"
      "link.click();"
      "</script></body></html>",
      "http://127.0.0.1:8765/explorer/");
  EXPECT_TRUE(process_events_until(
      [&] {
        // Either outcome ends the wait, so bytes sent to the wrong place are reported at once and
        // not after 30 seconds.
        const auto asked = window->save_question();
        return (asked && !asked->folder.empty()) || !opened.empty();
      },
      seconds(30)))
      << "neither a save dialog nor the system browser";
  EXPECT_EQ(opened, std::vector<std::string>{}) << "our own bytes went to the system browser";
  // ASSERT, because the next line reads through the optional.
  ASSERT_TRUE(window->save_question().has_value());
  EXPECT_EQ(window->save_question()->name, "notes.txt");
}

// The web processes this test process has started (they are its children).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  // The deleter closes the directory on each way out, and is not called when `opendir` returned
  // null.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
  if (!proc) return found;
  while (dirent* entry = readdir(proc.get())) {
    // Entries that are not processes, such as `self` or `meminfo`, turn into 0 and are passed
    // over.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    // A process may end between the listing and this read; the line then stays empty and the
    // parenthesis check below drops it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so only
    // the last one surely ends it.
    const size_t close_paren = line.rfind(')');
    // The name lacks its final "s" because Linux keeps just 15 characters of a command name.
    if (close_paren == std::string::npos || line.find("(WebKitWebProces") == std::string::npos)
      continue;
    int parent = 0;
    char state = 0;
    // After the name come the state and the parent's id: ` S 1200` gives `S` and 1200. Comparing
    // the parent leaves out web processes of other programs and of tests running alongside.
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &parent) == 2 &&
        parent == getpid())
      found.push_back(pid);
  }
  return found;
}

TEST_F(WindowTest, KilledWebProcessShowsAPageWhoseButtonReloads) {
  PageServer server;
  ASSERT_TRUE(server.listening()) << "127.0.0.1:8765 is taken";
  int closes = 0;
  auto window = open_on_a(closes);
  const std::vector<pid_t> victims = web_processes();
  ASSERT_FALSE(victims.empty()) << "found no web process of this test";
  // SIGKILL cannot be caught, so the process gets no chance to tidy up, as in a real crash.
  for (const pid_t pid : victims) kill(pid, SIGKILL);

  ASSERT_TRUE(
      process_events_until([&] { return window->page_title() == "The page stopped"; }, seconds(30)))
      << "after the crash the view shows \"" << window->page_title() << "\"";
  // Lets the replacement page finish loading, so that its button is there to receive the key.
  process_events_until([&] { return !window->is_loading(); }, seconds(10));
  const int before = server.hits("/a");
  press(*window, "Return");  // the Reload button has the focus
  EXPECT_TRUE(process_events_until([&] { return window->page_title() == "A"; }, seconds(30)))
      << window->page_title();
  // The title alone could come from a cached copy; a higher count shows that the server was asked
  // again.
  EXPECT_GT(server.hits("/a"), before);
}

TEST_F(WindowTest, SizeIsKeptBetweenRunsAndMaximisedComesBackMaximised) {
  // `scratch()` makes only its own folder, so the `state` folder has to be created when the first
  // window saves.
  const fs::path state = scratch() / "state" / "window-state";
  WindowOptions first;
  first.url = "about:blank";
  int closes = 0;
  first.on_close = [&] { ++closes; };
  first.state_file = state;
  auto window = open(std::move(first));
  const unsigned long id = window->x_window_id();
  // Resized from outside, as a window manager would do it, and not through the window's own
  // interface.
  ASSERT_EQ(std::system(("xdotool windowsize --sync " + std::to_string(id) + " 1000 700").c_str()),
            0);
  // Lets the window take in its new size before the close key; otherwise the old size could be the
  // one saved.
  process_events_until([] { return false; }, std::chrono::milliseconds(300));
  press(*window, "ctrl+w");
  ASSERT_TRUE(process_events_until([&] { return closes == 1; }, seconds(10)));
  // The first window is gone before the second opens, so the size can reach the second only
  // through the file.
  window.reset();

  WindowOptions second;
  second.url = "about:blank";
  second.state_file = state;
  window = open(std::move(second));
  EXPECT_EQ(geometry(window->x_window_id()), "1000x700");
  window.reset();

  // Maximised last time: the window asks to be maximised again.
  std::ofstream(state) << "[window]\nwidth=1000\nheight=700\nmaximized=true\n";
  WindowOptions third;
  third.url = "about:blank";
  third.state_file = state;
  window = open(std::move(third));
  const std::string wm_state =
      command_output("xprop -id " + std::to_string(window->x_window_id()) + " _NET_WM_STATE");
  // Maximising is two separate states, one per axis, and a window stretched along one alone would
  // not do.
  EXPECT_NE(wm_state.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << wm_state;
  EXPECT_NE(wm_state.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << wm_state;
}

}  // namespace
}  // namespace quillmere::app
