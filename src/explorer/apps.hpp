#pragma once
// The explorer application as the server sees it: its route table, its
// pages and the server configuration built from them. Call once at start,
// from the thread that starts the server.

#include <filesystem>
#include <vector>

#include "web/server.hpp"

namespace quillmere::explorer {

// Settles PROFILES_FILE (profiles_file_path), reads SECRET_KEY, and gives the
// configuration with the route table and the compiled-in pages.
// The ten routes: "" connect, "explorer/", "disconnect/", "edit/", "create/",
// "delete/", "rename/", "upload/", "download/", "terminal/".
std::vector<web::Route> route_table();

web::ServerConfig make_server_config();

}  // namespace quillmere::explorer
