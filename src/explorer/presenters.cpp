#include "explorer/presenters.hpp"

#include <charconv>
#include <cstdio>

#include "explorer/paths.hpp"
#include "explorer/text.hpp"

namespace quillmere::explorer {
namespace {

std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void decorate_listing(nlohmann::json& c) {
  if (c.contains("error")) return;
  c["current_url"] = listing_url(c.value("current_path", ""));
  c["parent_url"] = listing_url(c.value("parent_path", "/"));
  c["home_url"] = listing_url(c.value("home_directory", ""));
  for (auto& crumb : c["breadcrumb"]) crumb["url"] = listing_url(crumb.value("path", "/"));
  // A listing may hold tens of thousands of entries: each gets only the
  // values its row shows (a folder opens as a listing, anything else in the
  // editor and offers a download), each key looked up once.
  static const std::string NO_TEXT;
  std::size_t index = 0;
  for (auto& e : c["entries"]) {
    if (!e.is_object()) continue;
    auto& entry = e.get_ref<nlohmann::json::object_t&>();
    const auto field = [&](const char* key) -> nlohmann::json* {
      auto found = entry.find(key);
      return found == entry.end() ? nullptr : &found->second;
    };
    const nlohmann::json* path_value = field("path");
    const std::string& path =
        path_value && path_value->is_string() ? path_value->get_ref<const std::string&>() : NO_TEXT;
    const nlohmann::json* dir_value = field("is_dir");
    const bool is_dir = dir_value && dir_value->is_boolean() && dir_value->get<bool>();
    nlohmann::json* name = field("name");
    if (name && name->is_string()) {
      const auto& text = name->get_ref<const std::string&>();
      if (!is_valid_utf8(text)) *name = drop_invalid_utf8(text);
    } else {
      entry.insert_or_assign("name", "");
    }
    const std::string query = encode_query_value(path);
    const auto link = [&](std::string_view route) {
      std::string url;
      url.reserve(route.size() + query.size());
      url.append(route).append(query);
      return url;
    };
    if (is_dir) {
      entry.insert_or_assign("url", link("/explorer/?path="));
    } else {
      entry.insert_or_assign("edit_url", link("/edit/?path="));
      entry.insert_or_assign("download_url", link("/download/?path="));
    }
    entry.insert_or_assign("is_dir_text", is_dir ? "True" : "False");
    const nlohmann::json* size = field("size");
    entry.insert_or_assign("size_human",
                           human_size(size && size->is_number() ? size->get<std::uint64_t>() : 0));
    nlohmann::json* modified = field("modified");
    if (modified && modified->is_string()) {
      auto& text = modified->get_ref<std::string&>();
      if (text.size() > 16) text.resize(16);
    } else {
      entry.insert_or_assign("modified", "");
    }
    entry.insert_or_assign("index", index++);
  }
  c["has_entries"] = !c["entries"].empty();
}

void decorate_edit(nlohmann::json& c) {
  if (c.contains("error")) return;
  c["parent_url"] = listing_url(c.value("parent_path", ""));
  c["action_url"] = "/edit/?path=" + encode_query_value(c.value("path", ""));
  c["content_json"] = nlohmann::json(c.value("content", ""))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "profiles" comes as rows in the file's order: {"name", "host", "port",
// "username"}, the last three as the file holds them.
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
      rows.push_back(std::move(row));
    }
  }
  c["has_profiles"] = !rows.empty();
  c["profiles"] = std::move(rows);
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
