/*
 * Decides from the request head alone whether a request may go on, and where. host_allowed()
 * builds on host_part(), while the other checks stand alone and keep no state. find_route() hands
 * back a pointer into the caller's table, good only while that vector is unchanged.
 */
#include "internal/pipeline.hpp"

#include <cctype>
#include <string>

namespace quillmere::web {

std::optional<std::string> host_part(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  if (value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    auto colon = value.find(':');
    // Without a colon the count is npos, so the whole value is the host. "::1" without brackets
    // gives an empty host and the rest "::1", refused below at its second colon.
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    // Digits are checked but not their range, and a bare colon passes: "localhost:" gives
    // "localhost".
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(host);
}

bool host_allowed(const std::optional<std::string>& header) {
  // Brackets hold IPv6 literals only; "[127.0.0.1]" names no allowed host.
  if (!header || header->starts_with('[')) return false;
  auto host = host_part(*header);
  if (!host) return false;
  // Host names compare without regard to letter case.
  for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return *host == "127.0.0.1" || *host == "localhost";
}

bool method_is_safe(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool origin_is_ours(std::string_view origin, int port) {
  std::string suffix = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

bool has_line_break_or_nul(std::string_view value) {
  // The explicit length keeps the NUL in the set; built from the literal alone, the view would end
  // before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::vector<std::pair<std::string, std::string>> protective_headers(const std::string& nonce) {
  std::string csp = "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" +
                    nonce +
                    "'; img-src 'self' data:; connect-src 'self'; form-action 'self'; "
                    "frame-ancestors 'none'; base-uri 'none'";
  return {
      {"X-Content-Type-Options", "nosniff"},         {"Referrer-Policy", "same-origin"},
      {"Cross-Origin-Opener-Policy", "same-origin"}, {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", std::move(csp)},
  };
}

const Route* find_route(const std::vector<Route>& routes, std::string_view path) {
  // Tested before the table, so a route with the pattern "admin/x" is never reached; "/admin" is
  // still looked up.
  if (path.starts_with("/admin/")) return nullptr;
  if (path.empty() || path.front() != '/') return nullptr;
  // Patterns carry no leading slash: "/" looks for the empty pattern.
  std::string_view wanted = path.substr(1);
  for (const Route& route : routes)
    if (route.pattern == wanted) return &route;
  return nullptr;
}

}  // namespace quillmere::web
