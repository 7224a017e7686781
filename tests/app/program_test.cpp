// The built program (build/quillmere) as a whole: --version, refusing to
// start without a display (one clear line on stderr) or with port 8765
// already taken (that line and an error dialog, then a non-zero exit
// status), one instance per session bus (a second start presents the first
// window and exits 0, also when both start together), and ending with status 0 when its window is
// closed, and WebKit painting on the CPU where OpenGL is only software.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "explorer/version.hpp"
#include "support/system.hpp"

// After gtest: Xlib defines macros (None, Bool) that gtest uses as names.
#include <X11/Xlib.h>

namespace {

// The test executable sits in <build>/tests, the program at <build>/quillmere.
std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "quillmere";
}

struct Finished {
  bool in_time = false;
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string stderr_text;
};

struct Child {
  pid_t pid = -1;
  int stderr_fd = -1;
};

// Starts the program with `unset` removed from the environment and `set`
// added to it; stdin and stdout on /dev/null, stderr on a pipe.
Child start_program(const std::vector<std::string>& unset,
                    const std::vector<std::pair<std::string, std::string>>& set = {}) {
  Child child;
  const quillmere::test_support::ChildProgram program({program_path().string()}, unset, set);
  int err[2];
  if (pipe(err) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    program.exec();
  }
  close(err[1]);
  child.stderr_fd = err[0];
  return child;
}

// Collects stderr until the program ends. One that does not end within the
// bound is killed and reported as not in time.
Finished finish(Child& child) {
  Finished result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd watch{child.stderr_fd, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(child.stderr_fd, buffer, sizeof buffer);
    if (n <= 0) {
      result.in_time = true;  // stderr closed: the program has ended
      break;
    }
    result.stderr_text.append(buffer, static_cast<size_t>(n));
  }
  close(child.stderr_fd);
  if (!result.in_time) kill(child.pid, SIGKILL);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

Finished run_program(const std::vector<std::string>& unset) {
  Child child = start_program(unset);
  return finish(child);
}

using quillmere::test_support::command_output;

// Asks the window to close the way a window manager does when the user
// clicks its close button: a WM_DELETE_WINDOW client message. Xlib is
// loaded at run time so the tests need no X11 link of their own.
bool send_close_request(unsigned long window) {
  std::unique_ptr<void, int (*)(void*)> xlib(dlopen("libX11.so.6", RTLD_NOW), &dlclose);
  if (!xlib) return false;
  auto open_display = reinterpret_cast<decltype(&XOpenDisplay)>(dlsym(xlib.get(), "XOpenDisplay"));
  auto intern_atom = reinterpret_cast<decltype(&XInternAtom)>(dlsym(xlib.get(), "XInternAtom"));
  auto send_event = reinterpret_cast<decltype(&XSendEvent)>(dlsym(xlib.get(), "XSendEvent"));
  auto close_display =
      reinterpret_cast<decltype(&XCloseDisplay)>(dlsym(xlib.get(), "XCloseDisplay"));
  if (!open_display || !intern_atom || !send_event || !close_display) return false;
  Display* display = open_display(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = intern_atom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(intern_atom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = send_event(display, window, False, NoEventMask, &event) != 0;
  close_display(display);  // flushes the request
  return sent;
}

// Free as the program binds it: connections of an earlier run that linger
// in TIME_WAIT do not count.
bool port_8765_free() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8765);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

void expect_one_clear_line(const Finished& run, const std::string& must_mention) {
  ASSERT_TRUE(run.in_time) << "the program did not end; stderr so far: " << run.stderr_text;
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, -1) << "the program crashed instead of exiting";
  ASSERT_FALSE(run.stderr_text.empty());
  EXPECT_EQ(run.stderr_text.back(), '\n') << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find('\n'), run.stderr_text.size() - 1) << "more than one line:\n"
                                                                    << run.stderr_text;
  EXPECT_NE(run.stderr_text.find(must_mention), std::string::npos) << run.stderr_text;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(program_path()))
        << program_path() << " is missing: build the quillmere target first";
  }
};

TEST_F(Program, WithoutADisplaySaysSoAndFails) {
  const Finished run = run_program({"DISPLAY", "WAYLAND_DISPLAY"});
  expect_one_clear_line(run, "no display");
}

// The program's visible window, as the X server lists it; 0 when none shows
// within `seconds`. Asked again every 100 ms rather than once with --sync:
// an xdotool that cannot reach the X server (busy with other tests' clients)
// ends at once with nothing found, and one such moment must not count as
// "no window".
unsigned long find_window(pid_t pid, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const std::string search = "xdotool search --onlyvisible --pid " + std::to_string(pid) +
                             " --name '^Quillmere$' 2>/dev/null | head -1";
  for (;;) {
    const std::string found = command_output(search);
    if (!found.empty()) return std::stoul(found);
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(Program, VersionIsTheProjectsVersion) {
  // No display needed: it answers before anything starts.
  const std::string printed = command_output("env -u DISPLAY -u WAYLAND_DISPLAY '" +
                                             program_path().string() + "' --version; echo $?");
  EXPECT_EQ(printed, std::string("quillmere ") + quillmere::explorer::VERSION + "\n0\n");
}

TEST_F(Program, WithPortTakenShowsADialogAndFails) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    GTEST_SKIP()
        << "DISPLAY is not set: the program would stop at the missing display before the port";
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8765);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int why = errno;
    close(fd);
    if (why == EADDRINUSE) GTEST_SKIP() << "127.0.0.1:8765 is in use by something else right now";
    FAIL() << "cannot bind 127.0.0.1:8765: " << why;
  }
  ASSERT_EQ(listen(fd, 16), 0);

  Child child = start_program({});
  ASSERT_GT(child.pid, 0);
  // A desktop user has no terminal: the failure comes as a dialog too.
  const unsigned long dialog = find_window(child.pid);
  EXPECT_NE(dialog, 0u) << "no dialog told the user";
  if (dialog != 0) {
    const std::string type =
        command_output("xprop -id " + std::to_string(dialog) + " _NET_WM_WINDOW_TYPE");
    EXPECT_NE(type.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << type;
    EXPECT_TRUE(send_close_request(dialog));
  }
  const Finished run = finish(child);
  expect_one_clear_line(run, "8765");
  // The program never talked to the server that holds the port.
  EXPECT_LT(accept(fd, nullptr, nullptr), 0)
      << "the program sent a request to someone else's server";
  close(fd);
}

TEST_F(Program, SecondStartPresentsTheRunningWindowAndExitsZero) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set: no window";
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus: every start is a first one";
  if (!port_8765_free()) GTEST_SKIP() << "127.0.0.1:8765 is in use by something else right now";

  Child first = start_program({});
  ASSERT_GT(first.pid, 0);
  const unsigned long window = find_window(first.pid);
  ASSERT_NE(window, 0u) << "the first program's window never appeared";
  const std::string page = command_output("curl -s --max-time 10 http://127.0.0.1:8765/");
  EXPECT_NE(page.find(std::string("Quillmere ") + quillmere::explorer::VERSION), std::string::npos)
      << "the connect page's footer does not show the version";

  // Hidden, so that presenting it shows again.
  ASSERT_EQ(std::system(("xdotool windowunmap --sync " + std::to_string(window)).c_str()), 0);
  Child second = start_program({});
  ASSERT_GT(second.pid, 0);
  const Finished again = finish(second);
  EXPECT_TRUE(again.in_time) << "the second start did not end";
  EXPECT_EQ(again.status, 0) << again.stderr_text;
  EXPECT_EQ(find_window(first.pid, 20), window) << "the running window was not presented";
  EXPECT_EQ(kill(first.pid, 0), 0) << "the first program ended";

  EXPECT_TRUE(send_close_request(window));
  const Finished run = finish(first);
  ASSERT_TRUE(run.in_time);
  EXPECT_EQ(run.status, 0) << run.stderr_text;
}

// Index (0 or 1) of the first of the two children to end, without reaping
// it; -1 when both still run after `seconds`.
int first_to_end(const Child (&children)[2], int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2; ++i) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(children[i].pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
              0 &&
          info.si_pid == children[i].pid)
        return i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Two starts close together (a double click on the launcher): the session
// bus lets one of them be the first instance, which may still be starting
// GTK when the other asks it to present its window. Either way one window,
// and the other start ends with 0 and says nothing.
TEST_F(Program, TwoStartsAtOnceLeaveOneWindowAndTheOtherEndsQuietly) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set: no window";
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus: every start is a first one";
  for (const int gap_ms : {0, 10, 20, 30}) {
    SCOPED_TRACE("second start " + std::to_string(gap_ms) + " ms after the first");
    if (!port_8765_free()) GTEST_SKIP() << "127.0.0.1:8765 is in use by something else right now";
    Child children[2];
    children[0] = start_program({});
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    children[1] = start_program({});
    ASSERT_GT(children[0].pid, 0);
    ASSERT_GT(children[1].pid, 0);
    const int ended = first_to_end(children, 30);
    if (ended < 0) {
      for (Child& child : children) (void)finish(child);  // killed: neither ended
      FAIL() << "both starts kept running";
    }
    Child& remote = children[ended];
    Child& first = children[1 - ended];
    const Finished quiet = finish(remote);
    EXPECT_EQ(quiet.status, 0) << quiet.stderr_text;
    EXPECT_EQ(quiet.stderr_text, "");
    const unsigned long window = find_window(first.pid);
    EXPECT_NE(window, 0u) << "the first instance shows no window";
    if (window != 0) {
      EXPECT_TRUE(send_close_request(window));
    }
    const Finished run = finish(first);
    ASSERT_TRUE(run.in_time);
    EXPECT_EQ(run.status, 0) << run.stderr_text;
  }
}

TEST_F(Program, ClosingTheWindowEndsTheProcessWithStatusZero) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    GTEST_SKIP() << "DISPLAY is not set: no window to close";
  if (!port_8765_free()) GTEST_SKIP() << "127.0.0.1:8765 is in use by something else right now";
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("quillmere-app-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);

  Child child = start_program({}, {{"APPDATA", scratch.string()}});
  ASSERT_GT(child.pid, 0);
  // The window appears once the server has answered the probe.
  const unsigned long window = find_window(child.pid);
  EXPECT_NE(window, 0u) << "the program's window never appeared";
  if (window != 0) {
    EXPECT_TRUE(send_close_request(window));
  }

  const Finished run = finish(child);
  std::filesystem::remove_all(scratch);
  ASSERT_TRUE(run.in_time) << "the program went on after its window was closed; stderr:\n"
                           << run.stderr_text;
  EXPECT_EQ(run.status, 0) << run.stderr_text;
}

// The environment of the program's WebKit web process, once one runs below
// `pid`; empty when none appears within `seconds`.
std::vector<std::string> web_process_environment(pid_t pid, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
      const pid_t at = todo.back();
      todo.pop_back();
      const std::string comm =
          quillmere::test_support::file_text("/proc/" + std::to_string(at) + "/comm");
      if (comm.starts_with("WebKitWebProces")) {
        std::istringstream raw(
            quillmere::test_support::file_text("/proc/" + std::to_string(at) + "/environ"));
        std::vector<std::string> variables;
        for (std::string variable; std::getline(raw, variable, '\0');)
          variables.push_back(variable);
        if (!variables.empty()) return variables;
      }
      std::error_code error;
      for (const auto& task :
           std::filesystem::directory_iterator("/proc/" + std::to_string(at) + "/task", error)) {
        std::istringstream children(quillmere::test_support::file_text(task.path() / "children"));
        for (pid_t child = 0; children >> child;) todo.push_back(child);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Where OpenGL is only software, WebKit is asked to paint on the CPU; a
// choice the user made either way is left as it is.
TEST_F(Program, WebKitPaintsOnTheCpuWhereOpenGlIsSoftwareUnlessTheUserChose) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set: no window";
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("quillmere-paint-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string expected;
  };
  const Case cases[] = {
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"},
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}},
       "WEBKIT_SKIA_ENABLE_CPU_RENDERING=0"},
  };
  for (const Case& c : cases) {
    if (!port_8765_free()) GTEST_SKIP() << "127.0.0.1:8765 is in use by something else right now";
    auto set = c.set;
    set.emplace_back("APPDATA", scratch.string());
    Child child = start_program({"WEBKIT_SKIA_ENABLE_CPU_RENDERING"}, set);
    ASSERT_GT(child.pid, 0);
    const std::vector<std::string> seen = web_process_environment(child.pid);
    kill(child.pid, SIGTERM);
    (void)finish(child);
    ASSERT_FALSE(seen.empty()) << "no web process appeared below the program";
    EXPECT_NE(std::find(seen.begin(), seen.end(), c.expected), seen.end())
        << "the web process's environment lacks " << c.expected;
  }
  std::filesystem::remove_all(scratch);
}

}  // namespace
