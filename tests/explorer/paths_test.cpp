/*
 * Checks the text rules for paths and what is built on them: joining and splitting, redirects with
 * the path in the query, breadcrumbs, sizes for people and the data of a listing page. Most tests
 * run a table of inputs and exact results through one function and print the input when a row
 * fails. Nothing here touches a disk or a server, so the tests share no state and can run in any
 * order.
 */
#include "internal/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/presenters.hpp"

namespace quillmere::explorer {
namespace {

struct Case2 {
  std::string a, b, want;
};

// An absolute second part replaces the first, an empty first part adds no slash, and an empty
// second part leaves a slash at the end. A slash already there is not doubled.
TEST(JoinPath, FollowsTheRulesTable) {
  const std::vector<Case2> cases = {
      {"/home/u", "docs", "/home/u/docs"},
      {"/", "etc", "/etc"},
      {"/home/u/", "a.txt", "/home/u/a.txt"},
      {"", "a", "a"},
      {"/home/u", "/etc/passwd", "/etc/passwd"},
      {"/home/u", "", "/home/u/"},
      {"/srv/app", "notes.txt", "/srv/app/notes.txt"},
      {"/srv/app", "/opt/x", "/opt/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.a, c.b), c.want) << c.a << " + " << c.b;
}

// The split is at the last slash, and base_name is what follows it, so "/a/b/" has the base "".
// dir_name then drops slashes at its end unless it consists of nothing else: "/a//b" gives "/a//"
// and then "/a", while "//a" keeps "//".
TEST(DirNameAndBaseName, FollowTheRulesTable) {
  const std::vector<std::pair<std::string, std::string>> dirs = {
      {"/a", "/"},  {"/a/b", "/a"}, {"/a/b/", "/a/b"}, {"/a//b", "/a"}, {"/", "/"},
      {"//", "//"}, {"//a", "//"},  {"a/b", "a"},      {"a", ""},       {"", ""},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(dir_name(in), want) << in;
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"/a/b", "b"},
      {"/a/b/", ""},
      {"a", "a"},
      {"/", ""},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(base_name(in), want) << in;
}

// Characters that would end or change the query value, such as & = + # and %, must be escaped,
// while slashes stay readable. Non-ASCII text is escaped byte by byte: c3 bc becomes %C3%BC.
TEST(RedirectToListing, EncodesThePathAsOneQueryValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/explorer/?path=/"},
      {"/home/user/My Files", "/explorer/?path=/home/user/My%20Files"},
      {"/srv/a&b=c+d#e", "/explorer/?path=/srv/a%26b%3Dc%2Bd%23e"},
      {"/home/\xc3\xbc", "/explorer/?path=/home/%C3%BC"},
      {"", "/explorer/?path="},
      {"/x%y~z", "/explorer/?path=/x%25y~z"},
  };
  for (const auto& [path, location] : cases) {
    const auto answer = redirect_to_listing(path);
    EXPECT_EQ(answer.status, 302);
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0].first, "Location");
    EXPECT_EQ(answer.headers[0].second, location) << path;
  }
  EXPECT_EQ(redirect_to_connect().headers[0].second, "/");
  EXPECT_EQ(redirect_to_explorer().headers[0].second, "/explorer/");
}

// Flattens the crumbs to "name : path, name : path", so that a whole trail can be compared as one
// string.
std::string crumbs_text(const nlohmann::json& crumbs) {
  std::string out;
  for (const auto& c : crumbs) {
    if (!out.empty()) out += ", ";
    out += c["name"].get<std::string>() + " : " + c["path"].get<std::string>();
  }
  return out;
}

// Each crumb's path is the one before it plus a name. Empty parts vanish, a relative path is shown
// as if it began at the root, and ".." is kept as a plain name rather than resolved.
TEST(Breadcrumb, FollowsTheWorkedExamples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/ : /"},
      {"/srv", "/ : /, srv : /srv"},
      {"/srv/app/logs", "/ : /, srv : /srv, app : /srv/app, logs : /srv/app/logs"},
      {"/srv/app/", "/ : /, srv : /srv, app : /srv/app"},
      {"/srv//app", "/ : /, srv : /srv, app : /srv/app"},
      {"docs", "/ : /, docs : /docs"},
      {"docs/old", "/ : /, docs : /docs, old : /docs/old"},
      {"", "/ : /"},
      {"/a/../b", "/ : /, a : /a, .. : /a/.., b : /a/../b"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(crumbs_text(breadcrumb(path)), want) << path;
}

TEST(HumanSize, ShowsBinaryUnits) {
  EXPECT_EQ(human_size(0), "0 B");
  EXPECT_EQ(human_size(1023), "1023 B");
  // 1536 / 1024 = 1.5. Small values show one decimal, but 500 MiB below shows none.
  EXPECT_EQ(human_size(1536), "1.5 KiB");
  EXPECT_EQ(human_size(2097152), "2.0 MiB");
  EXPECT_EQ(human_size(500ull * 1024 * 1024), "500 MiB");
}

TEST(ListingContext, HasLinksAndGivesThePathAndRowsAsOneExactText) {
  const std::string rows =
      "x&y\r\n\"</2/10/lrwxrwxrwx/1000/1001/1766257384/2026-12-20 19:03:04/ann/staff/"
      "d/1/4096/drwxr-xr-x/0/0/0/1970-01-01 00:00:00/root/root/";
  // The path ends in a carriage return and the rows hold line breaks, a quote and "</", all of
  // which must survive the trip through the page unchanged.
  const nlohmann::json c = listing_context("/a b\r", "/", "/home/u", rows, 2);
  EXPECT_EQ(c["current_path"], "/a b\r");
  EXPECT_EQ(c["current_url"], "/explorer/?path=/a%20b%0D");
  EXPECT_EQ(c["home_url"], "/explorer/?path=/home/u");
  EXPECT_EQ(c["breadcrumb"][1]["url"], "/explorer/?path=/a%20b%0D");
  EXPECT_EQ(c["has_entries"], true);
  // Control characters travel as JSON escapes, never as the raw bytes the
  // HTML parser would rewrite.
  const std::string text = c["listing_data"].get<std::string>();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto data = nlohmann::json::parse(text);
  EXPECT_EQ(data["path"], "/a b\r");
  EXPECT_EQ(data["rows"], rows);
}

// With a count of 0 the rows are still present in the data, as an empty string.
TEST(ListingContext, AnEmptyFolderHasNoRows) {
  const nlohmann::json c = listing_context("/", "/", "/root", "", 0);
  EXPECT_EQ(c["has_entries"], false);
  EXPECT_EQ(nlohmann::json::parse(c["listing_data"].get<std::string>())["rows"], "");
}

}  // namespace
}  // namespace quillmere::explorer
