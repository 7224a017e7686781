// What the server makes of a handler's answer: pages rendered escaped with
// the token and nonce, protective headers, redirects, and the 500 that
// replaces an answer that cannot be sent or a handler that throws.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/anti_forgery.hpp"
#include "web/test_routes.hpp"

namespace quillmere::web::testing {
namespace {

TEST(Answer, EveryAnswerCarriesProtectiveHeadersWithAFreshNonce) {
  Browser browser{shared_port(), {}};
  std::set<std::string> nonces;
  // "/" comes twice because even the same page needs a new nonce, and /boom/, whose handler
  // throws, brings an error answer under the same rules.
  for (const char* path : {"/", "/", "/echo/", "/nothing/", "/boom/"}) {
    SCOPED_TRACE(path);
    Reply reply = browser.get(path);
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("referrer-policy"), "same-origin");
    EXPECT_EQ(reply.header("cross-origin-opener-policy"), "same-origin");
    EXPECT_EQ(reply.header("x-frame-options"), "DENY");
    std::string csp = reply.header("content-security-policy").value_or("");
    for (const char* directive :
         {"default-src 'none'", "frame-ancestors 'none'", "form-action 'self'",
          "connect-src 'self'", "img-src 'self' data:", "base-uri 'none'"})
      EXPECT_NE(csp.find(directive), std::string::npos) << directive << " in " << csp;
    // Captures the text between 'nonce- and the closing quote; the style directive must then name
    // the same nonce.
    std::smatch nonce;
    ASSERT_TRUE(std::regex_search(csp, nonce, std::regex("script-src 'nonce-([^']+)'")));
    nonces.insert(nonce[1]);
    EXPECT_NE(csp.find("style-src 'nonce-" + nonce[1].str() + "'"), std::string::npos);
    // Where the body shows a nonce, it has to be the one in this answer's own header, or the
    // browser would refuse the page's scripts and styles.
    if (reply.body.find("<nonce>") != std::string::npos) {
      EXPECT_EQ(between(reply.body, "nonce"), nonce[1]);
    }
  }
  // Five requests, five different nonces: a repeated one would collapse in the set.
  EXPECT_EQ(nonces.size(), 5u);
}

TEST(Answer, PageValuesAreEscapedAndTypedAndTheServerOwnsTokenAndNonce) {
  Visitor visitor = visit(shared_port());
  Reply reply = visitor.browser.get("/values/");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.body.find("<img"), std::string::npos) << reply.body;
  // The equals signs are escaped along with the angle brackets, so the value could not start an
  // attribute either.
  EXPECT_EQ(between(reply.body, "value"), "&lt;img src&#61;x onerror&#61;alert(1)&gt;");
  EXPECT_NE(reply.body.find("<item>a&amp;b</item><item>&quot;q&quot;</item>"), std::string::npos);
  EXPECT_NE(reply.body.find("<flag>on</flag>"), std::string::npos);
  EXPECT_EQ(between(reply.body, "num"), "42");
  EXPECT_EQ(between(reply.body, "inner"), "&#39;x&#39;");
  std::string token = between(reply.body, "token");
  // A value from the handler must not take the place of the server's token, or forms on the page
  // would post something the server refuses.
  EXPECT_NE(token, "handler-chosen");
  EXPECT_NE(token, visitor.token);  // masked afresh on every answer
  // Both tokens are good for the same browser.
  for (const auto& t : {token, visitor.token})
    EXPECT_EQ(visitor.browser.post("/echo/", "csrf_token=" + t).status, 200);
}

TEST(Answer, UnsendableOrFailingAnswersBecomeAPlain500AndServingGoesOn) {
  Browser browser{shared_port(), {}};
  // A harmless name on the same route succeeds first, so the 500s below come from the control
  // bytes in the name and not from the route itself.
  Reply fine = browser.get("/header/?name=report.txt");
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.header("content-disposition"), "attachment; filename=\"report.txt\"");
  EXPECT_EQ(fine.body, "payload");

  struct Case {
    const char* label;
    const char* path;
  };
  // The paths are percent-encoded: %0D%0A decodes to CR LF, which, if sent on unchanged, would end
  // the header line and let the rest of the name pass as a Set-Cookie header.
  for (const auto& c :
       {Case{"CR in a header", "/header/?name=a%0D%0ASet-Cookie:%20x=1"},
        Case{"LF in a header", "/header/?name=a%0Ab"},
        Case{"NUL in a header", "/header/?name=a%00b"}, Case{"handler throws", "/boom/"},
        Case{"page missing", "/missing/"}, Case{"page with an unescaped insertion", "/raw/"}}) {
    SCOPED_TRACE(c.label);
    Reply reply = browser.get(c.path);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Server error\n");
    // The failed answer's own headers are dropped with its body, while the protective ones are
    // still present on the replacement.
    EXPECT_FALSE(reply.header("content-disposition"));
    EXPECT_EQ(reply.header("x-frame-options"), "DENY");
  }
  // After six failures in a row an ordinary page must still be served.
  EXPECT_EQ(browser.get("/").status, 200);
}

// Answers keep the connection for the next request: bodyless and form
// requests alike (a browser loading a listing, then posting a form).
TEST(Answer, OneConnectionCarriesRequestAfterRequest) {
  Visitor visitor = visit(shared_port());
  const std::string cookies = "Cookie: " + detail::cookie_header(visitor.browser.cookies) + "\r\n";
  const std::string form = "csrf_token=" + visitor.token + "&a=1";
  // Three requests go out as one block of bytes. Content-Length has to match the form exactly: too
  // large a count would swallow the start of the following GET, too small a one would leave form
  // bytes to be read as a request.
  const std::string raw =
      "GET /values/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookies + "\r\n" +
      "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookies +
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form +
      "GET /header/?name=last HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string replies = send_raw(shared_port(), raw);
  std::size_t answers = 0;
  // Counts status lines by searching again from one past the last match; three are expected, one
  // for each request.
  for (auto at = replies.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = replies.find("HTTP/1.1 200 OK", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u) << replies.substr(0, 2000);
  // The echoed field shows that the second request's body was read as a form, and the file name
  // below shows that the third request was still understood after it.
  EXPECT_NE(replies.find("\"a\":\"1\""), std::string::npos);
  EXPECT_NE(replies.find("filename=\"last\""), std::string::npos);
  // Only the last request asked for the connection to end.
  EXPECT_EQ(replies.find("Connection: close"), replies.rfind("Connection: close"));
}

TEST(Answer, RedirectIs302WithLocation) {
  Reply reply = send(shared_port(), Call{"GET", "/redirect/", {}, std::nullopt, {}});
  EXPECT_EQ(reply.status, 302);
  // The slash inside the query value is encoded, so /tmp arrives as %2Ftmp.
  EXPECT_EQ(reply.header("location"), "/explorer/?path=%2Ftmp");
}

TEST(Answer, CsrfCookieIsHttpOnlyAndKeptOnceValid) {
  Browser browser{shared_port(), {}};
  Reply first = browser.get("/");
  // Remains empty when no such cookie is set, and the attribute checks below then fail.
  std::string line;
  for (const auto& l : first.all("set-cookie"))
    if (l.rfind("quillmere_csrf=", 0) == 0) line = l;
  EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
  EXPECT_NE(line.find("SameSite=Lax"), std::string::npos);
  EXPECT_NE(line.find("Path=/"), std::string::npos);
  // A renewed cookie would carry another secret, and tokens in pages already open would stop
  // matching.
  EXPECT_FALSE(browser.get("/").cookie("quillmere_csrf"));  // valid cookie: not renewed
}

// Follows the chain a form post depends on: new_cookie makes a cookie, secret_of gives its secret
// back only under the same key, token_for masks that secret into a token, and token_matches checks
// the token against the secret.
TEST(AntiForgery, TokensAreMaskedAndBoundToKeyAndCookie) {
  AntiForgery forgery("key-one");
  AntiForgery other("key-two");
  std::string cookie = forgery.new_cookie();
  auto secret = forgery.secret_of(cookie);
  ASSERT_TRUE(secret);
  EXPECT_FALSE(other.secret_of(cookie));  // another key: the cookie is void

  std::string a = forgery.token_for(*secret);
  std::string b = forgery.token_for(*secret);
  // The masking differs from call to call, yet both tokens must match the one secret below.
  EXPECT_NE(a, b);
  // Short enough for every row of a listing, and needing no escaping.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(forgery.token_matches(a, *secret));
  EXPECT_TRUE(forgery.token_matches(b, *secret));
  // The secret must not be readable in the token that pages carry.
  EXPECT_EQ(a.find(*secret), std::string::npos);

  // Same key, different cookie: a token is good only for the secret it was made from, not for
  // others under that key.
  auto second = forgery.secret_of(forgery.new_cookie());
  EXPECT_FALSE(forgery.token_matches(a, *second));
  std::string tampered = cookie;
  // Picks a character sure to differ from the present one: '0' becomes '1', anything else becomes
  // '0'.
  tampered[0] = tampered[0] == '0' ? '1' : '0';
  EXPECT_FALSE(forgery.secret_of(tampered));
  std::string flipped = a;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // In turn: empty, two characters short, two too long, right length and alphabet but wrong
  // content, one character changed, and 42 good characters ending in a + that the token alphabet
  // lacks.
  for (const std::string& bad : {std::string(), a.substr(2), a + "00", std::string(a.size(), 'g'),
                                 flipped, a.substr(0, 42) + "+"})
    EXPECT_FALSE(forgery.token_matches(bad, *secret));
}

}  // namespace
}  // namespace quillmere::web::testing
