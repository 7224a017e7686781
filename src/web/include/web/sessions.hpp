#pragma once
// The session store: server-side, in memory, keys only (no values are kept).
// A key is 32 CSPRNG bytes in hex; it lives two weeks from its issue.
// Safe for concurrent use from every connection thread.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillmere::web {

inline constexpr std::chrono::seconds SESSION_LIFETIME{14 * 24 * 3600};

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;

  // Records and returns a new key.
  std::string issue(Clock::time_point now = Clock::now());
  // True when the store holds `key` and it has not expired.
  bool holds(const std::string& key, Clock::time_point now = Clock::now());
  void forget(const std::string& key);

 private:
  void drop_expired(Clock::time_point now);

  std::mutex mutex_;
  // Guarded by mutex_
  std::unordered_map<std::string, Clock::time_point> expiry_;
  std::size_t issued_since_sweep_ = 0;
};

}  // namespace quillmere::web
