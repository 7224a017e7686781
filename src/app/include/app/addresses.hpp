#pragma once
// The program's own address and the rule that tells the window's own pages
// from everything else (which the system browser gets). Pure functions;
// callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::app {

inline constexpr char SERVER_HOST[] = "127.0.0.1";
inline constexpr int SERVER_PORT = 8765;
inline constexpr char ROOT_URL[] = "http://127.0.0.1:8765/";
// The path of the server's downloads ("?path=" names the remote file).
inline constexpr char DOWNLOAD_PATH[] = "/download/";

// True for plain HTTP to 127.0.0.1 or localhost on port 8765, any path.
// Host and scheme compare without regard to case, as URIs do; anything that
// does not parse as an absolute URI is not ours.
bool is_own_address(std::string_view uri);

// True for what a web view may show without leaving the program: our own
// addresses, the blobs our pages made ("blob:" with our origin) and the
// engine's internal "about:" pages.
bool stays_in_window(std::string_view uri);

// The absolute address `reference` names (absolute, or relative to
// ROOT_URL) when it is one of our server's downloads (path DOWNLOAD_PATH,
// any query); nullopt for anything else.
std::optional<std::string> own_download_address(std::string_view reference);

}  // namespace quillmere::app
