#pragma once
// The explorer application as the server sees it: its route table, its
// pages and the server configuration built from them. Call once at start,
// from the thread that starts the server.

#include <filesystem>

#include "web/server.hpp"

namespace quillmere::explorer {

// Settles PROFILES_FILE under `base_dir`, reads SECRET_KEY, and gives the
// configuration with the route table and the compiled-in pages.
web::ServerConfig make_server_config(const std::filesystem::path& base_dir);

}  // namespace quillmere::explorer
