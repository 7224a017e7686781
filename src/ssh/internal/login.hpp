#pragma once
// The user-authentication step of open_connection: which methods are tried
// with what, in ssh's order, and how a failure is told. Internal to
// src/ssh; runs on the thread that opens the connection, before the
// session's own thread takes it over.

#include <libssh/libssh.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ssh/error.hpp"

namespace quillmere::ssh::detail {

using Clock = std::chrono::steady_clock;

// Waits until a non-blocking session's socket can make progress; false once
// the deadline has passed.
bool wait_socket(ssh_session s, Clock::time_point deadline);

// The most of the server's pre-login banner that is kept.
inline constexpr std::size_t MAX_BANNER = 8 * 1024;

struct Credentials {
  std::string password;  // empty: none typed
  bool use_keys = false;
  // Key files to try after the agent's keys, in order; missing ones are
  // passed over.
  std::vector<std::string> key_files;
};

struct LoggedIn {
  std::optional<std::string> banner;  // at most MAX_BANNER bytes
};

// Logs in as the session's user, as ssh would: "none" first (which also
// brings the banner and the server's list of methods), then with
// `use_keys` the agent's keys (SSH_AUTH_SOCK) and the key files (a file
// with a passphrase takes the password as it), then keyboard-interactive,
// answering the one hidden prompt with the password, then password.
// Failures: authentication when the password (or every method tried) was
// refused; login_method when nothing given could be offered to what the
// server accepts (the text names its methods); timeout past `deadline`;
// ssh otherwise. The whole login has `timeout`.
Result<LoggedIn> log_in(ssh_session s, const Credentials& credentials,
                        std::chrono::milliseconds timeout, const std::string& where);

}  // namespace quillmere::ssh::detail
