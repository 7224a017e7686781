// The pipeline's pure checks on hostile text: host_part and host_allowed,
// the anti-forgery cookie and token checks, find_route and the header-value
// check.
//
// Properties:
// - host_part of a value without brackets is a prefix of it, followed by
//   nothing or by ":" and digits only; host_allowed is true only for the two
//   names, in any letter case, and never in brackets;
// - a cookie or token made from fuzz bytes is never accepted, while a token
//   made by token_for() is, and flipping any one of its characters makes it
//   fail;
// - find_route gives only a route whose pattern is the path without its
//   "/", never one under "admin/".

#include "internal/pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "internal/anti_forgery.hpp"
#include "internal/security.hpp"
#include "support.hpp"

using namespace quillmere;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void check_host(std::string_view value) {
  auto host = web::host_part(value);
  bool allowed = web::host_allowed(std::string(value));
  if (!host) {
    FUZZ_CHECK(!allowed, value);
    return;
  }
  if (!value.starts_with('[')) {
    FUZZ_CHECK(value.starts_with(*host), value);
    std::string_view rest = value.substr(host->size());
    if (!rest.empty()) {
      FUZZ_CHECK(rest.front() == ':', value);
      FUZZ_CHECK(
          std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }),
          value);
    }
    FUZZ_CHECK(host->find(':') == std::string::npos, value);
  }
  std::string name = lower(*host);
  FUZZ_CHECK(allowed == (!value.starts_with('[') && (name == "127.0.0.1" || name == "localhost")),
             value);
}

void check_tokens(std::string_view bytes) {
  static const web::AntiForgery forgery("fuzzing key");
  static const std::string cookie = forgery.new_cookie();
  static const std::string secret = *forgery.secret_of(cookie);
  std::string text(bytes);
  FUZZ_CHECK(!forgery.secret_of(text) || text == cookie || lower(text) == lower(cookie), text);
  FUZZ_CHECK(!forgery.token_matches(text, secret), text);
  // The bytes as a mask: token_for's form with a chosen mask.
  const std::size_t n = secret.size();
  std::string mask(n, '\0');
  for (std::size_t i = 0; i < bytes.size() && i < n; ++i) mask[i] = bytes[i];
  std::string masked(n, '\0');
  for (std::size_t i = 0; i < n; ++i) masked[i] = static_cast<char>(mask[i] ^ secret[i]);
  std::string token = web::to_base64url(mask + masked);
  FUZZ_CHECK(forgery.token_matches(token, secret), token);
  if (!bytes.empty()) {
    // Any character but the last, whose low bits are padding.
    std::size_t at = static_cast<unsigned char>(bytes.back()) % (token.size() - 1);
    std::string flipped = token;
    flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
    FUZZ_CHECK(!forgery.token_matches(flipped, secret), flipped);
  }
  const auto b64 = web::from_base64url(web::to_base64url(bytes));
  FUZZ_CHECK(b64.ok() && b64.value() == bytes, text);
  const auto raw = web::from_hex(base::to_hex(bytes));
  FUZZ_CHECK(raw.ok() && raw.value() == bytes, text);
}

void check_route(std::string_view path) {
  static const std::vector<web::Route> routes = {{"", "root", {}},
                                                 {"explorer/", "explorer", {}},
                                                 {"admin/", "admin", {}},
                                                 {"admin/x", "admin_x", {}}};
  const web::Route* route = web::find_route(routes, path);
  if (!route) return;
  FUZZ_CHECK(!path.empty() && path.front() == '/' && route->pattern == path.substr(1), path);
  FUZZ_CHECK(!route->pattern.starts_with("admin/"), path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_host(input);
  check_tokens(input);
  check_route(input);
  FUZZ_CHECK(web::has_line_break_or_nul(input) ==
                 (input.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos),
             input);
  (void)web::origin_is_ours(input, 8765);
  return 0;
}
