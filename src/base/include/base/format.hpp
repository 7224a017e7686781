#pragma once
// Small texts every area writes: an errno's description and a duration in
// seconds for messages, bytes as hex for tokens and names. Pure functions, safe from any thread (no
// static buffer is involved, unlike strerror's).

#include <chrono>
#include <string>
#include <string_view>

namespace quillmere::base {

// The C library's description of an errno value, e.g. "Connection refused".
std::string errno_text(int err);

// A duration in seconds as the messages show it: "60", "0.5", "1.25".
std::string seconds_text(std::chrono::milliseconds d);

// Each byte as two lower-case hex digits.
std::string to_hex(std::string_view bytes);

}  // namespace quillmere::base
