#pragma once
// known_hosts for open_connection: the bounded reader of the user's file,
// the snapshot of it that libssh reads instead, and the host-key check, in
// which libssh decides. Internal to src/ssh; runs on the thread that opens
// the connection.

#include <libssh/libssh.h>

#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quillmere::ssh::detail {

// The server's host key as a user compares it: "SHA256:..." and its type.
std::optional<std::string> host_key_fingerprint(ssh_session s);

// Reads known_hosts: the open never blocks (O_NONBLOCK, so a FIFO without a
// writer opens at once) and anything but a regular file is refused, as is a
// line libssh would not read whole. No file at all is an empty one.
base::Result<std::string> read_known_hosts(const std::string& file);

// What libssh reads as known_hosts: the checked bytes in a memory file, so
// that it never opens the user's file itself (which could have been swapped
// for a FIFO since). The user's file when no memory file can be made.
class KnownHostsSnapshot {
 public:
  KnownHostsSnapshot(const std::string& file, const std::string& text);
  const std::string& path() const { return path_; }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// Refuses `known` (what was read of `file`) when a line names the
// session's host but its key cannot be read: libssh would give up on the
// whole file, losing the entries it had read, and take the host for a new
// one. Called once the session's host and port are set, before the
// handshake, where libssh first reads the file.
base::Result<void> refuse_unreadable_lines(ssh_session s, const std::string& file,
                                           const std::string& known);

// Checks the presented host key against `known` (what was read of `file`,
// passed by refuse_unreadable_lines) as libssh decides it; records the key
// of a host that has no line yet, and then gives true.
base::Result<bool> check_host_key(ssh_session s, const std::string& file, const std::string& known);

}  // namespace quillmere::ssh::detail
