#pragma once
// The Connection open_connection gives: it owns the session's loop and the
// jump hosts' tunnels. Internal to src/ssh; made by the thread that opened
// the connection, then used from any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/session_loop.hpp"
#include "internal/tunnel.hpp"
#include "ssh/connection.hpp"

namespace quillmere::ssh::detail {

// The connection of a login that is done, over `loop`, its spare file
// session already starting.
std::shared_ptr<Connection> make_connection(std::shared_ptr<SessionLoop> loop,
                                            std::optional<std::string> new_host_key,
                                            std::optional<std::string> banner, std::string user,
                                            std::vector<std::unique_ptr<Tunnel>> tunnels);

}  // namespace quillmere::ssh::detail
