// The real window under the test display (Xvfb): what the window manager is
// told about it, and where links that leave the program go.

#include "app/window.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::app {
namespace {

using std::chrono::seconds;

std::string command_output(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      GTEST_SKIP() << "DISPLAY is not set: the window tests need an X server (run under "
                      "tests/support/with-servers)";
    }
    ASSERT_TRUE(init_window_system()) << "cannot open DISPLAY " << display;
  }

  std::unique_ptr<MainWindow> open(WindowOptions options) {
    auto window = open_window(std::move(options));
    const bool realised = process_events_until(
        [&] { return window->x_window_id() != 0 && !window->is_loading(); }, seconds(60));
    EXPECT_TRUE(realised) << "the window never appeared on the display";
    return window;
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
  EXPECT_NE(name.find("\"Quillmere\""), std::string::npos) << name;
  const std::string hints = command_output("xprop -id " + id + " WM_NORMAL_HINTS 2>&1");
  EXPECT_NE(hints.find("program specified minimum size: 800 by 600"), std::string::npos) << hints;
}

TEST_F(WindowTest, AddressesOutsideGoToTheSystemBrowser) {
  std::vector<std::string> opened;
  WindowOptions options;
  options.url = "about:blank";
  options.open_outside = [&](const std::string& uri) { opened.push_back(uri); };
  auto window = open(std::move(options));

  // A page of ours that sends the view elsewhere on its own.
  window->load_html(
      "<html><body><script>location.href = 'https://example.invalid/away';</script></body></html>",
      "http://127.0.0.1:8765/");
  ASSERT_TRUE(process_events_until([&] { return !opened.empty(); }, seconds(60)))
      << "the navigation never reached the system browser";
  EXPECT_EQ(opened.front(), "https://example.invalid/away");
  process_events_until([&] { return !window->is_loading(); }, seconds(10));
  EXPECT_EQ(window->current_uri(), "http://127.0.0.1:8765/") << "the window itself left our pages";
}

}  // namespace
}  // namespace quillmere::app
