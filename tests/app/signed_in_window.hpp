#pragma once
// The real program window over the real server and the test sshd, driven as
// a user drives it: clicks and typing through XTEST (xdotool) on what the
// page shows, the page read back only to see what the user sees. Owns the
// server and the window it opens; main thread only (the window's).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/addresses.hpp"
#include "app/window.hpp"
#include "explorer/apps.hpp"
#include "support/system.hpp"
#include "web/server.hpp"

namespace quillmere::app::window_support {

// Single-quoted for sh: the text as it is.
inline std::string quoted_for_shell(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool xdotool(const std::string& arguments) {
  return std::system(("xdotool " + arguments).c_str()) == 0;
}

using test_support::command_output;

// A JavaScript string literal holding `text`.
inline std::string js_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The fixture: a derived SetUp settles what must be set before any thread
// starts, then calls open_program_window().
class SignedInWindow : public ::testing::Test {
 protected:
  // Skips the test without a display or the test sshd.
  bool servers_here() {
    if (test_support::env("DISPLAY").empty()) {
      skip_reason_ = "DISPLAY is not set: no window";
      return false;
    }
    user_ = test_support::env("QM_SUDO_USER");
    if (user_.empty() || test_support::env("QM_SSH_PORT").empty()) {
      skip_reason_ = "no test sshd (run under tests/support/with-servers)";
      return false;
    }
    return true;
  }

  // The program's server on 127.0.0.1:8765 and its window on the connect page.
  void open_program_window() {
    ASSERT_TRUE(init_window_system());
    auto started = web::Server::start(explorer::make_server_config());
    ASSERT_TRUE(started.ok()) << "cannot serve on 127.0.0.1:8765: " << started.error().text;
    server_ = std::move(started).value();
    WindowOptions options;
    options.url = ROOT_URL;
    options.open_outside = [this](const std::string& uri) { opened_outside_ += uri + "\n"; };
    window_ = open_window(std::move(options));
    ASSERT_TRUE(process_events_until([&] { return window_->x_window_id() != 0; },
                                     std::chrono::seconds(60)));
    ASSERT_TRUE(wait_for_page("#connect-form"));
  }

  void TearDown() override {
    window_.reset();
    server_.reset();
  }

  // True once the page has finished loading and shows `selector`.
  bool wait_for_page(const std::string& selector) {
    return process_events_until(
        [&] {
          if (window_->is_loading()) return false;
          const auto found =
              window_->page_value("document.readyState === 'complete' && document.querySelector(" +
                                      js_text(selector) + ") !== null ? 'yes' : 'no'",
                                  std::chrono::seconds(5));
          return found == "yes";
        },
        std::chrono::seconds(60));
  }

  // The text the page shows in the element `selector` ("" when none).
  std::string page_text(const std::string& selector) {
    return element_property(selector, "textContent");
  }

  // A click in the middle of the element `selector`, as the mouse makes it.
  void click(const std::string& selector) {
    const std::string where =
        window_
            ->page_value(
                "(function(){var e=document.querySelector(" + js_text(selector) +
                    ");if(!e)return '';e.scrollIntoView({block:'center'});"
                    "var r=e.getBoundingClientRect();"
                    "return Math.round(r.left+r.width/2)+' '+Math.round(r.top+r.height/2);})()",
                std::chrono::seconds(5))
            .value_or("");
    ASSERT_FALSE(where.empty()) << "the page shows no " << selector;
    const std::string id = std::to_string(window_->x_window_id());
    ASSERT_TRUE(xdotool("windowfocus --sync " + id + " mousemove --window " + id + " " + where +
                        " click 1"))
        << "xdotool could not click " << selector;
    settle();
  }

  // Lets the window handle what the display has sent it so far.
  static void settle() {
    process_events_until([] { return false; }, std::chrono::milliseconds(300));
  }

  // Keys typed into whatever has the focus.
  static void type(const std::string& text) {
    ASSERT_TRUE(xdotool("type --delay 10 " + quoted_for_shell(text)));
  }
  static void key(const std::string& keys) { ASSERT_TRUE(xdotool("key --clearmodifiers " + keys)); }

  // The field's value as the page holds it.
  std::string field_value(const std::string& selector) {
    return element_property(selector, "value");
  }

  // The property `name` of the element `selector` ("" when there is none).
  std::string element_property(const std::string& selector, const std::string& name) {
    return window_
        ->page_value("(function(){var e=document.querySelector(" + js_text(selector) +
                         ");return e?e." + name + ":'';})()",
                     std::chrono::seconds(5))
        .value_or("");
  }

  // Types `text` into the field as a user does, and waits until the page
  // holds it: on a loaded machine (the sanitizer builds) the web process
  // may still be taking in keys when the next field is clicked. A user
  // whose keys went astray types them again, and so does this, twice at
  // most.
  void fill(const std::string& selector, const std::string& text) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(selector);
      key("ctrl+a");
      type(text);
      if (process_events_until([&] { return field_value(selector) == text; },
                               std::chrono::seconds(10))) {
        return;
      }
    }
    ADD_FAILURE() << selector << " holds \"" << field_value(selector) << "\", not the typed text";
  }

  // Signs in with the sudo test account through the connect form.
  void sign_in() {
    fill("#host", test_support::env("QM_SSH_HOST"));
    fill("#port", test_support::env("QM_SSH_PORT"));
    fill("#username", user_);
    fill("#password", test_support::env("QM_SUDO_PASSWORD"));
    key("Return");
    ASSERT_TRUE(process_events_until(
        [&] { return window_->current_uri().find("/explorer/") != std::string::npos; },
        std::chrono::seconds(60)))
        << "not signed in: " << page_text("#error-text");
    ASSERT_TRUE(wait_for_page("#rows"));
  }

  // Types `folder` into the listing's location (Ctrl+L) and waits for its
  // listing to show its rows.
  void open_folder(const std::string& folder, const std::string& last_step) {
    key("ctrl+l");
    key("ctrl+a");
    type(folder);
    key("Return");
    ASSERT_TRUE(process_events_until(
        [&] { return window_->current_uri().find(last_step) != std::string::npos; },
        std::chrono::seconds(60)))
        << window_->current_uri();
    ASSERT_TRUE(wait_for_page("#rows tr[data-name]"));
  }

  std::string skip_reason_;
  std::string user_;
  std::unique_ptr<web::Server> server_;
  std::unique_ptr<MainWindow> window_;
  std::string opened_outside_;
};

}  // namespace quillmere::app::window_support
