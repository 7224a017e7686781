// Fields that come before the anti-forgery token wait in memory for it, up
// to 8 MiB: below that a request with a good token is served whole, past it
// the request is refused before any handler runs, good token or not.

#include <gtest/gtest.h>

#include "web/test_routes.hpp"

namespace quillmere::web::testing {
namespace {

// `count` fields of 1 MiB each, each within its bound and all named "big"
// (the field with a bound of its own, which the echo route shows, and which
// adds only its name to the bound on all plain fields together), then the
// token.
std::string fields_then_token(int count, const std::string& token) {
  const std::string value(1024 * 1024, 'v');
  std::string body;
  for (int i = 0; i < count; ++i) body += "big=" + value + "&";
  return body + "csrf_token=" + token;
}

TEST(TokenBound, FieldsHeldBeforeTheTokenAreBoundedAt8MiB) {
  Visitor visitor = visit(shared_port());
  struct Case {
    int fields;
    int status;
  } cases[] = {{7, 200}, {9, 403}};  // 7 MiB and 9 MiB ahead of the token
  for (const auto& c : cases) {
    Reply reply = visitor.browser.post("/echo/", fields_then_token(c.fields, visitor.token));
    EXPECT_EQ(reply.status, c.status) << c.fields << " fields";
    if (reply.status == 200) {
      auto json = nlohmann::json::parse(reply.body);
      EXPECT_EQ(json["form"]["big"].get<std::string>().size(), 1024u * 1024);
    }
  }
  // The refusal leaves the server serving.
  EXPECT_EQ(visitor.browser.get("/").status, 200);
}

}  // namespace
}  // namespace quillmere::web::testing
