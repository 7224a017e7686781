#pragma once
// RecentLinks: the names that were symbolic links in the folders a
// connection listed last, so that listing such a folder again can stat its
// links with its first request instead of after its last names. Only ever a
// guess: the listing itself tells which names are links now. Bounded to
// MAX_RECENT_FOLDERS folders and MAX_RECENT_LINKS names in all, the folder
// used longest ago given up first. Any thread may call it.
// Internal to src/explorer and its tests.

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "base/mutex.hpp"

namespace quillmere::explorer {

inline constexpr std::size_t MAX_RECENT_FOLDERS = 32;
inline constexpr std::size_t MAX_RECENT_LINKS = 16 * 1024;

class RecentLinks {
 public:
  // The link names `folder` had when it was listed last; none when it was
  // not, or has been given up since.
  std::vector<std::string> of(const std::string& folder);
  // `names` are the links `folder` has now. A folder with more than
  // MAX_RECENT_LINKS of them keeps that many.
  void remember(const std::string& folder, std::vector<std::string> names);

 private:
  struct Folder {
    std::string path;
    std::vector<std::string> names;
  };
  base::Mutex mutex_;
  std::list<Folder> folders_ GUARDED_BY(mutex_);  // the most recent first
  std::size_t names_ GUARDED_BY(mutex_) = 0;      // in all of folders_
};

}  // namespace quillmere::explorer
