// The compiled-in pages as the server parses them: each parses with the set
// as its partials, and once rendered every script and style element carries
// the answer's nonce (the page's policy blocks any other) and the token sits
// where the scripts read it, on either side of the pages' error sections.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "web/render.hpp"

namespace quillmere::explorer {

std::map<std::string, std::string> embedded_pages();  // generated at build time

namespace {

using nlohmann::json;

TEST(Pages, EachParsesWithItsPartialsAndCarriesTheNonceAndToken) {
  const auto pages = embedded_pages();
  const std::regex element("<(script|style)\\b([^>]*)>");
  for (const char* name :
       {"explorer/connect.html", "explorer/explorer.html", "explorer/edit.html"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(pages.count(name), 1u);
    auto parsed = web::Template::parse(pages.at(name), &pages);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    const web::Template* page = &parsed.value();
    for (const json& context :
         {json{{"csp_nonce", "N0NCE"}, {"csrf_token", "T0KEN"}},
          json{{"csp_nonce", "N0NCE"}, {"csrf_token", "T0KEN"}, {"error", "e"}}}) {
      const std::string html = page->render(context);
      EXPECT_NE(html.find("<meta name=\"csrf-token\" content=\"T0KEN\">"), std::string::npos);
      std::size_t styles = 0;
      for (std::sregex_iterator it(html.begin(), html.end(), element), end; it != end; ++it) {
        EXPECT_NE((*it)[2].str().find("nonce=\"N0NCE\""), std::string::npos) << (*it)[0];
        styles += (*it)[1] == "style";
      }
      EXPECT_GE(styles, 2u) << "the shared styles and the page's own";
    }
  }
}

}  // namespace
}  // namespace quillmere::explorer
