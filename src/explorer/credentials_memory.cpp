// The in-memory CredentialStore: secrets in a map for the life of the
// object. Tests use it in place of the desktop's Secret Service. Safe for
// concurrent use: one mutex guards the map.

#include <map>

#include "base/mutex.hpp"
#include "explorer/profile.hpp"

namespace quillmere::explorer {
namespace {

class MemoryCredentialStore final : public CredentialStore {
 public:
  base::Result<void> put(const std::string& account, const std::string& secret) override
      EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    secrets_[account] = secret;
    return {};
  }

  base::Result<std::optional<std::string>> get(const std::string& account) override
      EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    auto it = secrets_.find(account);
    if (it == secrets_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  base::Result<void> erase(const std::string& account) override EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    secrets_.erase(account);
    return {};
  }

 private:
  base::Mutex mutex_;
  // Guarded by mutex_
  std::map<std::string, std::string> secrets_ GUARDED_BY(mutex_);
};

}  // namespace

std::unique_ptr<CredentialStore> make_memory_store() {
  return std::make_unique<MemoryCredentialStore>();
}

}  // namespace quillmere::explorer
