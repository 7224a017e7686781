#pragma once
// The values the listing and editor pages show beside a view's own: links
// ready-made, the listing's rows as one JSON text, human-readable sizes. The
// views build their page contexts with these. Pure; any thread.
// Internal to src/explorer, its tests and fuzz targets.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillmere::explorer {

// "1.4 KiB"-style text; bytes below 1024 as "512 B".
std::string human_size(std::uint64_t bytes);

// The listing page's context for the folder `path`: the path, its parent
// and the home folder with their links ("current_url", "parent_url",
// "home_url"), the breadcrumb with each step's "url", "entry_count",
// "has_entries", and "listing_data": {"path", "rows"} as one JSON text, the
// rows being the compact text of internal/views.hpp.
nlohmann::json listing_context(const std::string& path, const std::string& parent,
                               const std::string& home, std::string_view rows,
                               std::size_t entry_count);

// The editor page's context for the file `path` as shown and its text:
// "path", "parent_path", "parent_url", "action_url", "content" and
// "content_json" (the text as a JSON string, for the page's script).
nlohmann::json edit_context(const std::string& path, std::string content);

}  // namespace quillmere::explorer
