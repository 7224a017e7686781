// Hostile requests against the real server: spoofed Host names, absurd
// heads, flooded queries, bytes that have no place in a path, and form
// bodies that broke the body reader once (each found by fuzz/form_body).
// After every case the server must still serve an ordinary request.

#include <gtest/gtest.h>

#include "web/test_routes.hpp"

namespace quillmere::web::testing {
namespace {

void expect_still_serving(int port) {
  Reply reply = send(port, Call{"GET", "/", {}, std::nullopt, {}});
  EXPECT_EQ(reply.status, 200) << "the server stopped serving";
}

// Names a DNS-rebinding page would arrive with: each resolves (or could) to
// 127.0.0.1, but none is one of the two allowed names.
TEST(BadInput, HostNamesOfRebindingPagesReachNoHandler) {
  int port = shared_port();
  const std::vector<std::string> hosts = {
      "127.0.0.1.nip.io",
      "localhost.evil",
      "localhost.",
      "127.0.0.1.",
      "127.1",
      "2130706433",
      "0x7f.0.0.1",
      "0177.0.0.1",
      "localhost:8765@evil.example",
      "evil.example:8765",
      "127.0.0.1:8765:80",
      "127.0.0.1:-1",
      "127.0.0.1:80 evil",
      "local%68ost",
      "[127.0.0.1]",
      "[::ffff:127.0.0.1]:8765",
      "xn--localhost",
      "localhost\xc2\xa0",
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    int hits = HITS;
    Reply reply = send(port, Call{"GET", "/echo/", {"Host: " + host}, std::nullopt, {}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(HITS, hits);
  }
  // Two Host headers name no one host, whichever comes first.
  for (const char* hosts :
       {"Host: evil.example\r\nHost: 127.0.0.1", "Host: 127.0.0.1\r\nHost: evil",
        "Host: 127.0.0.1\r\nhost: 127.0.0.1"}) {
    SCOPED_TRACE(hosts);
    int hits = HITS;
    std::string reply = send_raw(
        port, std::string("GET /echo/ HTTP/1.1\r\n") + hosts + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
    EXPECT_EQ(HITS, hits);
  }
}

// The methods that need no token carry no form: a body sent with one (a
// "GET /terminal/" with "command=id -u") reaches the handler without its
// fields, and the connection goes on to the next request.
TEST(BadInput, BodiesOfSafeMethodsAreNotParsed) {
  int port = shared_port();
  Visitor visitor = visit(port);
  const std::string body = "a=from-the-body&b=x";
  for (const char* method : {"GET", "HEAD", "OPTIONS", "TRACE"}) {
    SCOPED_TRACE(method);
    for (const char* framing : {"length", "chunked"}) {
      SCOPED_TRACE(framing);
      int hits = HITS;
      std::string head = std::string(method) +
                         " /echo/?a=query HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                         detail::cookie_header(visitor.browser.cookies) +
                         "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
      std::string raw =
          std::string(framing) == "length"
              ? head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body
              : head + "Transfer-Encoding: chunked\r\n\r\n" + "13\r\n" + body + "\r\n0\r\n\r\n";
      raw += "GET /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      std::string reply = send_raw(port, raw);
      ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
      EXPECT_EQ(HITS - hits, 2) << "both requests reach the handler";
      if (std::string(method) == "HEAD") continue;  // no body to read the fields from
      auto start = reply.find("\r\n\r\n") + 4;
      auto length = std::stoul(reply.substr(reply.find("Content-Length: ") + 16));
      auto json = nlohmann::json::parse(reply.substr(start, length));
      EXPECT_EQ(json["method"], method);
      EXPECT_EQ(json["query"]["a"], "query");
      EXPECT_FALSE(json.contains("form")) << json.dump();
    }
  }
}

// Heads far past what a browser sends: refused with an error status by the
// HTTP layer before any handler, and the next request is served.
TEST(BadInput, AbsurdHeadsAreRefusedAndServingGoesOn) {
  int port = shared_port();
  std::string many_headers;
  for (int i = 0; i < 1000; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": v\r\n";
  std::string many_params = "/echo/?";
  for (int i = 0; i < 10000; ++i)
    many_params += (i ? "&f" : "f") + std::to_string(i) + "=" + std::to_string(i);
  struct Case {
    const char* label;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"one 64 KiB header", "GET /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                                std::string(64 * 1024, 'a') + "\r\nConnection: close\r\n\r\n"},
      {"1000 headers",
       "GET /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many_headers + "Connection: close\r\n\r\n"},
      {"10,000 query parameters",
       "GET " + many_params + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"a 64 KiB path", "GET /" + std::string(64 * 1024, 'p') +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int hits = HITS;
    std::string reply = send_raw(port, c.request);
    ASSERT_GE(reply.size(), 12u) << "no answer";
    EXPECT_EQ(reply.substr(0, 9), "HTTP/1.1 ");
    int status = std::stoi(reply.substr(9, 3));
    EXPECT_GE(status, 400) << reply.substr(0, 200);
    EXPECT_EQ(HITS, hits);
    expect_still_serving(port);
  }
}

// 10,000 form fields fit in a body, where no head limit applies: all arrive.
TEST(BadInput, TenThousandFormFieldsAllArrive) {
  Visitor visitor = visit(shared_port());
  std::string body = "csrf_token=" + visitor.token;
  for (int i = 0; i < 10000; ++i) body += "&f" + std::to_string(i) + "=" + std::to_string(i);
  body += "&a=last";
  Reply reply = visitor.browser.post("/echo/", body);
  ASSERT_EQ(reply.status, 200);
  auto json = nlohmann::json::parse(reply.body);
  EXPECT_EQ(json["form"]["f2999"], "2999");
  EXPECT_EQ(json["form"]["a"], "last");
}

// Paths, sent as they are (no client tidies them): CR and LF never reach a
// handler; libmicrohttpd cuts a path at a decoded NUL, so the handler sees
// the part before it and never a NUL; "..", bytes that are not UTF-8 and
// long names are plain texts that match no route.
TEST(BadInput, PathsWithBadBytesOrDotsReachNoHandlerWithThem) {
  int port = shared_port();
  struct Case {
    const char* label;
    std::string path;
    int status;
    const char* seen;  // the path the handler saw, when one ran
  };
  const std::vector<Case> cases = {
      {"NUL", "/echo/%00x", 200, "/echo/"},
      {"NUL before the route", "/%00echo/", 200, nullptr},  // the root page
      {"CR LF", "/echo/%0D%0ASet-Cookie:%20x=y", 400, nullptr},
      {"LF", "/echo/%0A", 400, nullptr},
      {"dot dot to a route", "/x/../echo/", 404, nullptr},
      {"dot dot to admin", "/echo/../admin/", 404, nullptr},
      {"encoded dot dot", "/%2e%2e/echo/", 404, nullptr},
      {"encoded slash", "/echo%2F", 200, "/echo/"},
      {"not UTF-8", "/echo/%FF%FE", 404, nullptr},
      {"overlong slash", "/echo%C0%AF", 404, nullptr},
      {"4000-byte name", "/echo/" + std::string(4000, 'n'), 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int hits = HITS;
    std::string reply = send_raw(port, "GET " + c.path +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Connection: close\r\n\r\n");
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(std::stoi(reply.substr(9, 3)), c.status) << reply.substr(0, 300);
    EXPECT_EQ(HITS - hits, c.status == 200 ? 1 : 0);
    EXPECT_EQ(reply.find("\r\nSet-Cookie: x="), std::string::npos);
    if (c.seen) {
      auto json = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
      EXPECT_EQ(json["path"], c.seen);
    }
  }
  expect_still_serving(port);
}

// Values that are not UTF-8 reach the handler as the bytes they are; the
// JSON answer replaces them, so it stays valid UTF-8.
TEST(BadInput, ValuesThatAreNotUtf8ArriveAsBytesAndAnswerAsValidJson) {
  Visitor visitor = visit(shared_port());
  Reply reply = visitor.browser.post("/echo/?a=%FF%C0%AFx",
                                     "csrf_token=" + visitor.token + "&a=%ED%A0%80&b=ok%F0%9F%98");
  ASSERT_EQ(reply.status, 200);
  auto json = nlohmann::json::parse(reply.body);  // throws on invalid UTF-8
  EXPECT_EQ(json["query"]["a"], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");
  EXPECT_EQ(json["form"]["b"].get<std::string>().substr(0, 2), "ok");
}

// A part without a name (its Content-Disposition is broken) used to crash
// the server: libmicrohttpd hands it over with a null name (and reads no
// further parts after it).
TEST(BadInput, MultipartPartWithoutANameIsAFieldNamedEmpty) {
  int port = shared_port();
  Visitor visitor = visit(port);
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + visitor.token +
      "\r\n--XyZ\r\nContent-Di\x94sposition: form-data; name=\"a\"\r\n\r\nlost\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nkept\r\n--XyZ--\r\n";
  std::string raw =
      "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Cookie: " +
      detail::cookie_header(visitor.browser.cookies) + "\r\nX-CSRF-Token: " + visitor.token +
      "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer = send_raw(port, raw);
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  auto json = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_FALSE(json["form"].contains("a"));
  expect_still_serving(port);
}

// A URL-encoded body that arrives in one-byte chunks and ends in "b=":
// libmicrohttpd keeps the last empty value until its post processor is
// destroyed, and that flush once wrote into an exchange already taken
// apart. The value now arrives with the rest of the body.
TEST(BadInput, ChunkedUrlEncodedBodyKeepsItsLastEmptyValue) {
  int port = shared_port();
  Visitor visitor = visit(port);
  const std::string bodies[] = {"a=1&b=", std::string("\0&\xff\xff|=r4&b=\0", 12)};
  for (const std::string& body : bodies) {
    std::string chunks;
    for (char c : body) chunks += std::string("1\r\n") + c + "\r\n";
    std::string raw =
        "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Cookie: " +
        detail::cookie_header(visitor.browser.cookies) + "\r\nX-CSRF-Token: " + visitor.token +
        "\r\nContent-Type: application/x-www-form-urlencoded"
        "\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunks + "0\r\n\r\n";
    std::string answer = send_raw(port, raw);
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    auto json = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_EQ(json["form"]["b"], "");
  }
  expect_still_serving(port);
}

}  // namespace
}  // namespace quillmere::web::testing
