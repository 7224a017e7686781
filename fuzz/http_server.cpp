// Raw HTTP bytes into the real server (libmicrohttpd, the pipeline, the
// router) started once in this process with a small route table. Each input
// is written to a fresh connection as it is; the sending side is then shut.
//
// Properties, besides "no crash, leak or sanitizer report":
// - no handler ever sees an unsafe method: the fuzzer cannot know a token;
// - no handler sees a path with CR, LF or NUL, or one under /admin/;
// - the reply holds no more handler answers (marked by a header only the
//   handlers set) than the input holds Host lines naming 127.0.0.1 or
//   localhost;
// - whatever the server answers starts with an HTTP/1 status line, and the
//   server keeps accepting connections.

#include <cctype>
#include <cstdint>
#include <string>

#include "internal/pipeline.hpp"
#include "support.hpp"

using namespace quillmere;

namespace {

int PORT = 0;
constexpr const char* MARK = "X-Handler";

web::Answer marked(web::Answer answer) {
  answer.headers.emplace_back(MARK, "1");
  return answer;
}

int handler_answers(std::string_view reply) {
  int count = 0;
  for (auto at = reply.find("\r\nX-Handler: 1\r\n"); at != std::string_view::npos;
       at = reply.find("\r\nX-Handler: 1\r\n", at + 1))
    ++count;
  return count;
}

web::Answer guarded(web::Request& request) {
  FUZZ_CHECK(web::method_is_safe(request.method()), request.method());
  FUZZ_CHECK(!web::has_line_break_or_nul(request.path()), request.path());
  FUZZ_CHECK(!request.path().starts_with("/admin/"), request.path());
  // Reading the query must be safe for any name the input may hold.
  (void)request.query("path");
  (void)request.query("");
  return marked(web::Answer::page_of(
      "t.html", {{"path", request.path()}, {"q", request.query("path").value_or("")}}));
}

web::Answer with_header(web::Request& request) {
  FUZZ_CHECK(web::method_is_safe(request.method()), request.method());
  // A header value taken from the query: CR/LF must make it a plain 500.
  web::Answer answer = web::Answer::bytes(200, "application/octet-stream", "x");
  answer.headers.emplace_back(
      "Content-Disposition", "attachment; filename=\"" + request.query("name").value_or("") + "\"");
  return marked(answer);
}

// Host lines (any letter case) whose value names one of the allowed hosts.
int allowed_host_lines(std::string_view input) {
  int count = 0;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    std::string_view line = input.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? input.size() : end + 1;
    if (line.size() < 5) continue;
    std::string name;
    for (char c : line.substr(0, 5))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "host:") continue;
    std::string value(line.substr(5));
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.find("127.0.0.1") != std::string::npos ||
        value.find("localhost") != std::string::npos)
      ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  web::ServerConfig config;
  config.secret_key = "fuzzing key";
  config.pages["t.html"] = "<p>{{path}}</p><p>{{q}}</p><i>{{csrf_token}}</i>";
  config.routes = {
      {"", "root", guarded},
      {"explorer/", "explorer", guarded},
      {"download/", "download", with_header},
      {"admin/", "admin", guarded},
  };
  PORT = fuzz::start_on_free_port(config);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::Exchange got = fuzz::exchange(PORT, input);
  FUZZ_CHECK(handler_answers(got.reply) <= allowed_host_lines(input), input);
  if (!got.reply.empty()) FUZZ_CHECK(got.reply.starts_with("HTTP/1."), got.reply);
  return 0;
}
