#pragma once
// What the user's OpenSSH client configuration says about a host: the
// keywords of ssh_config(5) that Quillmere follows (HostName, Port, User,
// IdentityFile, HostKeyAlias, ProxyJump), read from ~/.ssh/config and then
// /etc/ssh/ssh_config, first value winning as ssh takes it, and the Host
// aliases the files name. Plain functions over files read afresh at each
// call; any thread. "~" is $HOME (the password database's home when HOME is
// unset), as for known_hosts.

#include <optional>
#include <string>
#include <vector>

namespace quillmere::ssh {

// The most of one configuration file that is read; the rest of a larger one
// is left out. Include goes at most MAX_CONFIG_DEPTH files deep.
inline constexpr std::size_t MAX_CONFIG_FILE_SIZE = 1024 * 1024;
inline constexpr int MAX_CONFIG_DEPTH = 16;

struct HostConfig {
  std::optional<std::string> host_name;  // %h and %% expanded
  std::optional<int> port;
  std::optional<std::string> user;
  // In the files' order; "~" and the tokens still as written (see
  // expand_identity_file).
  std::vector<std::string> identity_files;
  std::optional<std::string> host_key_alias;
  std::optional<std::string> proxy_jump;  // absent for "none"
};

// The settings that apply to `host` (as typed) in `files`, read in order.
// A file that is missing or unreadable counts as empty. Host blocks match
// with ssh's patterns ("*", "?", "!" to negate, case-insensitive); of Match
// blocks only "Match all" applies. Include takes glob patterns, relative
// ones under ~/.ssh for the first file and under /etc/ssh for the others.
HostConfig resolve_host(const std::string& host, const std::vector<std::string>& files);

// resolve_host over ~/.ssh/config and /etc/ssh/ssh_config.
HostConfig resolve_host(const std::string& host);

// The names of Host lines in ~/.ssh/config and /etc/ssh/ssh_config (their
// Includes too) that name one host: no wildcard, no negation. Each once, in
// the files' order.
std::vector<std::string> configured_aliases();
std::vector<std::string> configured_aliases(const std::vector<std::string>& files);

// $HOME, or the password database's home when HOME is unset or empty.
std::string home_directory();

// An IdentityFile value with "~/" as $HOME/ and the tokens ssh_config(5)
// lists for it (%d home, %h host name, %n host as typed, %p port, %r remote
// user, %u local user, %%) replaced.
struct IdentityTokens {
  std::string host_name;
  std::string typed_host;
  int port = 22;
  std::string remote_user;
  std::string local_user;
};
std::string expand_identity_file(const std::string& value, const IdentityTokens& tokens);

// The local user's name from the password database ("" when it has none).
std::string local_user_name();

}  // namespace quillmere::ssh
