#pragma once
// The program's own address and the rule that tells the window's own pages
// from everything else (which the system browser gets). Pure functions;
// callable from any thread.

#include <string_view>

namespace quillmere::app {

inline constexpr char SERVER_HOST[] = "127.0.0.1";
inline constexpr int SERVER_PORT = 8765;
inline constexpr char ROOT_URL[] = "http://127.0.0.1:8765/";

// True for plain HTTP to 127.0.0.1 or localhost on port 8765, any path.
// Host and scheme compare without regard to case, as URIs do; anything that
// does not parse as an absolute URI is not ours.
bool is_own_address(std::string_view uri);

// True for what a web view may show without leaving the program: our own
// addresses, the blobs our pages made ("blob:" with our origin) and the
// engine's internal "about:" pages.
bool stays_in_window(std::string_view uri);

}  // namespace quillmere::app
