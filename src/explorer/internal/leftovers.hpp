#pragma once
// Staging files that a lost connection left behind on a host, kept in
// memory by account (user, host and port) until that account's next login
// removes them. Any request thread may call these.
// Internal to src/explorer and its tests.

#include <string>
#include <vector>

namespace quillmere::explorer {

// At most this many paths are kept, of all accounts together; past it a
// path is forgotten (and stays on its host).
inline constexpr std::size_t MAX_LEFTOVERS = 256;

// The account a staging file belongs to, as a key.
std::string leftover_account(const std::string& user, const std::string& host, int port);

// Remembers `path`, a staging file of ours that could not be removed
// because the connection was lost.
void remember_leftover(const std::string& account, std::string path);

// Takes every path remembered for `account`.
std::vector<std::string> take_leftovers(const std::string& account);

}  // namespace quillmere::explorer
