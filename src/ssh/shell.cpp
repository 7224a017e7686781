// shell_quote: always single-quoted, so the remote shell expands nothing.
// portable_command: the script as printf's format, every byte that some
// login shell might read written as an octal escape.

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

namespace {

// Bytes that every login shell keeps as they are between single quotes, and
// that sh keeps inside double quotes and printf in its format.
bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '_' || c == '.' || c == '/' || c == ',' || c == ':' || c == '=' || c == '+' ||
         c == '-' || c == '@';
}

}  // namespace

std::string portable_command(std::string_view script) {
  std::string format;
  format.reserve(script.size() * 2 + 8);
  for (const char ch : script) {
    const auto c = static_cast<unsigned char>(ch);
    if (plain(c)) {
      format.push_back(ch);
      continue;
    }
    format.push_back('\\');
    format.push_back(static_cast<char>('0' + ((c >> 6) & 7)));
    format.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
    format.push_back(static_cast<char>('0' + (c & 7)));
  }
  // $( ) drops trailing newlines, which matter at the end of a
  // here-document: the "x" after the script keeps them and is cut off again.
  return "exec /bin/sh -c 's=\"$(printf \"" + format + "\\012x\")\"; eval \"${s%x}\"'";
}

}  // namespace quillmere::ssh
