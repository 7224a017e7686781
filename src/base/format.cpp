// Thread-safe forms of strerror and of the seconds shown in messages, and
// hex.

#include "base/format.hpp"

#include <cstdio>
#include <cstring>

namespace quillmere::base {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns either buf or a static, immutable text.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

std::string seconds_text(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", std::chrono::duration<double>(d).count());
  return buf;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 15]);
  }
  return out;
}

}  // namespace quillmere::base
