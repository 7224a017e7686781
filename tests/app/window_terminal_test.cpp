// The terminal panel in the real window over the real server and the test
// sshd, driven as a user drives it: the panel opened with a click, a
// command typed, and Cancel pressed while it runs. What then holds on the
// server is checked from outside (the account's processes, as root), and
// what the page says about it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "signed_in_window.hpp"

namespace quillmere::app {
namespace {

using namespace window_support;
using std::chrono::seconds;
using std::chrono::steady_clock;

class WindowTerminal : public SignedInWindow {
 protected:
  void SetUp() override {
    if (!servers_here()) GTEST_SKIP() << skip_reason_;
    open_program_window();
  }

  // How many processes have `pattern` (a regular expression) in their
  // command line, as the server's own process table has them.
  static int remote_processes(const std::string& pattern) {
    return std::atoi(command_output("pgrep -c -f " + quoted_for_shell(pattern)).c_str());
  }

  // Opens the collapsed panel by its header and waits until its command
  // line shows.
  void open_terminal() {
    click("#term-toggle");
    ASSERT_TRUE(process_events_until(
        [&] {
          return window_->page_value(
                     "document.getElementById('term-input').offsetParent !== null "
                     "? 'shown' : 'hidden'",
                     seconds(5)) == "shown";
        },
        seconds(10)))
        << "the terminal did not open";
  }
};

// The server's own limit for a silent command, past which it ends the
// command anyway: a cancel must act well before it.
constexpr auto SILENCE_LIMIT = seconds(15);

TEST_F(WindowTerminal, CancelEndsTheCommandOnTheServerAndThePageSaysSo) {
  sign_in();
  open_terminal();

  struct Case {
    const char* what;
    std::string command;  // holds `marker`, and runs until it is ended
  };
  // The sleep's own argument marks its processes; "[s]" keeps the pattern
  // from matching the pgrep line itself.
  const std::string marker = "sleep 61." + std::to_string(getpid());
  const std::string pattern = "[s]" + marker.substr(1);
  const Case cases[] = {
      // A shell that waits for its child: both must go.
      {"a shell and its child", marker + "; echo after"},
      // TERM does nothing here; KILL must follow.
      {"a shell that ignores TERM", "trap '' TERM; " + marker + "; echo after"},
      // Holds "passwd": run as root through sudo, which passes TERM on.
      {"a command run through sudo", marker + "; echo passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill("#term-input", c.command);
    key("Return");
    ASSERT_TRUE(process_events_until([&] { return remote_processes(pattern) >= 1; }, seconds(20)))
        << "the command never ran on the server; the terminal shows: " << page_text("#term-out");
    const auto started = steady_clock::now();
    ASSERT_TRUE(process_events_until([&] { return !page_text(".term-stop").empty(); }, seconds(10)))
        << "no Cancel while the command runs";

    click(".term-stop");
    EXPECT_TRUE(process_events_until([&] { return remote_processes(pattern) == 0; }, seconds(8)))
        << remote_processes(pattern) << " process(es) of the cancelled command still run";
    EXPECT_LT(steady_clock::now() - started, SILENCE_LIMIT)
        << "the command ended only by the server's silence limit";

    // The entry no longer runs, and tells what became of the command.
    EXPECT_TRUE(process_events_until([&] { return page_text(".term-stop").empty(); }, seconds(5)));
    EXPECT_EQ(page_text(".term-entry:last-child .term-text"),
              "Cancelled: the server is ending the command.");
  }
  EXPECT_EQ(opened_outside_, "");
}

}  // namespace
}  // namespace quillmere::app
