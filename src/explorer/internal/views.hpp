#pragma once
// The explorer's handlers, one per route, each a plain function from one
// request to one answer (connect_view also from the profile store the route
// table binds it to). They run on the server's request threads,
// concurrently; shared state is only the registry and the profile store,
// which guard themselves.
// Internal to src/explorer, its tests and fuzz targets.

#include <cstddef>
#include <memory>

#include "explorer/profile.hpp"
#include "web/http.hpp"

namespace quillmere::explorer {

web::Answer connect_view(web::Request& request, ProfileStore& profiles);
web::Answer disconnect_view(web::Request& request);
web::Answer explorer_view(web::Request& request);
web::Answer edit_view(web::Request& request);
web::Answer create_view(web::Request& request);
web::Answer delete_view(web::Request& request);
web::Answer rename_view(web::Request& request);
web::Answer upload_view(web::Request& request);
web::Answer download_view(web::Request& request);
web::Answer terminal_view(web::Request& request);

// A successful listing's context carries its entries as the one text
// "rows" ("entry_count" of them, in the server's order): for each entry
// LISTING_ROW_FIELDS fields, each ended by "/", which no file name holds:
//   name / kind (1 folder, 2 symbolic link, 3 link to a folder, 0 other) /
//   size / mode text / uid / gid / mtime seconds / local date and time /
//   owner name / group name /
// The kind's folder bit looks through a link (false when the link's target
// cannot be looked up); every other field describes the entry itself. The
// names are those of the server's long listing line, empty when it gave
// none. The page's script builds its rows from this text.
inline constexpr std::size_t LISTING_ROW_FIELDS = 10;

// The words that send a terminal command through sudo when any of them
// occurs anywhere in it.
inline constexpr const char* SUDO_COMMAND_WORDS[] = {
    "systemctl", "journalctl", "service", "apt",     "apt-get",
    "chmod",     "chown",      "useradd", "usermod", "passwd"};

}  // namespace quillmere::explorer
