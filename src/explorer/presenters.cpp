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
  // A listing may hold tens of thousands of entries: each gets only the
  // values its row shows (a folder opens as a listing, anything else in the
  // editor and offers a download).
  std::size_t index = 0;
  for (auto& e : c["entries"]) {
    if (!e.is_object()) continue;
    const std::string path = e.value("path", "");
    const bool is_dir = e.value("is_dir", false);
    auto name = e.find("name");
    if (name != e.end() && name->is_string()) *name = drop_invalid_utf8(name->get_ref<const std::string&>());
    else e["name"] = "";
    if (is_dir) {
      e["url"] = listing_url(path);
    } else {
      const std::string query = encode_query_value(path);
      e["edit_url"] = "/edit/?path=" + query;
      e["download_url"] = "/download/?path=" + query;
    }
    e["is_dir_text"] = is_dir ? "True" : "False";
    e["size_human"] = human_size(e.value("size", std::uint64_t{0}));
    auto modified = e.find("modified");
    if (modified != e.end() && modified->is_string()) {
      auto& text = modified->get_ref<std::string&>();
      if (text.size() > 16) text.resize(16);
    } else {
      e["modified"] = "";
    }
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
