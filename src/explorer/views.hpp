#pragma once
// The explorer's handlers, one per route, each a plain function from one
// request to one answer. They run on the server's request threads,
// concurrently; shared state is only the registry and the profile store,
// which guard themselves.

#include <memory>

#include "explorer/profile.hpp"
#include "web/http.hpp"

namespace quillmere::explorer {

// Installs the profile store the connect page uses (at start, or in tests).
void install_profile_store(std::shared_ptr<ProfileStore> store);
std::shared_ptr<ProfileStore> installed_profile_store();

web::Answer connect_view(web::Request& request);
web::Answer disconnect_view(web::Request& request);
web::Answer explorer_view(web::Request& request);
web::Answer edit_view(web::Request& request);
web::Answer create_view(web::Request& request);
web::Answer delete_view(web::Request& request);
web::Answer rename_view(web::Request& request);
web::Answer upload_view(web::Request& request);
web::Answer download_view(web::Request& request);
web::Answer terminal_view(web::Request& request);

// The words that send a terminal command through sudo when any of them
// occurs anywhere in it.
inline constexpr const char* SUDO_COMMAND_WORDS[] = {
    "systemctl", "journalctl", "service", "apt",     "apt-get",
    "chmod",     "chown",      "useradd", "usermod", "passwd"};

}  // namespace quillmere::explorer
