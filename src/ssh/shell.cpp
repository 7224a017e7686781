// shell_quote: always single-quoted, so the remote shell expands nothing.

#include "ssh/shell.hpp"

namespace quillmere::ssh {

std::string shell_quote(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  out.push_back('\'');
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace quillmere::ssh
