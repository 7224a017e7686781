// The encodings the web layer writes into pages and cookies.

#include "internal/security.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"

namespace quillmere::web {
namespace {

// Without padding, n bytes take 4n/3 characters rounded up: 1 gives 2, 2 gives 3 and 3 gives 4.
TEST(Base64url, RoundTripsEveryLengthWithTheUrlAlphabetOnly) {
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const std::string bytes = base::random_bytes(n);
    const std::string text = to_base64url(bytes);
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    const auto back = from_base64url(text);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back.value(), bytes);
  }
  // The bits of these two bytes split into 62, 63 and 60, which covers both characters that differ
  // from plain Base64.
  EXPECT_EQ(to_base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(to_base64url("Man"), "TWFu");
}

TEST(Base64url, RefusesWhatItNeverWrites) {
  // One character left over holds too few bits for a byte. AB and -_9 have leftover bits that are
  // not zero.
  for (const char* bad : {"A", "AAAAA", "TW+u", "TW/u", "TWE=", "TW u", "AB", "-_9"}) {
    SCOPED_TRACE(bad);
    const auto out = from_base64url(bad);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, base::ErrorKind::bad_input);
  }
}

}  // namespace
}  // namespace quillmere::web
