#include "explorer/presenters.hpp"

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
  std::size_t index = 0;
  for (auto& e : c["entries"]) {
    const std::string path = e.value("path", "");
    e["name"] = drop_invalid_utf8(e.value("name", ""));
    e["url"] = listing_url(path);
    e["edit_url"] = "/edit/?path=" + encode_query_value(path);
    e["download_url"] = "/download/?path=" + encode_query_value(path);
    e["is_dir_text"] = e.value("is_dir", false) ? "True" : "False";
    e["size_human"] = human_size(e.value("size", std::uint64_t{0}));
    const std::string modified = e.value("modified", "");
    e["modified_full"] = modified;
    e["modified"] = modified.substr(0, 16);
    e["index"] = index++;
  }
  c["has_entries"] = !c["entries"].empty();
}

void decorate_edit(nlohmann::json& c) {
  if (c.contains("error")) return;
  c["parent_url"] = listing_url(c.value("parent_path", ""));
  c["action_url"] = "/edit/?path=" + encode_query_value(c.value("path", ""));
  c["content_json"] = nlohmann::json(c.value("content", "")).dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void decorate_connect(nlohmann::json& c) {
  nlohmann::json rows = nlohmann::json::array();
  if (c.contains("profiles") && c["profiles"].is_object()) {
    for (const auto& [name, entry] : c["profiles"].items()) {
      nlohmann::json row;
      row["name"] = name;
      if (entry.is_object()) {
        row["host"] = text_of(entry.value("host", nlohmann::json()));
        row["port"] = text_of(entry.value("port", nlohmann::json()));
        row["username"] = text_of(entry.value("username", nlohmann::json()));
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
  char buf[32];
  std::snprintf(buf, sizeof buf, value < 10 ? "%.1f %s" : "%.0f %s", value, UNITS[unit]);
  return buf;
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
