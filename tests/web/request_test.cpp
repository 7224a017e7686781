// What a handler reads from a request: query and form values decoded, the
// body streamed part by part, and the session key's lifecycle.

#include <gtest/gtest.h>

#include <mutex>

#include "web/test_routes.hpp"

namespace quillmere::web::testing {
namespace {

// The value of a decodes to six bytes: x, a space from the plus sign, y, A from %41, a NUL from
// %00, and z. The length passed to std::string keeps the NUL in the comparison.
TEST(Query, ValuesAreDecodedAndTheFirstOfRepeatedNamesWins) {
  Reply reply =
      send(shared_port(),
           Call{"GET", "/echo/?a=x+y%41%00z&path&a=second&n=%2Fa%20b%2B", {}, std::nullopt, {}});
  ASSERT_EQ(reply.status, 200);
  auto json = nlohmann::json::parse(reply.body);
  EXPECT_EQ(json["query"]["a"], std::string("x yA\0z", 6));
  // A name without an equals sign is present with an empty value, which is different from being
  // absent.
  EXPECT_EQ(json["query"]["path"], "");
  EXPECT_EQ(json["query"]["n"], "/a b+");
  // The echo handler copies only the names it finds, so a missing key means that query() returned
  // nothing for z.
  EXPECT_FALSE(json["query"].contains("z"));
  EXPECT_EQ(json["path"], "/echo/");
}

TEST(Form, UrlEncodedValuesBigAndManyAndWithNul) {
  Visitor visitor = visit(shared_port());
  // At 2 MiB the value stays under the 3 MiB that test_config allows for this field. Its first and
  // last bytes differ from the filling, so a cut at either end shows.
  std::string big(2 * 1024 * 1024, 'q');
  big[0] = '<';
  big[big.size() - 1] = 'Z';
  std::string body =
      "csrf_token=" + visitor.token + "&a=1+2%263&big=%3C" + big.substr(1) + "&nul=a%00b&b=";
  // The echo handler reports only f2999 of these, the last one, so finding it shows that parsing
  // went on to the end of the body.
  for (int i = 0; i < 3000; ++i) body += "&f" + std::to_string(i) + "=" + std::to_string(i);
  Reply reply = visitor.browser.post("/echo/", body);
  ASSERT_EQ(reply.status, 200);
  auto json = nlohmann::json::parse(reply.body);
  EXPECT_EQ(json["form"]["a"], "1 2&3");
  EXPECT_EQ(json["form"]["big"].get<std::string>(), big);
  EXPECT_EQ(json["form"]["nul"], std::string("a\0b", 3));
  EXPECT_EQ(json["form"]["b"], "");
  EXPECT_EQ(json["form"]["f2999"], "2999");
}

// Lists every part with its file name and content size, reading plain fields
// through form() after they went by.
Answer parts_view(Request& request) {
  nlohmann::json out = nlohmann::json::array();
  // Each part is read to its end before the next is asked for. The inner loop stops on the first
  // result that is not data, and that result tells a finished part from an aborted one.
  while (auto part = request.next_part()) {
    std::string piece;
    std::size_t size = 0;
    Piece result;
    while ((result = request.read_piece(piece)) == Piece::data) size += piece.size();
    // The dash stands for a part with no file name, so it cannot be confused with one whose file
    // name is empty.
    out.push_back({{"name", part->name},
                   {"filename", part->filename.value_or("-")},
                   {"size", size},
                   {"aborted", result == Piece::aborted}});
  }
  // By now the parts have been consumed, so a has to come from what the request kept of its plain
  // fields; a question mark means it was not kept.
  return Answer::json(200, {{"parts", out}, {"a", request.form("a").value_or("?")}});
}

TEST(Form, MultipartPartsArriveInOrderWithTheirFileNames) {
  ServerConfig config = test_config("key-a");
  // The route has to be in the table before the server starts with this configuration, and the
  // shared server has no such route, so this test runs its own.
  config.routes.push_back({"parts/", "parts", parts_view});
  const RunningServer server = start_on_free_port(config);
  const int port = server.port;
  Visitor visitor = visit(port);
  Reply reply = send_multipart(port, "/parts/",
                               {{"csrf_token", visitor.token, std::nullopt, 0, {}},
                                {"a", std::string("v\0w", 3), std::nullopt, 0, {}},
                                {"file", "", "empty.txt", 0, {}},
                                {"file", std::string(300000, '\0'), "naïve name.tar.gz", 0, {}},
                                {"note", "", std::nullopt, 0, {}}},
                               visitor.browser.cookies);
  ASSERT_EQ(reply.status, 200);
  auto json = nlohmann::json::parse(reply.body);
  auto parts = json["parts"];
  // The count is asserted first because the checks below index up to the fifth part.
  ASSERT_EQ(parts.size(), 5u) << reply.body;
  EXPECT_EQ(parts[0]["name"], "csrf_token");
  EXPECT_EQ(parts[1]["size"], 3);
  EXPECT_EQ(parts[2]["filename"], "empty.txt");
  EXPECT_EQ(parts[2]["size"], 0);
  EXPECT_EQ(parts[3]["filename"], "naïve name.tar.gz");
  EXPECT_EQ(parts[3]["size"], 300000);
  EXPECT_EQ(parts[4]["name"], "note");
  EXPECT_EQ(parts[4]["filename"], "-");
  EXPECT_EQ(json["a"], std::string("v\0w", 3));
}

TEST(Session, IssuedKeyIsPresentedAgainUntilFlushed) {
  Browser browser{shared_port(), {}};
  EXPECT_EQ(browser.get("/session/").body, "none");

  Reply issued = browser.get("/session/?do=issue");
  EXPECT_EQ(issued.body, "key");
  // The raw header line is needed because the cookie jar is read here only for values, and the
  // attributes are what is checked. The reply may set other cookies, so the line is picked by its
  // name.
  std::string cookie;
  for (const auto& line : issued.all("set-cookie"))
    if (line.rfind("quillmere_session=", 0) == 0) cookie = line;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  // Max-Age is in seconds: 14 days of 86400 seconds make 1209600.
  EXPECT_NE(cookie.find("Max-Age=1209600"), std::string::npos);
  // Kept aside because flushing empties the browser's cookie, and the old key is sent again at the
  // end.
  std::string key = browser.cookies.at("quillmere_session");
  EXPECT_GE(key.size(), 32u);  // at least 128 bits in hex
  // The key may travel in the cookie only, not in the page.
  EXPECT_EQ(issued.body.find(key), std::string::npos);

  Reply again = browser.get("/session/");
  EXPECT_EQ(again.body, "key");
  EXPECT_FALSE(again.cookie("quillmere_session"));  // nothing changed, nothing set

  Reply flushed = browser.get("/session/?do=flush");
  EXPECT_EQ(flushed.body, "none");
  // An empty value, unlike an absent cookie, shows that the reply told the browser to drop its
  // key.
  EXPECT_EQ(flushed.cookie("quillmere_session"), "");
  EXPECT_EQ(browser.get("/session/").body, "none");

  // The flushed key presented once more, and one never issued: no key.
  EXPECT_EQ(
      send(shared_port(), Call{"GET", "/session/", {}, std::nullopt, {{"quillmere_session", key}}})
          .body,
      "none");
  EXPECT_EQ(
      send(
          shared_port(),
          Call{"GET", "/session/", {}, std::nullopt, {{"quillmere_session", std::string(64, 'a')}}})
          .body,
      "none");
}

TEST(Session, KeysDifferBetweenBrowsers) {
  Browser one{shared_port(), {}};
  Browser two{shared_port(), {}};
  one.get("/session/?do=issue");
  two.get("/session/?do=issue");
  // Reading with at() throws if a cookie is missing, so two absent keys cannot pass for a
  // comparison.
  EXPECT_NE(one.cookies.at("quillmere_session"), two.cookies.at("quillmere_session"));
}

TEST(SessionStore, ExpiredKeyIsNoKey) {
  SessionStore store;
  // The time is an argument to the store, so expiry is tested without waiting. The lifetime is
  // half open: a key still holds one second before the end and no longer at the end itself.
  auto now = SessionStore::Clock::now();
  std::string key = store.issue(now);
  EXPECT_TRUE(store.holds(key, now + SESSION_LIFETIME - std::chrono::seconds(1)));
  EXPECT_FALSE(store.holds(key, now + SESSION_LIFETIME));
}

}  // namespace
}  // namespace quillmere::web::testing
