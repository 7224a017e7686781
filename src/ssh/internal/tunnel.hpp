#pragma once
// Tunnel: a logged-in session to a jump host (ProxyJump) that carries one
// direct-tcpip channel to the next host, and a thread of its own that moves
// the bytes between that channel and a local socket pair. The far end of
// the pair is the next session's transport, as a TCP socket would be.
// Internal to src/ssh. Made on the thread that opens the connection; the
// Connection that rides on it owns it, and destroying it ends the thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "internal/handles.hpp"

namespace quillmere::ssh::detail {

class Tunnel {
 public:
  // Opens the channel to host:port on `session` (logged in, non-blocking)
  // within the deadline, then starts moving bytes. Gives the tunnel and, in
  // `far_end`, the socket the next session is to use. `jump` names the
  // jump host in failures.
  static base::Result<std::unique_ptr<Tunnel>> open(SessionPtr session, const std::string& host,
                                                    int port,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const std::string& jump,
                                                    base::UniqueFd& far_end);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

 private:
  Tunnel() = default;
  void run() noexcept;

  // Touched by the tunnel's thread alone once it runs
  SessionPtr session_;
  ChannelPtr channel_;
  base::UniqueFd near_;  // our end of the socket pair
  // Fixed after construction
  base::UniqueFd wake_;  // an eventfd: written when the tunnel is to stop
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace quillmere::ssh::detail
