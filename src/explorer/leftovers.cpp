// The process-wide list of staging files left behind by lost connections.

#include "internal/leftovers.hpp"

#include <utility>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace quillmere::explorer {
namespace {

struct Leftover {
  std::string account;
  std::string path;
};

class Leftovers {
 public:
  void remember(const std::string& account, std::string path) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    if (entries_.size() < MAX_LEFTOVERS) entries_.push_back({account, std::move(path)});
  }
  std::vector<std::string> take(const std::string& account) EXCLUDES(mutex_) {
    std::vector<std::string> out;
    base::MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->account == account) {
        out.push_back(std::move(it->path));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  base::Mutex mutex_;
  std::vector<Leftover> entries_ GUARDED_BY(mutex_);
};

Leftovers& leftovers() {
  static Leftovers all;
  return all;
}

}  // namespace

std::string leftover_account(const std::string& user, const std::string& host, int port) {
  // No user name holds "@", and the port ends the key: the parts cannot run
  // into each other.
  return user + "@" + host + ":" + std::to_string(port);
}

void remember_leftover(const std::string& account, std::string path) {
  leftovers().remember(account, std::move(path));
}

std::vector<std::string> take_leftovers(const std::string& account) {
  return leftovers().take(account);
}

}  // namespace quillmere::explorer
