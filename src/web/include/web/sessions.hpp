#pragma once
// The session store: server-side, in memory, keys only (no values are kept).
// A key is 32 CSPRNG bytes in hex; it lives two weeks from its issue.
// Safe for concurrent use from every connection thread.

#include <chrono>
#include <string>
#include <unordered_map>

#include "base/mutex.hpp"

namespace quillmere::web {

inline constexpr std::chrono::seconds SESSION_LIFETIME{14 * 24 * 3600};

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;

  // Records and returns a new key.
  std::string issue(Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
  // True when the store holds `key` and it has not expired.
  bool holds(const std::string& key, Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
  void forget(const std::string& key) EXCLUDES(mutex_);

 private:
  void drop_expired(Clock::time_point now) REQUIRES(mutex_);

  base::Mutex mutex_;
  // Guarded by mutex_
  std::unordered_map<std::string, Clock::time_point> expiry_ GUARDED_BY(mutex_);
  std::size_t issued_since_sweep_ GUARDED_BY(mutex_) = 0;
};

}  // namespace quillmere::web
