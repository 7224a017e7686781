#pragma once
// Small helpers the handler tests share: the environment the harness sets,
// whole-file reads and writes on the (local) remote host, an answer's
// redirect target. Any test thread.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "web/http.hpp"

namespace quillmere::explorer::testing {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The Location of a redirect; empty for any other answer.
inline std::string location(const web::Answer& a) {
  for (const auto& [k, v] : a.headers) {
    if (k == "Location") return v;
  }
  return "";
}

}  // namespace quillmere::explorer::testing
