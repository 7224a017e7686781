#include "ssh/shell.hpp"

#include <gtest/gtest.h>

namespace quillmere::ssh {
namespace {

TEST(ShellQuote, EveryWordBecomesOneLiteralQuotedWord) {
  struct Case {
    const char* word;
    const char* quoted;
  };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"/home/u/My Files", "'/home/u/My Files'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"", "''"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
  }
}

}  // namespace
}  // namespace quillmere::ssh
