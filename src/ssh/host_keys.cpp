// known_hosts: the reader, the snapshot libssh reads, and the host-key
// check with the line a refusal names, as libssh's own parser finds it.

#include "internal/host_keys.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "base/format.hpp"
#include "internal/handles.hpp"

namespace quillmere::ssh::detail {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// The server's host key as a user compares it: "SHA256:..." and its type.
std::optional<std::string> key_fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  std::size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) {
    return std::nullopt;
  }
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (!text) return std::nullopt;
  std::string out = std::string(text) + " (" + ssh_key_type_to_char(ssh_key_type(key)) + ")";
  ssh_string_free_char(text);
  return out;
}

// The most of known_hosts that is read; a larger file is refused.
constexpr std::size_t MAX_KNOWN_HOSTS_SIZE = 16 * 1024 * 1024;

// The longest line libssh reads whole: it reads a line into 8192 bytes, its
// newline and the final NUL among them, and stops reading the file at a
// longer one (or one with a NUL byte inside), so every later line would go
// unseen.
constexpr std::size_t MAX_KNOWN_HOSTS_LINE = 8190;

struct KnownHostsEntryFree {
  void operator()(ssh_knownhosts_entry* e) const { ssh_knownhosts_entry_free(e); }
};
using KnownHostsEntryPtr = std::unique_ptr<ssh_knownhosts_entry, KnownHostsEntryFree>;

// One line of known_hosts that libssh takes for the host.
struct HostLine {
  std::size_t number = 0;  // from 1
  KnownHostsEntryPtr entry;
};

// The lines for the host as libssh finds them: each line it reads (not
// blank, no comment, no marker such as @revoked, which it leaves out) goes
// through its own parser, which matches the host too. `unreadable`: the
// first line that names the host but whose key libssh cannot read; libssh
// then takes the host for one it has never seen.
struct HostLines {
  std::vector<HostLine> lines;
  std::optional<std::size_t> unreadable;
};

HostLines lines_for(const std::string& text, const std::string& name) {
  HostLines found;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const auto first = line.find_first_not_of(" \t\r\v\f");
    if (first == std::string::npos || line[first] == '#' || line[first] == '@') continue;
    ssh_knownhosts_entry* entry = nullptr;
    const int rc = ssh_known_hosts_parse_line(name.c_str(), line.c_str(), &entry);
    if (rc == SSH_OK && entry) {
      found.lines.push_back({number, KnownHostsEntryPtr(entry)});
    } else if (rc != SSH_AGAIN && !found.unreadable) {
      found.unreadable = number;
    }
  }
  return found;
}

// The name libssh looks the session's host up by in known_hosts: the host
// in lower case, "[host]:port" for a port other than 22.
std::string known_hosts_name(ssh_session s) {
  std::string host;
  char* set = nullptr;
  if (ssh_options_get(s, SSH_OPTIONS_HOST, &set) == SSH_OK && set) {
    host = set;
    ssh_string_free_char(set);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unsigned int port = 22;
  if (ssh_options_get_port(s, &port) != SSH_OK || port == 0) port = 22;
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// The refusal of a changed key, with what the server presented and the
// first line for the host that holds another key (of the presented type
// when there is one), as libssh found them.
Error changed_key(ssh_session s, const std::string& name, const std::string& file,
                  const std::string& text) {
  enum ssh_keytypes_e type = SSH_KEYTYPE_UNKNOWN;
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) == SSH_OK) {
    type = ssh_key_type(key);
    ssh_key_free(key);
  }
  const HostLines found = lines_for(text, name);
  const HostLine* other = nullptr;
  for (const auto& line : found.lines) {
    if (ssh_key_type(line.entry->publickey) == type) {
      other = &line;
      break;
    }
    if (!other) other = &line;
  }
  std::string refusal = "The host key of " + name + " does not match the known-hosts file " + file +
                        ": the server presented " + host_key_fingerprint(s).value_or("a key");
  if (other) {
    const std::string line = std::to_string(other->number);
    refusal += ", while line " + line + " of " + file + " holds another " +
               ssh_key_type_to_char(ssh_key_type(other->entry->publickey)) + " key";
    if (const auto listed = key_fingerprint(other->entry->publickey)) refusal += ", " + *listed;
    refusal += ". If the host's key was changed on purpose (ask its administrator), remove line " +
               line + " from " + file + " and connect again.";
  }
  return Error{ErrorKind::ssh, refusal};
}

// Appends the session's host and key to the user's known_hosts (made, with
// its folder, when missing), opening it without blocking and writing only
// into a regular file. A file that cannot be written leaves the connection
// usable; the key is then checked again, and offered for recording, at the
// next attempt.
void record_host_key(ssh_session s, const std::string& file, const std::string& known) {
  char* entry = nullptr;
  if (ssh_session_export_known_hosts_entry(s, &entry) != SSH_OK || !entry) return;
  std::string line(entry);
  ssh_string_free_char(entry);
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!known.empty() && known.back() != '\n') line.insert(0, "\n");
  ::mkdir(file.substr(0, file.rfind('/')).c_str(), 0700);
  base::UniqueFd out{::open(
      file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644)};
  struct stat st {};
  if (!out.valid() || ::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  [[maybe_unused]] const ssize_t n = ::write(out.get(), line.data(), line.size());
}

}  // namespace

std::optional<std::string> host_key_fingerprint(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return std::nullopt;
  const std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owned(key, ssh_key_free);
  return key_fingerprint(key);
}

Result<std::string> read_known_hosts(const std::string& file) {
  auto failure = [&](const std::string& why) {
    return Error{ErrorKind::ssh, "Cannot use the known-hosts file " + file + ": " + why};
  };
  base::UniqueFd in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (!in.valid()) {
    // Only a missing file is an empty one; a ~/.ssh that is no folder
    // (ENOTDIR) would turn host-key pinning off for good.
    if (errno == ENOENT) return std::string();
    return failure(base::errno_text(errno));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failure(base::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return failure("it is not a regular file");
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(base::errno_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > MAX_KNOWN_HOSTS_SIZE) {
      return failure("it is larger than " + std::to_string(MAX_KNOWN_HOSTS_SIZE) + " bytes");
    }
  }
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++number;
    if (line.find('\0') != std::string_view::npos) {
      return failure("line " + std::to_string(number) + " holds a NUL byte");
    }
    if (line.size() > MAX_KNOWN_HOSTS_LINE) {
      return failure("line " + std::to_string(number) + " is longer than " +
                     std::to_string(MAX_KNOWN_HOSTS_LINE) + " bytes");
    }
  }
  return text;
}

KnownHostsSnapshot::KnownHostsSnapshot(const std::string& file, const std::string& text)
    : path_(file) {
  fd_.reset(::memfd_create("known_hosts", MFD_CLOEXEC));
  if (!fd_.valid()) return;
  for (std::string_view rest(text); !rest.empty();) {
    const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const std::string via_proc = "/proc/self/fd/" + std::to_string(fd_.get());
  if (::access(via_proc.c_str(), R_OK) == 0) path_ = via_proc;
}

Result<void> refuse_unreadable_lines(ssh_session s, const std::string& file,
                                     const std::string& known) {
  const std::string name = known_hosts_name(s);
  if (const auto line = lines_for(known, name).unreadable) {
    return Error{ErrorKind::ssh, "Cannot use the known-hosts file " + file + ": line " +
                                     std::to_string(*line) + " names " + name +
                                     ", but its key cannot be read"};
  }
  return {};
}

Result<bool> check_host_key(ssh_session s, const std::string& file, const std::string& known) {
  const std::string name = known_hosts_name(s);
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return false;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return changed_key(s, name, file, known);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      record_host_key(s, file, known);
      return true;
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return ssh_failure(s, "Cannot check the host key of " + name);
  }
}

}  // namespace quillmere::ssh::detail
