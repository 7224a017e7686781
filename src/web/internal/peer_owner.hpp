#pragma once
// Who is on the other end of a loopback TCP connection: the local account
// that owns the peer's socket, asked of the kernel by the connection's exact
// four-tuple (sock_diag netlink first, /proc/net/tcp and tcp6 as a fallback).
// Any thread may call them; the sock_diag questions share one netlink
// socket of the process and take turns on it.

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

#include "base/result.hpp"

namespace quillmere::web {

// The two ends of one TCP connection as our side sees it: `peer` is the
// remote end (the client's socket), `local` our own. Both IPv4 or both IPv6.
struct TcpEnds {
  sockaddr_storage peer{};
  sockaddr_storage local{};
};

// A TcpEnds from two socket addresses; fails (bad_input) when a length or
// the families do not fit (neither IPv4 nor IPv6, or one of each).
base::Result<TcpEnds> make_tcp_ends(const sockaddr* peer, socklen_t peer_length,
                                    const sockaddr* local, socklen_t local_length);

// The uid owning the socket whose own address is `ends.peer` and whose
// remote address is `ends.local`, while a process holds it (connected, or
// half-closed after sending); nullopt when no such socket is found, when
// only an orphan or time-wait remnant of it is left, or when the kernel
// cannot be asked. Asks sock_diag; reads /proc only when sock_diag gives no
// answer at all (see ask_sock_diag), never when it says there is no such
// socket. Reading /proc takes time in proportion to every TCP socket of the
// host: not for a thread that others wait on.
std::optional<uid_t> peer_owner(const TcpEnds& ends);

// sock_diag alone, with its answer kept apart from its failure: the owner,
// nullopt when the kernel says no socket a process holds has that
// four-tuple (final: the socket is gone or is no peer's), or an error (kind
// os) when netlink cannot be asked or gives no answer, or when
// prepare_peer_owner() found that it cannot find sockets here (no TCP
// handler in the kernel). One netlink round trip; for any thread.
base::Result<std::optional<uid_t>> ask_sock_diag(const TcpEnds& ends);

// Makes the process's netlink socket ahead of the first question, so that
// serving a connection never has to, and checks once, on a loopback
// connection of its own, that sock_diag finds sockets here.
void prepare_peer_owner();

// The two ways of asking, for tests of each.
std::optional<uid_t> peer_owner_by_sock_diag(const TcpEnds& ends);
std::optional<uid_t> peer_owner_by_proc(const TcpEnds& ends);

}  // namespace quillmere::web
