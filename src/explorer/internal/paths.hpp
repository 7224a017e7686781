#pragma once
// Path rules for remote paths (POSIX, "/" the only separator; text only,
// never normalised), the percent-encoding of listing links, the redirects
// MAX_FILE_SIZE and PRIVATE_FILE. Pure functions; any thread.
// Internal to src/explorer, its tests and fuzz targets.

#include <cstdint>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace quillmere::explorer {

// The editor's and the download's size limit; a file of exactly this size passes.
inline constexpr std::uint64_t MAX_FILE_SIZE = 2097152;

// The mode of the files the program makes on the remote host on its way to
// the real one (upload staging files, the editor's temporary file): the
// login user's alone until they take the real file's place.
inline constexpr std::uint32_t PRIVATE_FILE = 0600;

// b when b is absolute; a + b when a is empty or ends with "/"; else a/b.
std::string join_path(std::string_view a, std::string_view b);
// Up to the last "/", trailing slashes removed unless only slashes remain;
// empty when p holds no "/".
std::string dir_name(std::string_view p);
// After the last "/"; all of p when it holds none.
std::string base_name(std::string_view p);

// Percent-encoding: ASCII letters, digits and the characters of `also_kept`
// stay, every other byte becomes %XX (upper case).
std::string percent_encode(std::string_view value, std::string_view also_kept);

// A query value: letters, digits and "-._~/" stay.
std::string encode_query_value(std::string_view value);

// The breadcrumb of a folder path: the root step {"name": "/", "path": "/"},
// then one step per non-empty piece between slashes, each with the absolute
// path it opens. Pieces are not normalised ("." and ".." stay steps).
nlohmann::json breadcrumb(const std::string& path);

// "/explorer/?path=" + the encoded path.
std::string listing_url(std::string_view path);

// 302 to listing_url(path).
web::Answer redirect_to_listing(std::string_view path);
// 302 to the route `connect` ("/") and to the route `explorer` ("/explorer/").
web::Answer redirect_to_connect();
web::Answer redirect_to_explorer();

}  // namespace quillmere::explorer
