/*
 * Remembers lists of names by folder, with the most recently used folder first. Both reading and
 * storing a list move its folder to the front, and storing drops folders from the back. names_
 * must equal the summed sizes of the lists in folders_, so each insert or removal adjusts it.
 */
#include "internal/recent_links.hpp"

#include <algorithm>

namespace quillmere::explorer {

std::vector<std::string> RecentLinks::of(const std::string& folder) {
  base::MutexLock lock(mutex_);
  auto it = std::find_if(folders_.begin(), folders_.end(),
                         [&](const Folder& f) { return f.path == folder; });
  if (it == folders_.end()) return {};
  folders_.splice(folders_.begin(), folders_, it);
  return folders_.front().names;
}

void RecentLinks::remember(const std::string& folder, std::vector<std::string> names) {
  if (names.size() > MAX_RECENT_LINKS) names.resize(MAX_RECENT_LINKS);
  base::MutexLock lock(mutex_);
  auto it = std::find_if(folders_.begin(), folders_.end(),
                         [&](const Folder& f) { return f.path == folder; });
  if (it != folders_.end()) {
    names_ -= it->names.size();
    folders_.erase(it);
  }
  // Storing an empty list therefore just forgets the folder.
  if (names.empty()) return;
  names_ += names.size();
  folders_.push_front(Folder{folder, std::move(names)});
  while (folders_.size() > MAX_RECENT_FOLDERS || names_ > MAX_RECENT_LINKS) {
    names_ -= folders_.back().names.size();
    folders_.pop_back();
  }
}

}  // namespace quillmere::explorer
