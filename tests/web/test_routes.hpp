#pragma once
// The route table the web tests serve: small handlers that show what reached
// them. HITS counts handler runs so a test can tell whether one ran.

#include <atomic>
#include <stdexcept>
#include <thread>

#include "web/harness.hpp"

namespace quillmere::web::testing {

inline std::atomic<int> HITS{0};

inline const char* TEST_PAGE =
    "<value>{{value}}</value><token>{{csrf_token}}</token><nonce>{{csp_nonce}}</nonce>"
    "{{#items}}<item>{{.}}</item>{{/items}}"
    "{{#flag}}<flag>on</flag>{{/flag}}<num>{{num}}</num><inner>{{obj.inner}}</inner>";

inline Answer echo_view(Request& request) {
  ++HITS;
  nlohmann::json out;
  out["method"] = request.method();
  out["path"] = request.path();
  for (const char* name : {"a", "path", "n", "z"})
    if (auto value = request.query(name)) out["query"][name] = *value;
  for (const char* name : {"a", "b", "csrf_token", "big", "nul", "f2999"})
    if (auto value = request.form(name)) out["form"][name] = *value;
  return Answer::json(200, out);
}

inline ServerConfig test_config(std::string secret_key = {}) {
  ServerConfig config;
  config.secret_key = std::move(secret_key);
  config.pages["t/page.html"] = TEST_PAGE;
  // Would insert its value unescaped: refused when the server starts.
  config.pages["t/raw.html"] = "<p>{{{value}}}</p>";
  config.field_bounds["big"] = 3 * 1024 * 1024;  // the field big values travel in
  auto page = [](Request& request) {
    ++HITS;
    return Answer::page_of("t/page.html", {{"value", request.query("v").value_or("")}});
  };
  config.routes = {
      {"", "connect", page},
      {"explorer/", "explorer", page},
      {"echo/", "echo", echo_view},
      {"session/", "session",
       [](Request& request) {
         ++HITS;
         auto action = request.query("do").value_or("");
         if (action == "issue") request.issue_session_key();
         if (action == "flush") request.flush_session();
         return Answer::text(200, request.session_key() ? "key" : "none");
       }},
      {"boom/", "boom",
       [](Request&) -> Answer {
         ++HITS;
         throw std::runtime_error("secret internals /home/x");
       }},
      {"header/", "header",
       [](Request& request) {
         ++HITS;
         Answer answer = Answer::bytes(200, "application/octet-stream", "payload");
         answer.headers.emplace_back(
             "Content-Disposition",
             "attachment; filename=\"" + request.query("name").value_or("") + "\"");
         return answer;
       }},
      {"missing/", "missing",
       [](Request&) {
         ++HITS;
         return Answer::page_of("t/none.html", {});
       }},
      {"raw/", "raw",
       [](Request&) {
         ++HITS;
         return Answer::page_of("t/raw.html", {{"value", "<script>alert(1)</script>"}});
       }},
      {"redirect/", "redirect",
       [](Request&) {
         ++HITS;
         return Answer::redirect("/explorer/?path=%2Ftmp");
       }},
      {"values/", "values",
       [](Request&) {
         ++HITS;
         return Answer::page_of("t/page.html", {{"value", "<img src=x onerror=alert(1)>"},
                                                {"items", {"a&b", "\"q\""}},
                                                {"flag", true},
                                                {"num", 42},
                                                {"obj", {{"inner", "'x'"}}},
                                                {"csrf_token", "handler-chosen"}});
       }},
      // The root table must keep these unreachable.
      {"admin/", "admin",
       [](Request&) {
         ++HITS;
         return Answer::text(200, "admin");
       }},
      {"admin/x", "admin_x",
       [](Request&) {
         ++HITS;
         return Answer::text(200, "admin");
       }},
  };
  return config;
}

// One server for the tests that need no special configuration.
inline int shared_port() {
  static const RunningServer server = start_on_free_port(test_config("key-a"));
  return server.port;
}

// A visitor that has loaded a page: it holds the quillmere_csrf cookie, and
// `token` is the page's anti-forgery token.
struct Visitor {
  Browser browser;
  std::string token;
};
inline Visitor visit(int port) {
  Visitor visitor{Browser{port, {}}, {}};
  Reply page = visitor.browser.get("/");
  EXPECT_EQ(page.status, 200);
  visitor.token = between(page.body, "token");
  EXPECT_FALSE(visitor.token.empty());
  return visitor;
}

}  // namespace quillmere::web::testing
