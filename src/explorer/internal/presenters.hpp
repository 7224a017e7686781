#pragma once
// Display values the pages need beside the handlers' own: ready-made links,
// human-readable sizes, short times, the profile list as rows. Pure; any thread.
// Internal to src/explorer, its tests and fuzz targets.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quillmere::explorer {

// "1.4 KiB"-style text; bytes below 1024 as "512 B".
std::string human_size(std::uint64_t bytes);

void decorate_page(const std::string& page, nlohmann::json& context);

}  // namespace quillmere::explorer
