/*
 * Joins and splits slash-separated paths and turns them into the explorer's URLs and redirects.
 * Everything works on the text alone: no file system is asked, and "." and ".." pass through
 * unresolved. A path that goes into a URL runs through percent_encode by way of
 * encode_query_value, while breadcrumb grows its paths piece by piece with join_path.
 */
#include "internal/paths.hpp"

namespace quillmere::explorer {

std::string join_path(std::string_view a, std::string_view b) {
  // An absolute b replaces a altogether: "/x" and "/y" give "/y".
  if (!b.empty() && b.front() == '/') return std::string(b);
  if (a.empty() || a.back() == '/') return std::string(a) + std::string(b);
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

std::string dir_name(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view head = p.substr(0, slash + 1);
  // A head of slashes alone is the root and must not be stripped to nothing: "/a" gives "/",
  // "/a/b" gives "/a", and a bare "a" has already returned "".
  if (head.find_first_not_of('/') == std::string_view::npos) return std::string(head);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

std::string base_name(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string(p);
  return std::string(p.substr(slash + 1));
}

std::string percent_encode(std::string_view value, std::string_view also_kept) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Unsigned, because a negative char shifted right would index before HEX; byte 0xC3 becomes
    // "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      also_kept.find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Slashes stay readable, while "&", "=", "+" and "%" are escaped, so a value cannot run into the
// next parameter.
std::string encode_query_value(std::string_view value) { return percent_encode(value, "-._~/"); }

std::string listing_url(std::string_view path) {
  return "/explorer/?path=" + encode_query_value(path);
}

nlohmann::json breadcrumb(const std::string& path) {
  nlohmann::json crumbs = nlohmann::json::array();
  crumbs.push_back({{"name", "/"}, {"path", "/"}});
  std::string running = "/";
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return crumbs;
  const auto last = path.find_last_not_of('/');
  const std::string inner = path.substr(first, last - first + 1);
  std::size_t start = 0;
  // Empty pieces are skipped, so "/a//b/" yields "/", "/a" and "/a/b". After the last piece start
  // is inner.size() + 1, which ends the loop.
  while (start <= inner.size()) {
    auto slash = inner.find('/', start);
    if (slash == std::string::npos) slash = inner.size();
    const std::string piece = inner.substr(start, slash - start);
    if (!piece.empty()) {
      running = join_path(running, piece);
      crumbs.push_back({{"name", piece}, {"path", running}});
    }
    start = slash + 1;
  }
  return crumbs;
}

web::Answer redirect_to_listing(std::string_view path) {
  return web::Answer::redirect(listing_url(path));
}

web::Answer redirect_to_connect() { return web::Answer::redirect("/"); }

web::Answer redirect_to_explorer() { return web::Answer::redirect("/explorer/"); }

}  // namespace quillmere::explorer
