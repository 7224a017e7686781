// The bounded whole-file read: a file up to its bound is read exactly, one
// byte more is refused, and nothing but a regular file is ever read or
// waited on.

#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/format.hpp"
#include "support/system.hpp"

namespace quillmere::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReadFileBounded : public ::testing::Test {
 protected:
  ReadFileBounded() {
    std::string pattern = (fs::temp_directory_path() / "files-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~ReadFileBounded() override { fs::remove_all(root_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path root_;
};

TEST_F(ReadFileBounded, ReadsUpToTheBoundAndRefusesOneByteMore) {
  constexpr std::size_t LIMIT = 100000;  // past the first read's buffer
  const std::string exact(LIMIT, 'x');
  struct Case {
    const char* what;
    fs::path path;
    std::optional<std::string> bytes;  // what is read; nullopt: no file
  };
  fs::create_symlink(write("target", exact), root_ / "link");
  const Case cases[] = {
      {"no file", root_ / "missing", std::nullopt},
      {"below a file", root_ / "target" / "x", std::nullopt},
      {"empty", write("empty", ""), std::string()},
      {"exactly the bound", root_ / "target", exact},
      {"a link to it", root_ / "link", exact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_file_bounded(c.path, LIMIT);
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read.value(), c.bytes);
  }
  const fs::path over = write("over", exact + "y");
  const auto read = read_file_bounded(over, LIMIT);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, ErrorKind::too_large);
  EXPECT_EQ(read.error().text,
            "Cannot read " + over.string() + ": it holds more than 100000 bytes");
}

// A FIFO without a writer would hold a blocking open until one comes; the
// writer here comes only after four seconds, so a read that waited for it
// shows in the time taken. A device (endless /dev/zero) and a folder are
// refused as well.
TEST_F(ReadFileBounded, RefusesAtOnceWhatIsNoRegularFile) {
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::Result<std::optional<std::string>> from_fifo = std::optional<std::string>();
  const auto took =
      test_support::time_beside_fifo(fifo, [&] { from_fifo = read_file_bounded(fifo, 4096); });
  EXPECT_LT(took, 2s);
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_EQ(from_fifo.error().kind, ErrorKind::os);
  EXPECT_EQ(from_fifo.error().text, "Cannot read " + fifo.string() + ": not a regular file");

  for (const fs::path& other : {fs::path("/dev/zero"), root_}) {
    SCOPED_TRACE(other.string());
    const auto read = read_file_bounded(other, 4096);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, ErrorKind::os);
  }
}

TEST(ToHex, WritesEachByteAsTwoLowerCaseDigits) {
  EXPECT_EQ(to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(to_hex(""), "");
}

}  // namespace
}  // namespace quillmere::base
