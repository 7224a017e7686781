#include "internal/presenters.hpp"

#include <charconv>
#include <cstdio>

#include "internal/paths.hpp"
#include "internal/text.hpp"

namespace quillmere::explorer {
namespace {

std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void decorate_listing(nlohmann::json& c) {
  if (c.contains("error")) return;
  const std::string current = c.value("current_path", "");
  c["current_url"] = listing_url(current);
  c["parent_url"] = listing_url(c.value("parent_path", "/"));
  c["home_url"] = listing_url(c.value("home_directory", ""));
  for (auto& crumb : c["breadcrumb"]) crumb["url"] = listing_url(crumb.value("path", "/"));

  // The rows reach the page once, with the exact folder path, as one JSON
  // text in an element's content: JSON writes control characters as
  // escapes, so names with CR or LF reach the script unchanged (the HTML
  // parser would turn a bare CR into LF). The script makes the markup of
  // the rows on screen only.
  std::string rows;
  if (auto found = c.find("rows"); found != c.end() && found->is_string()) {
    rows = std::move(found->get_ref<std::string&>());
    c.erase(found);
  }
  std::string data = "{\"path\":";
  append_json_string(data, current);
  data += ",\"rows\":";
  append_json_string(data, rows);
  data += '}';
  c["listing_data"] = std::move(data);
  c["has_entries"] = c.value("entry_count", 0) > 0;
}

void decorate_edit(nlohmann::json& c) {
  if (c.contains("error")) return;
  c["parent_url"] = listing_url(c.value("parent_path", ""));
  c["action_url"] = "/edit/?path=" + encode_query_value(c.value("path", ""));
  std::string content_json;
  append_json_string(content_json, c.value("content", ""));
  c["content_json"] = std::move(content_json);
}

// "profiles" comes as rows in the file's order: {"name", "host", "port",
// "username", "use_keys"}, the middle three as the file holds them;
// "aliases" as rows {"name"}.
void decorate_connect(nlohmann::json& c) {
  nlohmann::json rows = nlohmann::json::array();
  if (c.contains("profiles") && c["profiles"].is_array()) {
    for (const auto& profile : c["profiles"]) {
      if (!profile.is_object()) continue;
      nlohmann::json row;
      row["name"] = text_of(profile.value("name", nlohmann::json()));
      for (const char* member : {"host", "port", "username"}) {
        row[member] = text_of(profile.value(member, nlohmann::json()));
      }
      row["use_keys"] = profile.value("use_keys", false) == true;
      rows.push_back(std::move(row));
    }
  }
  c["has_profiles"] = !rows.empty();
  c["profiles"] = std::move(rows);
  if (const auto aliases = c.find("aliases"); aliases != c.end() && aliases->is_array()) {
    c["has_aliases"] = !aliases->empty();
  }
}

}  // namespace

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

void decorate_page(const std::string& page, nlohmann::json& context) {
  if (page == "explorer/explorer.html") {
    decorate_listing(context);
  } else if (page == "explorer/edit.html") {
    decorate_edit(context);
  } else if (page == "explorer/connect.html") {
    decorate_connect(context);
  }
}

}  // namespace quillmere::explorer
