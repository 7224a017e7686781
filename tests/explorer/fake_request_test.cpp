// The handler tests' FakeRequest reads its body as the server does: these
// pin the order rule handlers are written against.

#include "fake_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::explorer {
namespace {

using testing::FakeBrowser;
using testing::FakeRequest;

TEST(FakeRequest, ReadsTheBodyInOrderAsTheServerDoes) {
  FakeBrowser browser;
  const std::string content(200 * 1024, 'f');
  const auto upload = [&](FakeRequest& r) {
    r.field("current_path", "/srv")
        .file("file", "say \"hi\"\r\n.txt", content)
        .field("mode", "keep");
  };

  // form() stops at the field it names: the file after it is still to come.
  FakeRequest ahead(browser, "POST");
  upload(ahead);
  EXPECT_EQ(ahead.form("current_path"), "/srv");
  const auto part = ahead.next_part();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->name, "file");
  EXPECT_EQ(part->filename, "say \"hi\"\r\n.txt");
  std::string got, piece;
  while (ahead.read_piece(piece) == web::Piece::data) got += piece;
  EXPECT_EQ(got, content);
  EXPECT_EQ(ahead.form("mode"), "keep");
  EXPECT_FALSE(ahead.next_part());

  // A field asked for before its turn passes the file, which is then gone;
  // the fields passed on the way are kept.
  FakeRequest past(browser, "POST");
  upload(past);
  EXPECT_EQ(past.form("mode"), "keep");
  EXPECT_FALSE(past.next_part());
  EXPECT_EQ(past.read_piece(piece), web::Piece::end);
  EXPECT_EQ(past.form("current_path"), "/srv");
  EXPECT_EQ(past.form("absent"), std::nullopt);
  EXPECT_FALSE(past.body_broken());
}

// A generated part streams from the fake's own thread under the queue's
// bound; a handler that stops reading early leaves nothing waiting.
TEST(FakeRequest, GeneratedPartsStreamAndMayBeLeftUnread) {
  FakeBrowser browser;
  const std::uint64_t size = 3 * 256 * 1024 + 5;
  const auto fill = [](std::uint64_t offset, std::string& piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((offset + i) % 251);
  };
  {
    FakeRequest r(browser, "POST");
    r.generated_file("file", "g.bin", size, fill).field("after", "yes");
    ASSERT_TRUE(r.next_part());
    std::string got, piece;
    while (r.read_piece(piece) == web::Piece::data) got += piece;
    std::string want(size, '\0');
    fill(0, want);
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.form("after"), "yes");
  }
  FakeRequest unread(browser, "POST");
  unread.generated_file("file", "g.bin", size, fill);
  ASSERT_TRUE(unread.next_part());
}

}  // namespace
}  // namespace quillmere::explorer
