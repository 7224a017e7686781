// actual_path: looks up, folder by folder, the names that the page could
// only show with replacement characters.

#include "internal/shown_paths.hpp"

#include <nlohmann/json.hpp>

#include "internal/paths.hpp"
#include "internal/text.hpp"

namespace quillmere::explorer {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

// Different names can come out alike: "a" followed by byte 0xFF and "a" followed by 0xFE both show
// as "a" and U+FFFD. That is why actual_path has to check for more than one match.
std::string shown_name(const std::string& name) {
  if (is_valid_utf8(name)) return name;
  // The same replacement the page's JSON makes of it.
  const std::string dumped =
      nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(dumped).get<std::string>();
}

// Works from left to right, because a folder can be listed only once its own real name is known.
// Parts without U+FFFD are copied without asking the server.
base::Result<std::string> actual_path(ssh::FileSession& session, const std::string& shown) {
  if (shown.find(REPLACEMENT) == std::string::npos) return shown;
  std::string done = shown.rfind('/', 0) == 0 ? "/" : "";
  std::size_t from = done.size();
  while (from <= shown.size()) {
    std::size_t slash = shown.find('/', from);
    if (slash == std::string::npos) slash = shown.size();
    std::string part = shown.substr(from, slash - from);
    from = slash + 1;
    if (part.find(REPLACEMENT) != std::string::npos) {
      const std::string folder = done.empty() ? "." : done;
      // A file name may really contain U+FFFD, so the name as shown is tried first and kept if it
      // exists.
      if (!session.stat(join_path(done.empty() ? "." : done, part)).ok()) {
        auto entries = session.list(folder);
        if (entries.ok()) {
          const std::string* found = nullptr;
          for (const auto& e : entries.value()) {
            if (shown_name(e.name) != part) continue;
            // A second match makes the choice ambiguous, so this fails rather than picking the
            // wrong file.
            if (found) {
              std::string text = "Two names in ";
              text += folder;
              text += " show as ";
              text += part;
              text += ": rename one of them in a terminal to tell them apart";
              return base::Error{base::ErrorKind::other, std::move(text)};
            }
            found = &e.name;
          }
          // With no match, or when the listing failed, the part stays as shown and no error is
          // returned from here.
          if (found) part = *found;
        }
      }
    }
    // A trailing slash survives through a last empty part, while doubled slashes inside the path
    // shrink to one.
    if (!done.empty() && done.back() != '/') done += '/';
    done += part;
    if (slash == shown.size()) break;
  }
  return done;
}

}  // namespace quillmere::explorer
