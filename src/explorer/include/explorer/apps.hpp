#pragma once
// The explorer application as the server sees it: its route table, its
// pages and the server configuration built from them. Call once at start,
// from the thread that starts the server.

#include <memory>
#include <vector>

#include "explorer/profile.hpp"
#include "web/server.hpp"

namespace quillmere::explorer {

// The ten routes: "" connect, "explorer/", "disconnect/", "edit/", "create/",
// "delete/", "rename/", "upload/", "download/", "terminal/". The connect
// route is bound to `profiles`, which the table keeps alive.
std::vector<web::Route> route_table(std::shared_ptr<ProfileStore> profiles);

// Reads SECRET_KEY and gives the configuration with the route table over
// `profiles` and the compiled-in pages.
web::ServerConfig make_server_config(std::shared_ptr<ProfileStore> profiles);

// The program's configuration: as above, over the profile store at
// PROFILES_FILE (profiles_file_path) with its passwords in the Secret
// Service.
web::ServerConfig make_server_config();

}  // namespace quillmere::explorer
