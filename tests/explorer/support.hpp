#pragma once
// Small helpers the handler tests share: whole-file writes on the (local)
// remote host, a listing's rows read back, an answer's redirect target
// (the environment and file reads come from support/system.hpp). Any test
// thread.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/paths.hpp"
#include "internal/views.hpp"
#include "web/http.hpp"

namespace quillmere::explorer::testing {

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A listing context's rows (in "listing_data") read back as one record per
// entry, under the keys of the listing's entries ("path" joined to the
// listed folder).
inline nlohmann::json listed_entries(const nlohmann::json& context) {
  nlohmann::json out = nlohmann::json::array();
  const auto data = nlohmann::json::parse(context.value("listing_data", "{}"));
  const std::string rows = data.value("rows", "");
  const std::string folder = data.value("path", "");
  std::vector<std::string> f;
  std::size_t start = 0;
  for (std::size_t slash; (slash = rows.find('/', start)) != std::string::npos; start = slash + 1)
    f.push_back(rows.substr(start, slash - start));
  for (std::size_t i = 0; i + LISTING_ROW_FIELDS <= f.size(); i += LISTING_ROW_FIELDS) {
    const int kind = std::stoi(f[i + 1]);
    out.push_back({{"name", f[i]},
                   {"path", join_path(folder, f[i])},
                   {"is_dir", (kind & 1) != 0},
                   {"is_symlink", (kind & 2) != 0},
                   {"size", std::stoull(f[i + 2])},
                   {"permissions", f[i + 3]},
                   {"uid", std::stoul(f[i + 4])},
                   {"gid", std::stoul(f[i + 5])},
                   {"mtime", std::stoll(f[i + 6])},
                   {"modified", f[i + 7]},
                   {"owner", f[i + 8]},
                   {"group", f[i + 9]}});
  }
  return out;
}

// The Location of a redirect; empty for any other answer.
inline std::string location(const web::Answer& a) {
  for (const auto& [k, v] : a.headers) {
    if (k == "Location") return v;
  }
  return "";
}

}  // namespace quillmere::explorer::testing
