/*
 * Holds the live SSH connections by session key and hands them to request handlers. Registering a
 * connection also clears out idle ones and those of the same earlier session; looking one up
 * renews its time of use. The map is touched only under mutex_, and connections are closed after
 * the lock is released. The free functions apply all this to the one global registry.
 */
#include "internal/registry.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "internal/paths.hpp"

namespace quillmere::explorer {

ConnectionRegistry ACTIVE_CONNECTIONS;

ActiveConnection::ActiveConnection(std::shared_ptr<ssh::Connection> c, std::string pw,
                                   std::string user, std::string h, int p)
    : connection(std::move(c)),
      password(std::move(pw)),
      username(std::move(user)),
      host(std::move(h)),
      port(p) {}

ActiveConnection::~ActiveConnection() {
  // A plain memset just before destruction could be optimised away; explicit_bzero is not.
  if (!password.empty()) explicit_bzero(password.data(), password.size());
}

void ConnectionRegistry::register_connection(const std::string& key,
                                             std::shared_ptr<ActiveConnection> entry,
                                             const std::optional<std::string>& came_from,
                                             Clock::time_point now) {
  // Collects what leaves the map, so that closing, which may be slow, does not hold up other
  // requests waiting for the lock.
  std::vector<std::shared_ptr<ActiveConnection>> gone;
  {
    base::MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Idleness is tested only here: an idle entry can still be found, and so renewed, until the
      // next registration.
      const bool idle = now - it->second.used >= MAX_IDLE_CONNECTION;
      // With came_from "A", this matches the entry keyed "A" and any other that was itself
      // registered from "A". Without came_from nothing matches, so two entries that both lack one
      // are not taken for the same session.
      const bool same_session =
          came_from && (it->first == *came_from || it->second.came_from == came_from);
      if (it->first != key && (idle || same_session)) {
        gone.push_back(std::move(it->second.entry));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    auto& slot = entries_[key];
    // For a new key the slot was just created empty, so this pushes a null pointer, which the
    // closing loop skips.
    gone.push_back(std::exchange(slot.entry, std::move(entry)));
    slot.came_from = came_from;
    slot.used = now;
  }
  for (auto& replaced : gone) {
    if (replaced && replaced->connection) replaced->connection->close();
  }
}

void ConnectionRegistry::unregister_connection(const std::optional<std::string>& key) {
  if (!key) return;
  std::shared_ptr<ActiveConnection> removed;
  {
    base::MutexLock lock(mutex_);
    const auto it = entries_.find(*key);
    if (it != entries_.end()) {
      removed = std::move(it->second.entry);
      entries_.erase(it);
    }
  }
  if (removed && removed->connection) removed->connection->close();
}

std::shared_ptr<ActiveConnection> ConnectionRegistry::find(const std::string& key,
                                                           Clock::time_point now) {
  base::MutexLock lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Each successful lookup restarts the idle period.
  it->second.used = now;
  return it->second.entry;
}

std::size_t ConnectionRegistry::size() {
  base::MutexLock lock(mutex_);
  return entries_.size();
}

void register_connection(const std::string& key, std::shared_ptr<ActiveConnection> entry,
                         const std::optional<std::string>& came_from) {
  ACTIVE_CONNECTIONS.register_connection(key, std::move(entry), came_from);
}

void unregister_connection(const std::optional<std::string>& key) {
  ACTIVE_CONNECTIONS.unregister_connection(key);
}

// Null means either no session key or no connection under it; the caller must check before use.
std::shared_ptr<ActiveConnection> require_connection(web::Request& request) {
  const auto key = request.session_key();
  if (!key) return nullptr;
  return ACTIVE_CONNECTIONS.find(*key);
}

// The password is left out, so the user has to enter it again; an empty folder adds no path
// parameter.
std::string sign_in_again_url(const ActiveConnection& entry, const std::string& folder) {
  return "/?host=" + encode_query_value(entry.host) + "&port=" + std::to_string(entry.port) +
         "&username=" + encode_query_value(entry.username) +
         (entry.use_keys ? "&use_keys=True" : "") +
         (folder.empty() ? "" : "&path=" + encode_query_value(folder));
}

}  // namespace quillmere::explorer
