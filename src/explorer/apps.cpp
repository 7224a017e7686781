// The explorer application's configuration: route table, pages, profile
// store and signing key, settled once at start.

#include "explorer/apps.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/paths.hpp"
#include "internal/views.hpp"

namespace quillmere::explorer {

std::map<std::string, std::string> embedded_pages();  // generated at build time

std::vector<web::Route> route_table(std::shared_ptr<ProfileStore> profiles) {
  return {
      {"", "connect",
       [profiles = std::move(profiles)](web::Request& request) {
         return connect_view(request, *profiles);
       }},
      {"explorer/", "explorer", explorer_view},
      {"disconnect/", "disconnect", disconnect_view},
      {"edit/", "edit", edit_view},
      {"create/", "create", create_view},
      {"delete/", "delete", delete_view},
      {"rename/", "rename", rename_view},
      {"upload/", "upload", upload_view},
      {"download/", "download", download_view},
      {"terminal/", "terminal", terminal_view},
  };
}

web::ServerConfig make_server_config(std::shared_ptr<ProfileStore> profiles) {
  web::ServerConfig config;
  config.routes = route_table(std::move(profiles));
  config.pages = embedded_pages();
  // The editor posts a whole file as "content" (a form sends each line
  // break as CR LF, so up to twice the file); every other field is small.
  config.field_bounds["content"] = 2 * MAX_FILE_SIZE + 64 * 1024;
  const char* key = std::getenv("SECRET_KEY");
  if (key != nullptr && *key != '\0') config.secret_key = key;
  return config;
}

namespace {

// The store and the password store it refers to, which lives as long.
struct OwnedProfiles {
  OwnedProfiles()
      : credentials(make_secret_service_store()), store(profiles_file_path(), *credentials) {}
  std::unique_ptr<CredentialStore> credentials;
  ProfileStore store;
};

}  // namespace

web::ServerConfig make_server_config() {
  auto owned = std::make_shared<OwnedProfiles>();
  return make_server_config(std::shared_ptr<ProfileStore>(owned, &owned->store));
}

}  // namespace quillmere::explorer
