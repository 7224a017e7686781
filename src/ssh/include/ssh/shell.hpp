#pragma once
// shell_quote: one literal word for a POSIX shell. Pure function; any thread.

#include <string>
#include <string_view>

namespace quillmere::ssh {

// The word between single quotes, each ' inside written as '\''.
std::string shell_quote(std::string_view word);

}  // namespace quillmere::ssh
