#pragma once
// wildcard_matches: OpenSSH's host patterns, as ssh_config uses them. Pure
// function; any thread. Internal to src/ssh.

#include <string_view>

namespace quillmere::ssh::detail {

// "*" stands for any run of characters, "?" for one, everything else ("["
// and "]" of a bracketed name included) for itself; compared as given (the
// caller lower-cases where ssh does).
inline bool wildcard_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace quillmere::ssh::detail
