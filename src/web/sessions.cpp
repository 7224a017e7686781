#include "web/sessions.hpp"

#include "base/format.hpp"
#include "base/random.hpp"

namespace quillmere::web {

std::string SessionStore::issue(Clock::time_point now) {
  std::string key = base::to_hex(base::random_bytes(32));
  base::MutexLock lock(mutex_);
  if (++issued_since_sweep_ >= 256) drop_expired(now);
  expiry_[key] = now + SESSION_LIFETIME;
  return key;
}

bool SessionStore::holds(const std::string& key, Clock::time_point now) {
  base::MutexLock lock(mutex_);
  auto it = expiry_.find(key);
  if (it == expiry_.end()) return false;
  if (it->second <= now) {
    expiry_.erase(it);
    return false;
  }
  return true;
}

void SessionStore::forget(const std::string& key) {
  base::MutexLock lock(mutex_);
  expiry_.erase(key);
}

void SessionStore::drop_expired(Clock::time_point now) {
  issued_since_sweep_ = 0;
  std::erase_if(expiry_, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace quillmere::web
