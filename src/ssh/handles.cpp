// The session's deleter, where the rule about its socket lives, and the
// failure text of a session.

#include "internal/handles.hpp"

namespace quillmere::ssh::detail {

void SessionFree::operator()(ssh_session s) const {
  const bool still_open = socket >= 0 && ssh_get_fd(s) != SSH_INVALID_SOCKET;
  if (ssh_is_connected(s)) ssh_disconnect(s);
  ssh_free(s);
  if (still_open) ::close(socket);
}

bool hand_socket(SessionPtr& session, base::UniqueFd& socket) {
  int fd = socket.get();
  if (ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd) < 0) return false;
  session.get_deleter().socket = socket.release();
  return true;
}

base::Error ssh_failure(ssh_session s, const std::string& what) {
  const char* why = ssh_get_error(s);
  return base::Error{base::ErrorKind::ssh, what + (why && *why ? std::string(": ") + why : "")};
}

}  // namespace quillmere::ssh::detail
