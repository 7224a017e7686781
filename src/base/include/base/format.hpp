#pragma once
// Small texts every area writes into its messages: an errno's description
// and a duration in seconds. Pure functions, safe from any thread (no
// static buffer is involved, unlike strerror's).

#include <chrono>
#include <string>

namespace quillmere::base {

// The C library's description of an errno value, e.g. "Connection refused".
std::string errno_text(int err);

// A duration in seconds as the messages show it: "60", "0.5", "1.25".
std::string seconds_text(std::chrono::milliseconds d);

}  // namespace quillmere::base
