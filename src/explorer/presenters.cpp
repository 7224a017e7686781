// The pages' display values, made where a view builds its page.

#include "internal/presenters.hpp"

#include <charconv>
#include <cstdio>

#include "internal/paths.hpp"
#include "internal/text.hpp"

namespace quillmere::explorer {

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(UNITS)) {
    value /= 1024.0;
    ++unit;
  }
  // Rounded as printf's "%.1f" / "%.0f" would, without its format parsing.
  char buf[40];
  auto end = std::to_chars(buf, buf + 32, value, std::chars_format::fixed, value < 10 ? 1 : 0).ptr;
  *end++ = ' ';
  std::string text(buf, end);
  text += UNITS[unit];
  return text;
}

nlohmann::json listing_context(const std::string& path, const std::string& parent,
                               const std::string& home, std::string_view rows,
                               std::size_t entry_count) {
  nlohmann::json c;
  c["current_path"] = path;
  c["current_url"] = listing_url(path);
  c["parent_path"] = parent;
  c["parent_url"] = listing_url(parent);
  c["home_directory"] = home;
  c["home_url"] = listing_url(home);
  nlohmann::json crumbs = breadcrumb(path);
  for (auto& crumb : crumbs) crumb["url"] = listing_url(crumb.value("path", "/"));
  c["breadcrumb"] = std::move(crumbs);

  // The rows reach the page once, with the exact folder path, as one JSON
  // text in an element's content: JSON writes control characters as
  // escapes, so names with CR or LF reach the script unchanged (the HTML
  // parser would turn a bare CR into LF). The script makes the markup of
  // the rows on screen only.
  std::string data = "{\"path\":";
  append_json_string(data, path);
  data += ",\"rows\":";
  append_json_string(data, rows);
  data += '}';
  c["listing_data"] = std::move(data);
  c["entry_count"] = entry_count;
  c["has_entries"] = entry_count > 0;
  return c;
}

nlohmann::json edit_context(const std::string& path, std::string content) {
  nlohmann::json c;
  c["path"] = path;
  c["parent_path"] = dir_name(path);
  c["parent_url"] = listing_url(dir_name(path));
  c["action_url"] = "/edit/?path=" + encode_query_value(path);
  std::string content_json;
  append_json_string(content_json, content);
  c["content_json"] = std::move(content_json);
  c["content"] = std::move(content);
  return c;
}

}  // namespace quillmere::explorer
