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

// Appends `value` in decimal.
void append_number(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

const std::string* text_field(const nlohmann::json::object_t& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->second.is_string()) return nullptr;
  return &found->second.get_ref<const std::string&>();
}

std::uint64_t number_field(const nlohmann::json::object_t& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end()) return 0;
  if (found->second.is_number_unsigned()) return found->second.get<std::uint64_t>();
  if (found->second.is_number_integer()) {
    const auto v = found->second.get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

bool flag_field(const nlohmann::json::object_t& entry, const char* key) {
  auto found = entry.find(key);
  return found != entry.end() && found->second.is_boolean() && found->second.get<bool>();
}

void decorate_listing(nlohmann::json& c) {
  if (c.contains("error")) return;
  const std::string current = c.value("current_path", "");
  c["current_url"] = listing_url(current);
  c["parent_url"] = listing_url(c.value("parent_path", "/"));
  c["home_url"] = listing_url(c.value("home_directory", ""));
  for (auto& crumb : c["breadcrumb"]) crumb["url"] = listing_url(crumb.value("path", "/"));

  // The rows go to the page once, as one text the page's script splits:
  // eight fields per entry (name, kind, size, mode text, uid, gid, seconds,
  // local time), every field ended by "/",
  // which no file name holds. Each row costs its values and a few bytes;
  // the script builds the markup of the rows on screen only. The text goes
  // out as a JSON string, so control characters in names reach the script
  // exactly (the HTML parser would turn a bare CR into LF).
  std::string rows;
  std::size_t count = 0;
  if (auto found = c.find("entries"); found != c.end() && found->is_array()) {
    rows.reserve(found->size() * 72);
    for (const auto& e : *found) {
      if (!e.is_object()) continue;
      const auto& entry = e.get_ref<const nlohmann::json::object_t&>();
      const std::string* name = text_field(entry, "name");
      const std::string* mode = text_field(entry, "permissions");
      const std::string* modified = text_field(entry, "modified");
      rows.append(name ? *name : std::string());
      rows += '/';
      rows += static_cast<char>('0' + (flag_field(entry, "is_dir") ? 1 : 0) +
                                (flag_field(entry, "is_symlink") ? 2 : 0));
      rows += '/';
      append_number(rows, number_field(entry, "size"));
      rows += '/';
      if (mode) rows.append(*mode);
      rows += '/';
      append_number(rows, number_field(entry, "uid"));
      rows += '/';
      append_number(rows, number_field(entry, "gid"));
      rows += '/';
      append_number(rows, number_field(entry, "mtime"));
      rows += '/';
      // Minutes are enough on screen; the sort uses the seconds above.
      if (modified) rows.append(*modified, 0, 16);
      rows += '/';
      ++count;
    }
    c.erase("entries");
  }
  const nlohmann::json data = {{"path", current}, {"rows", std::move(rows)}};
  c["listing_data"] = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  c["has_entries"] = count > 0;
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
