#pragma once
// The registry of live connections: ACTIVE_CONNECTIONS maps a browser's
// session key to its ActiveConnection. One lock guards the map; it is held
// only around the map itself, never while a connection is opened, used or
// closed. Any request thread may call these.
// Internal to src/explorer, its tests and fuzz targets.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "internal/recent_links.hpp"
#include "ssh/connection.hpp"
#include "web/http.hpp"

namespace quillmere::explorer {

// A logged-in connection and the password that logged it in (kept in memory
// only, for sudo; empty after a login with keys and none typed). Shared by the registry and the
// requests that use it; the password is wiped when the last holder lets go.
struct ActiveConnection {
  std::shared_ptr<ssh::Connection> connection;
  std::string password;
  // Shown in the terminal's prompt.
  std::string username;
  std::string host;
  int port = 22;
  // Set by the first listing that showed the host key trusted on first
  // contact, so the notice appears once.
  std::atomic<bool> host_key_shown{false};
  // Set by the first listing that showed the server's pre-login banner.
  std::atomic<bool> banner_shown{false};
  // Logged in with the user's SSH keys (a new sign-in asks for them again).
  // Set before the entry is registered.
  bool use_keys = false;
  // What the folders listed on this connection held as links.
  RecentLinks recent_links;

  ActiveConnection(std::shared_ptr<ssh::Connection> c, std::string pw, std::string user,
                   std::string h, int p);
  ~ActiveConnection();
  ActiveConnection(const ActiveConnection&) = delete;
  ActiveConnection& operator=(const ActiveConnection&) = delete;
};

// An entry no request has used for this long (a browser that went away
// without disconnecting) is closed at the next registration.
inline constexpr std::chrono::hours MAX_IDLE_CONNECTION{12};

class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // Puts `entry` under `key`; the entry it replaces, if any, is closed
  // after the lock is released, and so are the entries idle for
  // MAX_IDLE_CONNECTION. `came_from`, the key of the session that logged
  // in: an entry registered earlier from that same key (the older of two
  // connects of one session that ran at once) goes too, and so does that
  // key's own entry.
  void register_connection(const std::string& key, std::shared_ptr<ActiveConnection> entry,
                           const std::optional<std::string>& came_from = std::nullopt,
                           Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
  // Takes out the key's entry, if any, and closes it. No key: nothing.
  void unregister_connection(const std::optional<std::string>& key) EXCLUDES(mutex_);
  // The key's entry, which counts as used `now`.
  std::shared_ptr<ActiveConnection> find(const std::string& key,
                                         Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
  std::size_t size() EXCLUDES(mutex_);

 private:
  struct Slot {
    std::shared_ptr<ActiveConnection> entry;
    std::optional<std::string> came_from;
    Clock::time_point used;
  };
  base::Mutex mutex_;
  std::map<std::string, Slot> entries_ GUARDED_BY(mutex_);
};

// The process-wide registry.
extern ConnectionRegistry ACTIVE_CONNECTIONS;

void register_connection(const std::string& key, std::shared_ptr<ActiveConnection> entry,
                         const std::optional<std::string>& came_from = std::nullopt);
void unregister_connection(const std::optional<std::string>& key);

// The connect page's address that signs in to `entry`'s host again: host,
// port, user name and "use_keys" in the query, for the page to fill in.
// With `folder`, the page opens that folder's listing once signed in.
std::string sign_in_again_url(const ActiveConnection& entry, const std::string& folder = "");

// The guard: the request's entry, or nullptr when it has no session key or
// its key has no entry. Creates no session and does not touch the network.
std::shared_ptr<ActiveConnection> require_connection(web::Request& request);

}  // namespace quillmere::explorer
