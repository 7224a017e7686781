#pragma once
// The request checks that need nothing but the request head, and the
// protective headers every answer carries. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http.hpp"

namespace quillmere::web {

// The host part of a Host header value: the port is cut off and brackets of
// an IPv6 literal are removed. nullopt when the value is malformed.
std::optional<std::string> host_part(std::string_view host_header);
// True when the Host header names "127.0.0.1" or "localhost" exactly.
bool host_allowed(const std::optional<std::string>& host_header);

// GET, HEAD, OPTIONS and TRACE need no anti-forgery token.
bool method_is_safe(std::string_view method);

// An Origin value is ours when it is http://127.0.0.1:<port> or
// http://localhost:<port>.
bool origin_is_ours(std::string_view origin, int port);

// True when the text holds CR, LF or NUL.
bool has_line_break_or_nul(std::string_view value);

// The protective headers of one answer, its CSP carrying `nonce`.
std::vector<std::pair<std::string, std::string>> protective_headers(const std::string& nonce);

// Where a path goes: a handler of the table, or nowhere (404). Paths under
// "/admin/" (and "/admin/" itself) never reach the table.
const Route* find_route(const std::vector<Route>& routes, std::string_view path);

}  // namespace quillmere::web
