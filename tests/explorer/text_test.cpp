/*
 * Checks the explorer's text helpers on fixed inputs with exact expected results: mode strings,
 * UTF-8 filtering, trimming, the joining of a command's two output streams, and JSON string
 * writing. The tests share no state and need no server, so each can run alone and in any order.
 * Where inputs form a table, the failure message prints the input, since the loop's line number
 * would not tell which row failed.
 */
#include "internal/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillmere::explorer {
namespace {

TEST(FormatMode, FollowsLsLongFormat) {
  // Octal st_mode values: file type, then special bits, then permissions. A special bit takes over
  // an execute position, lower case if execute is also set, capital if not: 041777 ends in "t",
  // 041770 in "T". Without type bits, as in 0000644, the first character is "?".
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0100644, "-rw-r--r--"}, {040755, "drwxr-xr-x"},  {0120777, "lrwxrwxrwx"},
      {041777, "drwxrwxrwt"},  {041770, "drwxrwx--T"},  {0104755, "-rwsr-xr-x"},
      {0102644, "-rw-r-Sr--"}, {0000644, "?rw-r--r--"}, {0140755, "srwxr-xr-x"},
      {0060660, "brw-rw----"}, {0020620, "crw--w----"}, {0010600, "prw-------"},
      {0106711, "-rws--s--x"}, {0104644, "-rwSr--r--"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(format_mode(mode), want) << std::oct << mode;
}

TEST(Utf8, InvalidBytesAreDroppedAndValidOnesKept) {
  EXPECT_EQ(drop_invalid_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literals are split because a hex escape takes in every hex digit after it: "\xffb" would
  // be one escape. The lead byte c3 lacks its continuation byte, so it alone goes and "c" stays.
  EXPECT_EQ(drop_invalid_utf8("a\xff"
                              "b\xc3"
                              "c"),
            "abc");
  EXPECT_EQ(drop_invalid_utf8("\xe2\x82"
                              "A"),
            "A");                                      // truncated sequence
  EXPECT_EQ(drop_invalid_utf8("\xed\xa0\x80x"), "x");  // surrogate
  EXPECT_EQ(drop_invalid_utf8("\xc0\xaf"
                              "y"),
            "y");                                                        // overlong
  EXPECT_EQ(drop_invalid_utf8("\xef\xbb\xbftext"), "\xef\xbb\xbftext");  // BOM stays
  EXPECT_EQ(drop_invalid_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xbc"));
  EXPECT_FALSE(is_valid_utf8("bad \xfe"));
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  host \t\r\n"), "host");
  EXPECT_EQ(trim("\xc2\xa0\xe3\x80\x80"
                 "ls -l\xe2\x80\xa8"),
            "ls -l");  // NBSP, ideographic, LS
  EXPECT_EQ(trim("\x1c\x1f a b \x0b"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("x\xc2\xa0y"), "x\xc2\xa0y");
}

TEST(AssembleOutput, SplitsOnEveryLineBreakAndDropsSudoPrompts) {
  struct Case {
    std::string out, err, want;
  };
  // The streams are joined with no separator before lines are split, so "out" runs into the prompt
  // and that line is kept. A line is dropped only if "[sudo]", in lower case, is its first text
  // after blanks.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"\n", "", ""},
      {"a\r\nb\n", "", "a\nb"},
      {"a\rb\x0b"
       "c\x0c"
       "d\x1c"
       "e\x1d"
       "f\x1e"
       "g",
       "", "a\nb\nc\nd\ne\nf\ng"},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d",
       "", "a\nb\nc\nd"},
      {"x\n\ny\n", "", "x\n\ny"},
      {"out", "[sudo] password for u: ", "out[sudo] password for u: "},
      {"one\n", "   [sudo] password for u: \ntwo\n", "one\ntwo"},
      {"text [sudo] stays\n", "", "text [sudo] stays"},
      {"[SUDO] kept\n", "", "[SUDO] kept"},
      {"a\n", "b\n", "a\nb"},
      {"a", "b", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assemble_output(c.out, c.err), c.want) << "out=" << c.out << " err=" << c.err;
  }
}

// The page parses this text with JSON.parse, and the rows text of a big
// folder goes through it, so it must write what nlohmann::json writes, byte
// for byte, appended after what `out` already holds.
TEST(AppendJsonString, WritesWhatTheJsonLibraryWrites) {
  // The explicit length 8 keeps the text after the NUL.
  const std::vector<std::string> cases = {
      "",
      "plain/1/4096/",
      "quote\" back\\slash /slash",
      std::string("nul\0byte", 8),
      "\b\f\n\r\t\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
      "bad \xff byte",
      "cut \xe2\x80",
      "over\xc0\xafs",
  };
  for (const auto& text : cases) {
    std::string out = "prefix";
    append_json_string(out, text);
    // Bad bytes become U+FFFD here, not dropped; without the replace handler dump() would throw on
    // them.
    EXPECT_EQ(out, "prefix" + nlohmann::json(text).dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace))
        << text;
  }
}

}  // namespace
}  // namespace quillmere::explorer
