#pragma once
// Owners of libssh's handles: a session (with the socket handed to it), a
// channel, an event; and the failure text of a session. Internal to
// src/ssh. A handle is used and released by the thread that drives its
// session.

#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quillmere::ssh::detail {

// Disconnects and frees a session, then closes the socket handed to it
// unless libssh already did: libssh leaves a socket it was given open on
// disconnect and free, but closes it itself (and forgets it) when the
// connection fails under it, and a second close could hit a descriptor that
// another thread has opened since under the same number.
struct SessionFree {
  int socket = -1;  // handed with SSH_OPTIONS_FD (hand_socket)
  void operator()(ssh_session s) const;
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

// Hands `socket` to the session (SSH_OPTIONS_FD); from then on the
// session's deleter owns it. Gives false, the socket still the caller's,
// when libssh refuses.
bool hand_socket(SessionPtr& session, base::UniqueFd& socket);

struct ChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;

// Frees an event, taking the session it watches out of it first.
struct EventFree {
  ssh_session watched = nullptr;
  void operator()(ssh_event e) const {
    if (watched) ssh_event_remove_session(e, watched);
    ssh_event_free(e);
  }
};
using EventPtr = std::unique_ptr<ssh_event_struct, EventFree>;

// An ssh failure: `what`, then what libssh says of the session's last error.
base::Error ssh_failure(ssh_session s, const std::string& what);

}  // namespace quillmere::ssh::detail
