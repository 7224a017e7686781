// Downloads and uploads in the real window over the real server and the
// test sshd, driven as a user drives them: clicks and typing through XTEST
// (xdotool) on the connect page, the listing, the save dialog and the file
// chooser. What the user then finds is checked: the file in the XDG
// download folder or on the server, and the page's notice telling where it
// went or why nothing was saved.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "signed_in_window.hpp"

namespace quillmere::app {
namespace {

namespace fs = std::filesystem;
using namespace window_support;
using std::chrono::seconds;
using test_support::env;
using test_support::file_text;

class WindowTransfer : public SignedInWindow {
 protected:
  void SetUp() override {
    if (!servers_here()) GTEST_SKIP() << skip_reason_;
    const auto account = test_support::find_account(user_);
    ASSERT_TRUE(account) << user_;

    // The desktop's download folder, named before any thread starts.
    scratch_ = fs::temp_directory_path() / ("quillmere-download-test-" + std::to_string(getpid()));
    fs::create_directories(scratch_ / "config");
    home_ = env("HOME");
    downloads_ = fs::path(home_) / "Downloads";
    fs::create_directories(downloads_);
    std::ofstream(scratch_ / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    ASSERT_TRUE(
        test_support::set_env_before_threads("XDG_CONFIG_HOME", (scratch_ / "config").c_str()));

    // The remote folder: the account's own, as on a real host.
    remote_ = fs::path(account->home) / ("qm-window-download-" + std::to_string(getpid()));
    fs::create_directories(remote_);
    ASSERT_EQ(chown(remote_.c_str(), account->uid, account->gid), 0);
    account_ = *account;

    open_program_window();
  }

  void TearDown() override {
    SignedInWindow::TearDown();
    std::error_code ignored;
    fs::remove_all(remote_, ignored);
    fs::remove_all(scratch_, ignored);
    for (const char* name : {"a.txt", "gone.txt", "kept.txt"})
      fs::remove(downloads_ / name, ignored);
  }

  void write_remote(const std::string& name, const std::string& bytes) {
    const fs::path file = remote_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    ASSERT_EQ(chown(file.c_str(), account_.uid, account_.gid), 0);
  }

  void connect_and_open_the_folder() {
    sign_in();
    if (::testing::Test::HasFatalFailure()) return;
    open_folder(remote_.string(), remote_.filename().string());
  }

  // The save dialog, once it has opened on its folder.
  std::optional<SaveQuestion> wait_for_save_dialog() {
    process_events_until(
        [&] {
          const auto asked = window_->save_question();
          return asked && !asked->folder.empty();
        },
        seconds(30));
    return window_->save_question();
  }

  // Clicks the row's download control until its save dialog opens, three
  // times at most: again only when the page shows it never took the click
  // (no "Downloading" notice for the file).
  bool click_for_save_dialog(const std::string& name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      click("#rows tr[data-name=\"" + name + "\"] a.download");
      if (::testing::Test::HasFatalFailure()) return false;
      const std::string taken = "Downloading “" + name + "”…";
      process_events_until(
          [&] { return window_->save_question() || page_text("#notice-text") == taken; },
          seconds(10));
      if (window_->save_question() || page_text("#notice-text") == taken) {
        return wait_for_save_dialog().has_value();
      }
    }
    return false;
  }

  // Keys for the save dialog: it takes the focus as the window manager
  // would give it to a new dialog.
  void answer_save_dialog(const std::string& keys) {
    const std::string dialog =
        command_output("xdotool search --sync --onlyvisible --name '^Save File$' | head -1");
    ASSERT_FALSE(dialog.empty()) << "no save dialog on the display";
    ASSERT_TRUE(xdotool("windowfocus --sync " + dialog.substr(0, dialog.find('\n')) +
                        " key --clearmodifiers " + keys));
  }

  // Answers the window's file chooser with `file`, typed into its location
  // field as a user types a path. A Return the chooser missed (still
  // completing the name) is pressed again.
  void answer_file_chooser(const fs::path& file) {
    std::string dialog;
    process_events_until(
        [&] {
          dialog = command_output("xdotool search --onlyvisible --name '^Select Files$' | head -1");
          return !dialog.empty();
        },
        seconds(30));
    ASSERT_FALSE(dialog.empty()) << "no file chooser on the display";
    dialog = dialog.substr(0, dialog.find('\n'));
    ASSERT_TRUE(xdotool("windowfocus --sync " + dialog + " key --clearmodifiers ctrl+l"));
    settle();
    ASSERT_TRUE(xdotool("windowfocus --sync " + dialog + " type --delay 10 " +
                        quoted_for_shell(file.string())));
    settle();
    const auto open = [] {
      return !command_output("xdotool search --onlyvisible --name '^Select Files$'").empty();
    };
    for (int attempt = 0; attempt < 5 && open(); ++attempt) {
      xdotool("windowfocus --sync " + dialog + " key --clearmodifiers Return");
      process_events_until([&] { return !open(); }, seconds(3));
    }
    ASSERT_FALSE(open()) << "the file chooser took no answer";
  }

  // The notice once it no longer says the download is under way.
  std::string settled_notice() {
    std::string text;
    process_events_until(
        [&] {
          text = page_text("#notice:not([hidden]) #notice-text");
          return !text.empty() && text.find("Downloading") == std::string::npos;
        },
        seconds(60));
    return text;
  }

  std::string home_;
  test_support::Account account_;
  fs::path scratch_;
  fs::path downloads_;
  fs::path remote_;
};

TEST_F(WindowTransfer, SavedIntoTheDownloadFolderAndTheNoticeSaysWhere) {
  const std::string bytes = std::string("line one\nline two\n\0\xff end", 24);
  write_remote("a.txt", bytes);
  connect_and_open_the_folder();

  click("#rows tr[data-name=\"a.txt\"] a.download");
  const auto question = wait_for_save_dialog();
  ASSERT_TRUE(question) << "no save dialog; notice: " << page_text("#notice-text");
  EXPECT_EQ(fs::path(question->folder), downloads_);
  EXPECT_EQ(question->name, "a.txt");
  // Until the dialog is answered nothing is claimed.
  EXPECT_EQ(page_text("#notice-text"), "Downloading “a.txt”…");
  answer_save_dialog("Return");

  EXPECT_EQ(settled_notice(), "Saved “a.txt” (24 B) to ~/Downloads/a.txt.");
  EXPECT_EQ(file_text(downloads_ / "a.txt"), bytes);
  EXPECT_EQ(opened_outside_, "");
}

TEST_F(WindowTransfer, FailureAndCancelAreToldAndNothingIsSaved) {
  write_remote("gone.txt", "soon gone\n");
  write_remote("kept.txt", "kept\n");
  connect_and_open_the_folder();

  // Removed after the listing showed it: the server's reason, no dialog.
  fs::remove(remote_ / "gone.txt");
  click("#rows tr[data-name=\"gone.txt\"] a.download");
  const std::string refused = settled_notice();
  EXPECT_TRUE(
      std::regex_search(refused, std::regex("^Could not download “gone\\.txt”: .*No such file")))
      << refused;
  EXPECT_FALSE(window_->save_question()) << "a save dialog for a file the server refused";
  EXPECT_FALSE(fs::exists(downloads_ / "gone.txt"));

  // The user changes their mind in the save dialog. The refusal's notice
  // may still be moving the rows when the click comes on a loaded machine
  // (the sanitizer builds); a click the page never saw is made again.
  ASSERT_TRUE(click_for_save_dialog("kept.txt"))
      << "no save dialog; notice: " << page_text("#notice-text");
  answer_save_dialog("Escape");
  EXPECT_EQ(settled_notice(), "Download of “kept.txt” cancelled: nothing was saved.");
  EXPECT_FALSE(fs::exists(downloads_ / "kept.txt"));

  // Into a folder where no file can be made (not even by root): the write
  // error, not success.
  ASSERT_TRUE(click_for_save_dialog("kept.txt"))
      << "no save dialog; notice: " << page_text("#notice-text");
  answer_save_dialog("ctrl+a");
  answer_save_dialog("slash p r o c slash k e p t period t x t Return");
  const std::string unwritable = settled_notice();
  EXPECT_TRUE(std::regex_search(unwritable, std::regex("^Could not save “kept\\.txt”: .+")))
      << unwritable;
  EXPECT_FALSE(fs::exists(downloads_ / "kept.txt"));
}

// In the window a file picked in its chooser is read by the server from
// the disk: it arrives whole, the notice names it, and no staging file is
// left.
TEST_F(WindowTransfer, UploadedThroughTheFileChooserArrivesWithTheSameBytes) {
  write_remote("present.txt", "already here\n");
  const fs::path picked = scratch_ / "picked";
  fs::create_directories(picked);
  std::string bytes(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(picked / "field notes.bin", std::ios::binary) << bytes;
  connect_and_open_the_folder();

  click("#upload-button");
  answer_file_chooser(picked / "field notes.bin");
  EXPECT_EQ(settled_notice(), "Uploaded: field notes.bin.");
  EXPECT_EQ(test_support::file_text(remote_ / "field notes.bin"), bytes);
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    EXPECT_NE(entry.path().filename().string().rfind("field notes.bin.quillmere-", 0), 0u)
        << "staging file left: " << entry.path();
  }
}

}  // namespace
}  // namespace quillmere::app
