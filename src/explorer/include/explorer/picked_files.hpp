#pragma once
// Local files the user picked in the program window's own file chooser,
// offered to the upload handler under tickets. The window registers each
// chosen path and gives its page only the ticket, so a page can have the
// server read a file the user chose there and no other: no path a page
// sends is ever opened. Process-wide; any thread may call these.

#include <cstddef>
#include <string>

namespace quillmere::explorer {

// At most this many picks are kept; past it the oldest is forgotten (its
// file goes through the page again).
inline constexpr std::size_t MAX_PICKED_FILES = 4096;

// Remembers `path` (absolute, as the file chooser answered it) and gives its
// ticket: 32 hex digits from the secure random source.
std::string offer_picked_file(const std::string& path);

}  // namespace quillmere::explorer
