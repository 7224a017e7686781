// The request pipeline end to end: host check, anti-forgery, Origin and
// Sec-Fetch-Site, refusals before the body, and the root route table.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "web/test_routes.hpp"

namespace quillmere::web::testing {
namespace {

// How the loop in TableOfCases carries out each value: none sends neither token nor body, header
// sends the token as X-CSRF-Token without a body, and the other four send it as csrf_token in a
// form body. wrong alters one character of the visitor's own token; stale and
// other_cookie_same_key take both cookies and token from a second server, which differs only in
// its key.
enum class Token { none, form, header, wrong, stale, other_cookie_same_key };

struct PipelineCase {
  const char* label;
  const char* method;
  const char* path;
  std::vector<std::string> headers;  // "{port}" is replaced by the server's port
  Token token;
  long status;
  // Compared with the change in HITS over the one request: true demands exactly one more hit,
  // false demands none and also a reply body under 40 bytes.
  bool reaches_handler;
};

// Fills in a port known only at run time: with port 8123, "Host: localhost:{port}" becomes "Host:
// localhost:8123". Only the first placeholder is replaced, and text without one comes back
// unchanged.
std::string with_port(std::string text, int port) {
  auto at = text.find("{port}");
  // 6 is the length of "{port}"; the two must change together.
  if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

const std::vector<PipelineCase>& pipeline_cases() {
  // Built once, on the first call, so the returned reference stays good for the whole run. Several
  // rows pin the order of the checks, not just their results: a foreign Host with a good token
  // gives 400, so the host comes first; an unknown path by POST gives 403 without a token and 404
  // with one, so the token is judged before the path. Moving a check in the pipeline shows up in
  // these rows.
  static const std::vector<PipelineCase> cases = {
      {"plain GET", "GET", "/", {}, Token::none, 200, true},
      {"host with our port", "GET", "/", {"Host: 127.0.0.1:{port}"}, Token::none, 200, true},
      {"host 127.0.0.1:8765", "GET", "/", {"Host: 127.0.0.1:8765"}, Token::none, 200, true},
      {"host localhost", "GET", "/", {"Host: localhost"}, Token::none, 200, true},
      {"host localhost:port", "GET", "/", {"Host: localhost:{port}"}, Token::none, 200, true},
      {"host LOCALHOST", "GET", "/", {"Host: LOCALHOST"}, Token::none, 200, true},
      {"host localhost.evil.example",
       "GET",
       "/",
       {"Host: localhost.evil.example"},
       Token::none,
       400,
       false},
      {"host evil.example", "GET", "/", {"Host: evil.example"}, Token::none, 400, false},
      {"host evil.example:port",
       "GET",
       "/",
       {"Host: evil.example:{port}"},
       Token::none,
       400,
       false},
      {"host 127.0.0.1.evil", "GET", "/", {"Host: 127.0.0.1.evil"}, Token::none, 400, false},
      {"host [::1]", "GET", "/", {"Host: [::1]:{port}"}, Token::none, 400, false},
      {"host with bad port", "GET", "/", {"Host: localhost:80x"}, Token::none, 400, false},
      {"host missing", "GET", "/", {"Host:"}, Token::none, 400, false},
      {"host check before token",
       "POST",
       "/echo/",
       {"Host: evil.example"},
       Token::form,
       400,
       false},

      {"query plays no part", "GET", "/explorer/?path=%2Fetc", {}, Token::none, 200, true},
      {"path case differs", "GET", "/Explorer/", {}, Token::none, 404, false},
      {"path without final slash", "GET", "/explorer", {}, Token::none, 404, false},
      {"path below a route", "GET", "/explorer/x", {}, Token::none, 404, false},
      {"static prefix", "GET", "/static/x", {}, Token::none, 404, false},
      {"static root", "GET", "/static/", {}, Token::none, 404, false},
      {"admin root", "GET", "/admin/", {}, Token::none, 404, false},
      {"below admin", "GET", "/admin/x", {}, Token::none, 404, false},
      {"admin by POST with token", "POST", "/admin/", {}, Token::form, 404, false},
      {"unknown path by POST, no token", "POST", "/nothing/", {}, Token::none, 403, false},
      {"unknown path by POST, token", "POST", "/nothing/", {}, Token::form, 404, false},

      {"POST without token", "POST", "/echo/", {}, Token::none, 403, false},
      {"POST with form token", "POST", "/echo/", {}, Token::form, 200, true},
      {"POST with header token", "POST", "/echo/", {}, Token::header, 200, true},
      {"POST with wrong token", "POST", "/echo/", {}, Token::wrong, 403, false},
      {"POST with token of another key", "POST", "/echo/", {}, Token::stale, 403, false},
      {"POST with token of a restart with the same key",
       "POST",
       "/echo/",
       {},
       Token::other_cookie_same_key,
       200,
       true},
      {"PUT without token", "PUT", "/echo/", {}, Token::none, 403, false},
      {"DELETE without token", "DELETE", "/echo/", {}, Token::none, 403, false},
      {"PATCH with header token", "PATCH", "/echo/", {}, Token::header, 200, true},
      {"OPTIONS needs no token", "OPTIONS", "/echo/", {}, Token::none, 200, true},
      {"HEAD needs no token", "HEAD", "/", {}, Token::none, 200, true},
      {"TRACE needs no token", "TRACE", "/echo/", {}, Token::none, 200, true},

      {"Origin 127.0.0.1 with our port",
       "POST",
       "/echo/",
       {"Origin: http://127.0.0.1:{port}"},
       Token::form,
       200,
       true},
      {"Origin localhost with our port",
       "POST",
       "/echo/",
       {"Origin: http://localhost:{port}"},
       Token::form,
       200,
       true},
      {"Origin of another site",
       "POST",
       "/echo/",
       {"Origin: http://evil.example"},
       Token::form,
       403,
       false},
      {"Origin of another port",
       "POST",
       "/echo/",
       {"Origin: http://127.0.0.1:1"},
       Token::form,
       403,
       false},
      {"Origin https",
       "POST",
       "/echo/",
       {"Origin: https://127.0.0.1:{port}"},
       Token::form,
       403,
       false},
      {"Origin null", "POST", "/echo/", {"Origin: null"}, Token::form, 403, false},
      {"Origin of another site on GET",
       "GET",
       "/",
       {"Origin: http://evil.example"},
       Token::none,
       403,
       false},
      {"Sec-Fetch-Site cross-site",
       "POST",
       "/echo/",
       {"Sec-Fetch-Site: cross-site"},
       Token::form,
       403,
       false},
      {"Sec-Fetch-Site same-origin",
       "POST",
       "/echo/",
       {"Sec-Fetch-Site: same-origin"},
       Token::form,
       200,
       true},
      {"Content-Encoding on a request",
       "POST",
       "/echo/",
       {"Content-Encoding: gzip"},
       Token::form,
       415,
       false},
  };
  return cases;
}

TEST(Pipeline, TableOfCases) {
  int port = shared_port();
  const RunningServer other_server = start_on_free_port(test_config());  // random key
  // Has to use the same key as the shared server, since the other_cookie_same_key row expects its
  // token to be accepted there. Both extra servers stay up for the whole loop because rows visit
  // them as they need them.
  const RunningServer same_server = start_on_free_port(test_config("key-a"));
  const int other_key = other_server.port;
  const int same_key = same_server.port;
  for (const auto& c : pipeline_cases()) {
    SCOPED_TRACE(c.label);
    // A fresh visitor for each row, so cookies and token from one case can't affect the next.
    Visitor visitor = visit(port);
    Call call{c.method, c.path, {}, std::nullopt, visitor.browser.cookies};
    for (const auto& line : c.headers) call.headers.push_back(with_port(line, port));
    std::string token = visitor.token;
    // The replacement always differs from what was there: 'a' becomes 'b', anything else becomes
    // 'a'. The length stays the same, so only the content is wrong. The token must have at least
    // six characters.
    if (c.token == Token::wrong) token[5] = token[5] == 'a' ? 'b' : 'a';
    if (c.token == Token::stale || c.token == Token::other_cookie_same_key) {
      Visitor elsewhere = visit(c.token == Token::stale ? other_key : same_key);
      // Cookies and token are swapped together so that they still match each other. With only one
      // of them replaced, a 403 could come from the mismatch and would say nothing about the key.
      call.cookies = elsewhere.browser.cookies;
      token = elsewhere.token;
    }
    if (c.token == Token::header) call.headers.push_back("X-CSRF-Token: " + token);
    // Covers form, wrong, stale and other_cookie_same_key. For none and header the body stays
    // unset, so a POST without a token is also a POST without a form.
    if (c.token != Token::header && c.token != Token::none) {
      call.headers.push_back("Content-Type: application/x-www-form-urlencoded");
      call.body = "csrf_token=" + token + "&a=1";
    }
    // Read after the visits above, so that any handler they ran is left out and the difference
    // belongs to this one request.
    int hits = HITS;
    Reply reply = send(port, call);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(HITS - hits, c.reaches_handler ? 1 : 0);
    // Refusals answer with protective headers and a short fixed body too.
    EXPECT_EQ(reply.header("x-frame-options").value_or(""), "DENY");
    if (!c.reaches_handler) {
      EXPECT_LT(reply.body.size(), 40u);
    }
  }
}

// Both requests carry the same valid token and put the plain field "a" ahead of it, so a field
// before the token does no harm. What decides is whether the file part comes before the token
// (403, no handler run) or after it (200).
TEST(Pipeline, TokenInMultipartMustComeBeforeTheFirstFile) {
  int port = shared_port();
  Visitor visitor = visit(port);
  int hits = HITS;
  Reply late = send_multipart(port, "/echo/",
                              {{"a", "1", std::nullopt, 0, {}},
                               {"file", std::string(100000, 'x'), "f.bin", 0, {}},
                               {"csrf_token", visitor.token, std::nullopt, 0, {}}},
                              visitor.browser.cookies);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(HITS, hits);

  Reply early = send_multipart(port, "/echo/",
                               {{"a", "1", std::nullopt, 0, {}},
                                {"csrf_token", visitor.token, std::nullopt, 0, {}},
                                {"file", std::string(100000, 'x'), "f.bin", 0, {}},
                                {"b", "2", std::nullopt, 0, {}}},
                               visitor.browser.cookies);
  EXPECT_EQ(early.status, 200);
  auto json = nlohmann::json::parse(early.body);
  EXPECT_EQ(json["form"]["a"], "1");
  // "b" follows the 100000-byte file, so its value shows that the parts after a file are still
  // read and handed to the handler.
  EXPECT_EQ(json["form"]["b"], "2");
}

// libmicrohttpd itself cuts a header value at a NUL byte, so what follows it
// never reaches the pipeline or a handler; CR and LF are checked here.
TEST(Pipeline, BadBytesInRequestHeadersAreRefusedBeforeAnyHandler) {
  int port = shared_port();
  struct Raw {
    const char* label;
    // Holds its own closing CR LF, because the text goes into the raw request as it stands.
    std::string header_line;
  };
  const std::vector<Raw> cases = {
      {"CR inside a value", std::string("X-Note: a\rb\r\n")},
      {"bare LF line", std::string("X-Note: a\nb\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int hits = HITS;
    // The Host is a good one and a GET needs no token, which leaves the bad byte as the reason for
    // the 400.
    std::string reply = send_raw(port, "GET /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                           c.header_line + "Connection: close\r\n\r\n");
    // Twelve characters cover "HTTP/1.1 " (nine) and the three digits of the status.
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
    EXPECT_EQ(HITS, hits);
  }
}

TEST(Pipeline, ForeignOriginIsRefusedBeforeTheBodyIsRead) {
  // The server answers after the head alone: the client never sends the
  // promised body, yet the refusal arrives.
  int port = shared_port();
  int hits = HITS;
  // Announces 1000000 bytes but sends only the 11 of "csrf_token=". A server that waited for the
  // rest before judging the Origin would have no refusal to give here.
  std::string reply = send_raw(port,
                               "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Origin: http://evil.example\r\n"
                               "Content-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: 1000000\r\n\r\ncsrf_token=");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403") << reply;
  EXPECT_EQ(HITS, hits);
}

// Stopping waits for the handlers still running (they use the server's
// state), and gives the port back.
TEST(Pipeline, StoppingTheServerWaitsForItsHandlersAndFreesThePort) {
  // The handler sets entered once it is running and then blocks until release is set, which lets
  // the test begin the stop while a request is in progress. A promise can be set only once, so
  // /hold/ may be requested just once.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stopped{false};
  // Starts as true so that the check below also fails if the handler never got as far as storing
  // its reading.
  std::atomic<bool> stopped_while_handling{true};
  ServerConfig config = test_config();
  // The handler holds references to the locals above, so they are declared before the server and
  // outlive it. The route goes in at the front, which is what the later erase of begin() relies
  // on.
  config.routes.insert(config.routes.begin(), Route{"hold/", "hold", [&](Request&) {
                                                      entered.set_value();
                                                      released.wait();
                                                      stopped_while_handling = stopped.load();
                                                      return Answer::text(200, "held");
                                                    }});
  RunningServer running = start_on_free_port(config);
  const int port = running.port;
  // Must stay ahead of the threads: a failed ASSERT returns from the test, and destroying a
  // std::thread that was not joined ends the program.
  ASSERT_NE(port, 0);
  // Needs a thread of its own, as the reply can't come until the handler is released further down.
  std::thread client([&] {
    (void)send_raw(port, "GET /hold/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  });
  // Without this wait the stop could begin before the request had reached the handler, and nothing
  // would be tested.
  entered.get_future().wait();
  std::thread stopper([&] {
    // stopped is set only once reset has returned, so a handler that reads false knows the stop
    // was not yet complete.
    running.server.reset();
    stopped = true;
  });
  // Has to come before the joins: stopping waits for the handler and the handler waits for this,
  // so joining the stopper first would hang.
  release.set_value();
  stopper.join();
  client.join();
  EXPECT_FALSE(stopped_while_handling) << "the server stopped under a running handler";

  // Takes the hold route out again, since its handler would set an already used promise if it were
  // called on the new server.
  config.routes.erase(config.routes.begin());
  // Asks for the very port just given up, so a successful start shows it is free; the request
  // below then shows that the new server answers on it.
  config.port = port;
  auto again = Server::start(config);
  ASSERT_TRUE(again.ok()) << again.error().text;
  Call call;
  call.path = "/values/";
  EXPECT_EQ(send(port, call).status, 200);
}

TEST(Pipeline, PortTakenIsReported) {
  int port = shared_port();
  ServerConfig config = test_config();
  config.port = port;
  auto started = Server::start(config);
  // ASSERT rather than EXPECT, because the lines below read the error, which a successful start
  // would not have.
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind, base::ErrorKind::os);
  // The message has to name the port, so that whoever reads it can tell which one was taken.
  EXPECT_NE(started.error().text.find(std::to_string(port)), std::string::npos)
      << started.error().text;
}

}  // namespace
}  // namespace quillmere::web::testing
