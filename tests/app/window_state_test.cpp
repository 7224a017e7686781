// The window state file: what a saved file gives back, whatever is in it.

#include "app/window_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillmere::app {
namespace {

namespace fs = std::filesystem;

// Checks how the window's size and maximised flag survive a trip through a file. The fixture gives
// each test an empty scratch folder, and `write` puts raw text there for `load_window_state` to
// read. The tests cover a saved state read back, damaged or extreme files that must still yield a
// usable size, and a place where saving cannot work.
class WindowStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; the removal that follows clears what an
    // earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("quillmere-state-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& text) {
    fs::path file = root_ / "window-state";
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the caller loads it.
    std::ofstream(file) << text;
    return file;
  }

  fs::path root_;
};

TEST_F(WindowStateFile, SavedStateComesBackAndFolderIsMadeOwnerOnly) {
  // Neither `state` nor `quillmere` exists yet, so the save has to make both.
  const fs::path file = root_ / "state" / "quillmere" / "window-state";
  ASSERT_TRUE(save_window_state(file, {1111, 777, true}));
  const WindowState back = load_window_state(file);
  EXPECT_EQ(back.width, 1111);
  EXPECT_EQ(back.height, 777);
  EXPECT_TRUE(back.maximized);
  struct stat folder {};
  ASSERT_EQ(stat(file.parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits from `st_mode` and leaves the permissions, here read, write
  // and search for the owner alone.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(WindowStateFile, EveryFileGivesASizeWithinTheBounds) {
  struct Case {
    const char* what;
    std::string text;  // empty: no file at all
    WindowState expected;
  };
  const WindowState defaults;
  // Sides are clamped one by one while the flag is kept: 300 by 200 with `maximized=true` gives
  // 800 by 600, still maximised. A missing or unreadable side gives up the whole file for the
  // defaults. The last row holds ordinary numbers, but its comment line alone is longer than the
  // size limit.
  const Case cases[] = {
      {"no file", "", defaults},
      {"ordinary", "[window]\nwidth=1000\nheight=700\nmaximized=false\n", {1000, 700, false}},
      {"below the minimum", "[window]\nwidth=300\nheight=200\nmaximized=true\n", {800, 600, true}},
      {"negative", "[window]\nwidth=-5\nheight=-1\n", {800, 600, false}},
      {"beyond any screen",
       "[window]\nwidth=99999\nheight=70000\n",
       {WINDOW_STATE_MAX_SIDE, WINDOW_STATE_MAX_SIDE, false}},
      {"not numbers", "[window]\nwidth=wide\nheight=700\nmaximized=perhaps\n", defaults},
      {"only a width", "[window]\nwidth=1000\n", defaults},
      {"not a key file", "\x01\x02 garbage {", defaults},
      {"too big to be ours",
       "[window]\nwidth=1000\nheight=700\n#" + std::string(WINDOW_STATE_MAX_BYTES, 'x') + "\n",
       defaults},
  };
  for (const Case& c : cases) {
    // An empty text picks a name that is never written; the other rows overwrite the same file in
    // turn.
    const fs::path file = c.text.empty() ? root_ / "missing" : write(c.text);
    const WindowState got = load_window_state(file);
    EXPECT_EQ(got.width, c.expected.width) << c.what;
    EXPECT_EQ(got.height, c.expected.height) << c.what;
    EXPECT_EQ(got.maximized, c.expected.maximized) << c.what;
  }
}

TEST_F(WindowStateFile, UnwritablePlaceFailsQuietly) {
  // A regular file stands where a folder is needed, which fails even for root, whom permission
  // bits would not stop.
  const fs::path blocker = write("not a folder");
  EXPECT_FALSE(save_window_state(blocker / "quillmere" / "window-state", {}));
}

}  // namespace
}  // namespace quillmere::app
