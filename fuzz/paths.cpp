// The path rules on arbitrary texts: join_path, dir_name, base_name,
// breadcrumb and the query encoding of listing links. The input is cut in
// two at its first byte 0x01 (or kept whole as the second path).
//
// Properties:
// - dir_name(p) is a prefix of p, is empty exactly when p has no "/", and
//   dir_name(p) + "/" + base_name(p) rebuilds p (up to the slashes that
//   dir_name drops);
// - join_path(a, b) is b for an absolute b, else starts with a and ends
//   with b;
// - every breadcrumb step's path is absolute, starts with the step before
//   it, ends with the step's name and holds no empty piece;
// - encode_query_value keeps only letters, digits, "-._~/" and %XX, and
//   decodes back to the value.

#include "internal/paths.hpp"

#include <cctype>
#include <cstdint>
#include <string>

#include "support.hpp"

using namespace quillmere;

namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void check_dir_name(std::string_view p) {
  std::string dir = explorer::dir_name(p);
  std::string base = explorer::base_name(p);
  FUZZ_CHECK(p.starts_with(dir), p);
  FUZZ_CHECK(dir.empty() == (p.find('/') == std::string_view::npos), p);
  FUZZ_CHECK(p.ends_with(base) && base.find('/') == std::string::npos, p);
  if (!dir.empty()) {
    // What lies between the folder and the base name is slashes only.
    std::string_view middle = p.substr(dir.size(), p.size() - dir.size() - base.size());
    FUZZ_CHECK(middle.find_first_not_of('/') == std::string_view::npos, p);
    FUZZ_CHECK(dir.find_first_not_of('/') == std::string::npos || dir.back() != '/', p);
  }
}

void check_join(std::string_view a, std::string_view b) {
  std::string joined = explorer::join_path(a, b);
  if (!b.empty() && b.front() == '/') {
    FUZZ_CHECK(joined == b, std::string(a) + " | " + std::string(b));
    return;
  }
  FUZZ_CHECK(joined.starts_with(a) && joined.ends_with(b), std::string(a) + " | " + std::string(b));
  FUZZ_CHECK(joined.size() - a.size() - b.size() <= 1, std::string(a) + " | " + std::string(b));
}

void check_breadcrumb(const std::string& path) {
  nlohmann::json crumbs = explorer::breadcrumb(path);
  FUZZ_CHECK(crumbs.is_array() && !crumbs.empty(), path);
  FUZZ_CHECK(crumbs[0]["name"] == "/" && crumbs[0]["path"] == "/", path);
  std::string previous = "/";
  std::string pieces;
  for (std::size_t i = 1; i < crumbs.size(); ++i) {
    const std::string name = crumbs[i]["name"];
    const std::string step = crumbs[i]["path"];
    FUZZ_CHECK(step.starts_with('/'), path);
    FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos, path);
    FUZZ_CHECK(step.starts_with(previous) && step.ends_with(name), path);
    FUZZ_CHECK(step.find("//") == std::string::npos, path);
    previous = step;
    pieces += name;
  }
  std::string expected_pieces;
  for (char c : path)
    if (c != '/') expected_pieces += c;
  FUZZ_CHECK(pieces == expected_pieces, path);
}

void check_encoding(std::string_view value) {
  std::string encoded = explorer::encode_query_value(value);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) ||
                       std::string_view("-._~/").find(c) != std::string_view::npos;
    if (c == '%') {
      FUZZ_CHECK(i + 2 < encoded.size(), encoded);
      FUZZ_CHECK(std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
                     std::isxdigit(static_cast<unsigned char>(encoded[i + 2])),
                 encoded);
      i += 2;
    } else {
      FUZZ_CHECK(plain && static_cast<unsigned char>(c) < 0x80, encoded);
    }
  }
  FUZZ_CHECK(percent_decode(encoded) == value, encoded);
  FUZZ_CHECK(explorer::listing_url(value) == "/explorer/?path=" + encoded, encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\x01');
  std::string_view a = cut == std::string_view::npos ? std::string_view{} : input.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? input : input.substr(cut + 1);
  check_dir_name(a);
  check_dir_name(b);
  check_join(a, b);
  check_breadcrumb(std::string(b));
  check_encoding(b);
  return 0;
}
