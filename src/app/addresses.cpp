// The own-address rule, on GLib's URI parser (RFC 3986), so user-info,
// odd ports and percent-encoding are read the way the web engine reads them.

#include "app/addresses.hpp"

#include <glib.h>

#include <memory>
#include <optional>
#include <string>

#include "base/glib_handles.hpp"

namespace quillmere::app {

namespace {

bool equals_ignoring_case(const char* a, const char* b) {
  return a != nullptr && b != nullptr && g_ascii_strcasecmp(a, b) == 0;
}

}  // namespace

bool is_own_address(std::string_view uri) {
  const std::string text(uri);
  base::GUriRef parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return false;
  if (!equals_ignoring_case(g_uri_get_scheme(parsed.get()), "http")) return false;
  const char* host = g_uri_get_host(parsed.get());
  if (!equals_ignoring_case(host, SERVER_HOST) && !equals_ignoring_case(host, "localhost")) {
    return false;
  }
  return g_uri_get_port(parsed.get()) == SERVER_PORT;
}

bool stays_in_window(std::string_view uri) {
  if (is_own_address(uri)) return true;
  const std::string text(uri);
  base::GText scheme(g_uri_parse_scheme(text.c_str()));
  if (equals_ignoring_case(scheme.get(), "about")) return true;
  // A blob URI names its origin after the scheme ("blob:http://host:port/id");
  // only the engine that made it can read it, so ours stay here.
  constexpr std::string_view BLOB = "blob:";
  return equals_ignoring_case(scheme.get(), "blob") && is_own_address(uri.substr(BLOB.size()));
}

std::optional<std::string> own_download_address(std::string_view reference) {
  const std::string text(reference);
  GError* raw = nullptr;
  base::GText absolute(g_uri_resolve_relative(ROOT_URL, text.c_str(), G_URI_FLAGS_ENCODED, &raw));
  base::GErrorPtr error(raw);
  if (!absolute || !is_own_address(absolute.get())) return std::nullopt;
  base::GUriRef parsed(g_uri_parse(absolute.get(), G_URI_FLAGS_ENCODED, nullptr));
  if (!parsed || std::string_view(g_uri_get_path(parsed.get())) != DOWNLOAD_PATH) {
    return std::nullopt;
  }
  return std::string(absolute.get());
}

}  // namespace quillmere::app
