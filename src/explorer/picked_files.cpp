// The process-wide table of files picked in the window's file chooser.

#include "internal/picked_files.hpp"

#include <deque>
#include <map>
#include <utility>

#include "base/format.hpp"
#include "base/mutex.hpp"
#include "base/random.hpp"
#include "base/thread_annotations.hpp"

namespace quillmere::explorer {
namespace {

// Keeps picked files under random tickets, up to a fixed number, dropping the oldest first. files_
// and order_ hold the same tickets and must change together under mutex_. Callers share ownership
// of what find returns, so a file they hold outlives its removal from the table.
class PickedFiles {
 public:
  std::string offer(const std::string& path) EXCLUDES(mutex_) {
    std::string ticket = base::to_hex(base::random_bytes(16));
    auto file = std::make_shared<PickedFile>();
    file->path = path;
    base::MutexLock lock(mutex_);
    // Room is made before the insert, so the table never exceeds MAX_PICKED_FILES. Looking a
    // ticket up does not renew it: age counts from the offer.
    while (order_.size() >= MAX_PICKED_FILES) {
      files_.erase(order_.front());
      order_.pop_front();
    }
    files_.emplace(ticket, std::move(file));
    order_.push_back(ticket);
    return ticket;
  }
  std::shared_ptr<PickedFile> find(const std::string& ticket) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    const auto it = files_.find(ticket);
    return it == files_.end() ? nullptr : it->second;
  }
  void forget(const std::string& ticket) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    // An unknown or already dropped ticket is no error, and order_ then has nothing to remove.
    if (files_.erase(ticket) == 0) return;
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (*it == ticket) {
        order_.erase(it);
        break;
      }
    }
  }

 private:
  base::Mutex mutex_;
  std::map<std::string, std::shared_ptr<PickedFile>> files_ GUARDED_BY(mutex_);
  std::deque<std::string> order_ GUARDED_BY(mutex_);  // oldest first
};

PickedFiles& picked_files() {
  // Built on the first call; C++ makes that initialisation happen once even when threads race to
  // it.
  static PickedFiles all;
  return all;
}

}  // namespace

std::string offer_picked_file(const std::string& path) { return picked_files().offer(path); }

std::shared_ptr<PickedFile> picked_file(const std::string& ticket) {
  return picked_files().find(ticket);
}

void forget_picked_file(const std::string& ticket) { picked_files().forget(ticket); }

}  // namespace quillmere::explorer
