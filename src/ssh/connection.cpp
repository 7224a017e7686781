// open_connection, the Connection that owns a SessionLoop, Command on an exec
// channel, and run_privileged with its checked variant.

#include "ssh/connection.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "base/format.hpp"
#include "base/unique_fd.hpp"
#include "internal/file_session_impl.hpp"
#include "internal/login.hpp"
#include "internal/session_loop.hpp"
#include "internal/tcp_connect.hpp"
#include "internal/tunnel.hpp"
#include "ssh/shell.hpp"
#include "ssh/ssh_config.hpp"

namespace quillmere::ssh {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

using Clock = std::chrono::steady_clock;
using detail::ChannelState;
using detail::SessionLoop;

// AES-GCM first: fast with AES instructions and immune to prefix truncation
// without strict key exchange; then libssh's other defaults.
// bench/ssh_cipher_bench.sh builds with QUILLMERE_SSH_CIPHERS set to time
// one cipher at a time.
#ifdef QUILLMERE_SSH_CIPHERS
constexpr const char* CIPHERS = QUILLMERE_SSH_CIPHERS;
#else
constexpr const char* CIPHERS =
    "aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
    "chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
#endif

using base::seconds_text;

using detail::wait_socket;

class CommandImpl final : public Command {
 public:
  CommandImpl(std::shared_ptr<SessionLoop> loop, std::shared_ptr<ChannelState> channel,
              std::optional<std::chrono::milliseconds> read_timeout)
      : loop_(std::move(loop)), c_(std::move(channel)), timeout_(read_timeout) {}

  ~CommandImpl() override {
    {
      base::MutexLock lock(c_->mutex());
      c_->release();
    }
    loop_->wake();
  }

  // Waits for the channel's exec request to be answered.
  Result<void> wait_started() {
    base::MutexLock lock(c_->mutex());
    auto deadline = Clock::now() + detail::WAIT_CHANNEL_START;
    while (!c_->started()) {
      if (auto& b = c_->failure()) return Error{ErrorKind::ssh, *b};
      if (c_->wait_until(lock, deadline) == std::cv_status::timeout && !c_->started()) {
        return Error{ErrorKind::timeout, "The server did not start the command within " +
                                             seconds_text(detail::WAIT_CHANNEL_START) + " s"};
      }
    }
    return {};
  }

  Result<void> write_stdin(std::string_view data) override {
    {
      base::MutexLock lock(c_->mutex());
      if (auto& b = c_->failure()) return Error{ErrorKind::ssh, *b};
      if (c_->input_ended()) return Error{ErrorKind::other, "Standard input is already ended"};
      if (!data.empty()) c_->queue(std::string(data));
    }
    loop_->wake();
    return {};
  }

  Result<void> flush_stdin() override {
    auto bound = timeout_ ? *timeout_ : std::chrono::milliseconds(detail::WAIT_STDIN_FLUSH);
    base::MutexLock lock(c_->mutex());
    auto deadline = Clock::now() + bound;
    while (c_->queued_bytes() > 0 && !c_->remote_closed()) {
      if (auto& b = c_->failure()) return Error{ErrorKind::ssh, *b};
      if (c_->wait_until(lock, deadline) == std::cv_status::timeout && c_->queued_bytes() > 0) {
        return Error{ErrorKind::timeout,
                     "The command did not take its input within " + seconds_text(bound) + " s"};
      }
    }
    return {};
  }

  Result<void> end_stdin() override {
    {
      base::MutexLock lock(c_->mutex());
      if (auto& b = c_->failure()) return Error{ErrorKind::ssh, *b};
      c_->end_input();
    }
    loop_->wake();
    return {};
  }

  Result<std::optional<std::size_t>> wait_exit_or_output(std::string_view text,
                                                         std::size_t from) override {
    std::optional<std::size_t> seen;
    auto r = wait_for([&]() REQUIRES(c_->mutex()) {
      const std::size_t at = c_->stdout_text().find(text, from);
      if (at != std::string::npos) seen = at;
      return seen || c_->exit_status().has_value() || c_->remote_closed();
    });
    if (!r.ok()) return r.error();
    return seen;
  }

  Result<std::string> read_stdout() override { return read_stream(false); }
  Result<std::string> read_stderr() override { return read_stream(true); }

  bool output_cut() const override {
    base::MutexLock lock(c_->mutex());
    return c_->output_cut();
  }

  void cancel() override {
    {
      base::MutexLock lock(c_->mutex());
      c_->fail("The command was cancelled");
      c_->terminate();
      c_->release();
    }
    loop_->wake();
  }

  Result<int> wait_exit_status() override {
    auto r = wait_for([&]() REQUIRES(c_->mutex()) {
      return c_->exit_status().has_value() || c_->remote_closed();
    });
    if (!r.ok()) return r.error();
    base::MutexLock lock(c_->mutex());
    if (auto& status = c_->exit_status()) return *status;
    return Error{ErrorKind::ssh, "The command ended without an exit status"};
  }

 private:
  Result<std::string> read_stream(bool err) {
    auto r = wait_for([&]() REQUIRES(c_->mutex()) { return c_->remote_eof(); });
    if (!r.ok()) return r.error();
    base::MutexLock lock(c_->mutex());
    return c_->take_output(err);
  }

  // Waits until done() holds (called with the mutex held). With a read
  // time-out, fails when nothing arrives from the server for that long;
  // without one, waits as long as the command runs (a lost or closed
  // connection still ends the wait).
  template <class Done>
  Result<void> wait_for(Done done) {
    base::MutexLock lock(c_->mutex());
    std::uint64_t seen = c_->progress();
    auto deadline = timeout_ ? Clock::now() + *timeout_ : Clock::time_point::max();
    while (!done()) {
      if (auto& b = c_->failure()) return Error{ErrorKind::ssh, *b};
      if (!timeout_) {
        c_->wait(lock);
        continue;
      }
      c_->wait_until(lock, deadline);
      if (done()) break;
      if (c_->progress() != seen) {
        seen = c_->progress();
        deadline = Clock::now() + *timeout_;
      } else if (Clock::now() >= deadline) {
        return Error{ErrorKind::timeout,
                     "The command sent nothing for " + seconds_text(*timeout_) + " s"};
      }
    }
    return {};
  }

  // Fixed after construction
  std::shared_ptr<SessionLoop> loop_;
  std::shared_ptr<ChannelState> c_;
  std::optional<std::chrono::milliseconds> timeout_;
};

class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(std::shared_ptr<SessionLoop> loop, std::optional<std::string> new_host_key,
                 std::optional<std::string> banner, std::string user,
                 std::vector<std::unique_ptr<detail::Tunnel>> tunnels)
      : tunnels_(std::move(tunnels)),
        loop_(std::move(loop)),
        new_host_key_(std::move(new_host_key)),
        banner_(std::move(banner)),
        user_(std::move(user)) {}
  ~ConnectionImpl() override { close(); }

  Result<std::unique_ptr<Command>> run_command(
      std::string_view command, bool pty,
      std::optional<std::chrono::milliseconds> read_timeout) override {
    auto c = loop_->add_channel(ChannelState::Kind::exec, std::string(command), pty);
    if (!c.ok()) return c.error();
    auto cmd = std::make_unique<CommandImpl>(loop_, std::move(c).value(), read_timeout);
    auto started = cmd->wait_started();
    if (!started.ok()) return started.error();
    return std::unique_ptr<Command>(std::move(cmd));
  }

  // Hands out the spare session when it is still good (it was never used by
  // anyone), and starts the next spare; otherwise opens one as usual.
  Result<std::unique_ptr<FileSession>> open_file_session() override {
    std::unique_ptr<detail::SpareFileSession> spare;
    {
      base::MutexLock lock(spare_mutex_);
      spare = std::move(spare_);
    }
    prepare_spare();
    if (spare) {
      if (auto session = spare->take()) return session;
    }
    return detail::open_file_session(loop_);
  }

  // Keeps one never-used file session ready (one idle sftp-server on the
  // server per connection at most). A failure to start it is not reported:
  // the next request opens its own session and meets the failure there.
  void prepare_spare() {
    base::MutexLock lock(spare_mutex_);
    if (spare_ || closed_) return;
    auto started = detail::start_file_session(loop_);
    if (started.ok()) spare_ = std::move(started).value();
  }

  void close() override {
    std::unique_ptr<detail::SpareFileSession> spare;
    {
      base::MutexLock lock(spare_mutex_);
      closed_ = true;
      spare = std::move(spare_);
    }
    spare.reset();
    loop_->shutdown();
  }

  std::optional<std::string> new_host_key() const override { return new_host_key_; }
  std::optional<std::string> banner() const override { return banner_; }
  std::string user() const override { return user_; }
  bool lost() const override { return loop_->ended(); }

 private:
  // Fixed after construction
  // The jump hosts' tunnels the session rides on, first hop first; they
  // go after the loop, which close() has ended by then.
  std::vector<std::unique_ptr<detail::Tunnel>> tunnels_;
  std::shared_ptr<SessionLoop> loop_;
  std::optional<std::string> new_host_key_;
  std::optional<std::string> banner_;
  std::string user_;

  base::Mutex spare_mutex_;
  std::unique_ptr<detail::SpareFileSession> spare_ GUARDED_BY(spare_mutex_);
  bool closed_ GUARDED_BY(spare_mutex_) = false;
};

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

std::optional<std::string> host_key_fingerprint(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return std::nullopt;
  const std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owned(key, ssh_key_free);
  return key_fingerprint(key);
}

Error ssh_failure(ssh_session s, const std::string& what) {
  const char* why = ssh_get_error(s);
  return Error{ErrorKind::ssh, what + (why && *why ? std::string(": ") + why : "")};
}

// When the handshake failed because the server offers only algorithms that
// are off here (old ciphers, SHA-1 signatures, weak key exchanges): one
// sentence that names what it offers. libssh says so only in its error text:
// "kex error : no match for method WHAT: server [LIST], client [LIST]".
std::optional<std::string> algorithms_refused(std::string_view why, const std::string& where) {
  constexpr std::string_view MARK = "no match for method ";
  const auto at = why.find(MARK);
  if (at == std::string_view::npos) return std::nullopt;
  const auto method_end = why.find(": server [", at);
  if (method_end == std::string_view::npos) return std::nullopt;
  const std::string_view method = why.substr(at + MARK.size(), method_end - at - MARK.size());
  const auto list_from = method_end + std::string_view(": server [").size();
  const auto list_end = why.find(']', list_from);
  if (list_end == std::string_view::npos) return std::nullopt;
  // The markers a server lists among its key exchanges (strict key
  // exchange, extension negotiation) are no algorithms a user could enable.
  std::string offered;
  const std::string_view list = why.substr(list_from, list_end - list_from);
  for (std::size_t from = 0; from <= list.size();) {
    auto comma = list.find(',', from);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view name = list.substr(from, comma - from);
    from = comma + 1;
    if (name.empty() || name.rfind("kex-strict-", 0) == 0 || name.rfind("ext-info-", 0) == 0) {
      continue;
    }
    if (!offered.empty()) offered += ", ";
    offered += name;
  }
  if (offered.empty()) return std::nullopt;
  // Kept to a sentence: a server may list any number of names.
  constexpr std::size_t MAX_OFFERED = 512;
  if (offered.size() > MAX_OFFERED) offered = offered.substr(0, MAX_OFFERED) + "...";
  std::string what = "algorithms";
  if (method.rfind("kex", 0) == 0) {
    what = "key exchange";
  } else if (method.rfind("server host key", 0) == 0) {
    what = "host keys";
  } else if (method.rfind("encryption", 0) == 0) {
    what = "encryption";
  } else if (method.rfind("mac", 0) == 0) {
    what = "message integrity";
  } else if (method.rfind("compression", 0) == 0) {
    what = "compression";
  }
  return "The server at " + where + " offers only " + offered + " for " + what +
         ", which Quillmere turns off for safety.";
}

// The most of known_hosts that is read; a larger file is refused.
constexpr std::size_t MAX_KNOWN_HOSTS_SIZE = 16 * 1024 * 1024;

// The longest line libssh reads whole: it reads a line into 8192 bytes, its
// newline and the final NUL among them, and stops reading the file at a
// longer one (or one with a NUL byte inside), so every later line would go
// unseen.
constexpr std::size_t MAX_KNOWN_HOSTS_LINE = 8190;

// Reads known_hosts: the open never blocks (O_NONBLOCK, so a FIFO without a
// writer opens at once) and anything but a regular file is refused, as is a
// line libssh would not read whole. No file at all is an empty one.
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

// What libssh reads as known_hosts: the checked bytes in a memory file, so
// that it never opens the user's file itself (which could have been swapped
// for a FIFO since). The user's file when no memory file can be made.
class KnownHostsSnapshot {
 public:
  KnownHostsSnapshot(const std::string& file, const std::string& text) : path_(file) {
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
  const std::string& path() const { return path_; }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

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

// Checks the presented host key against `known` (what was read of `file`)
// as libssh decides it; records the key of a host that has no line yet,
// and then gives true. A line that names the host but cannot be read ends
// the attempt, since libssh would take the host for a new one.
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
      if (const auto line = lines_for(known, name).unreadable) {
        return Error{ErrorKind::ssh, "Cannot use the known-hosts file " + file + ": line " +
                                         std::to_string(*line) + " names " + name +
                                         ", but its key cannot be read"};
      }
      record_host_key(s, file, known);
      return true;
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return ssh_failure(s, "Cannot check the host key of " + name);
  }
}

std::once_flag ssh_init_once;

}  // namespace

Result<std::shared_ptr<Connection>> open_connection(const std::string& host, int port,
                                                    const std::string& user,
                                                    const std::string& password,
                                                    std::chrono::milliseconds timeout) {
  return detail::open_connection(Login{host, port, user, password, false}, timeout,
                                 detail::Liveness{});
}

Result<std::shared_ptr<Connection>> open_connection(const Login& login,
                                                    std::chrono::milliseconds timeout) {
  return detail::open_connection(login, timeout, detail::Liveness{});
}

Result<std::shared_ptr<Connection>> detail::open_connection(
    const std::string& host, int port, const std::string& user, const std::string& password,
    std::chrono::milliseconds timeout, detail::Liveness liveness, detail::RoundHook each_round) {
  return detail::open_connection(Login{host, port, user, password, false}, timeout, liveness,
                                 std::move(each_round));
}

namespace {

// Where a login goes once the configuration has had its say, as ssh
// decides it: the configuration's HostName, Port and User unless the form
// gave a port other than 22 or a user name; the local user's name when
// neither gave one. Host keys are looked up and recorded under
// HostKeyAlias when there is one.
struct Route {
  std::string host;
  int port = 22;
  std::string user;
  std::string key_name;  // the name known_hosts knows the host by
  int key_port = 22;
  std::vector<std::string> key_files;
  std::vector<std::string> jumps;  // ProxyJump's hops, in order
};

// `jumps`: whether the configuration's ProxyJump counts (not for a hop).
Result<Route> route_for(const Login& login, bool jumps) {
  const HostConfig config = resolve_host(login.host);
  Route r;
  r.host = config.host_name.value_or(login.host);
  r.port = login.port != 22 ? login.port : config.port.value_or(22);
  r.user = !login.user.empty() ? login.user : config.user.value_or(local_user_name());
  if (jumps && config.proxy_jump) {
    const std::string& list = *config.proxy_jump;
    for (std::size_t from = 0; from <= list.size();) {
      auto comma = list.find(',', from);
      if (comma == std::string::npos) comma = list.size();
      if (comma > from) r.jumps.push_back(list.substr(from, comma - from));
      from = comma + 1;
    }
  }
  r.key_name = config.host_key_alias.value_or(r.host);
  r.key_port = config.host_key_alias ? 22 : r.port;
  // ssh tries the default key files only when the configuration names none.
  std::vector<std::string> files = config.identity_files;
  if (files.empty()) files = {"~/.ssh/id_ed25519", "~/.ssh/id_ecdsa", "~/.ssh/id_rsa"};
  const IdentityTokens tokens{r.host, login.host, r.port, r.user, local_user_name()};
  for (const auto& f : files) r.key_files.push_back(expand_identity_file(f, tokens));
  return r;
}

}  // namespace

namespace {

// A session over `sock` whose host key passed, and what the way there
// showed.
struct Opened {
  detail::SessionPtr session;
  std::optional<std::string> new_host_key;
  std::string where;  // the host and port, for texts
};

// The handshake and the host-key check of one hop (a jump host or the host
// itself) over a connected socket, each within `timeout`.
Result<Opened> open_session(const Route& route, base::UniqueFd sock,
                            std::chrono::milliseconds timeout) {
  const std::string& host = route.host;
  const int port = route.port;
  // Freed on failure, else handed to the loop or a tunnel.
  detail::SessionPtr session(ssh_new());
  ssh_session s = session.get();
  if (!s) return Error{ErrorKind::other, "Cannot make an SSH session"};
  const std::string home = home_directory();
  const std::string known_hosts = home + "/.ssh/known_hosts";
  // Read and checked before the handshake, where libssh looks at it for the
  // key types to prefer; libssh then reads the snapshot of what was checked.
  auto known_read = read_known_hosts(known_hosts);
  if (!known_read.ok()) return known_read.error();
  const std::string& known_file = known_read.value();
  const KnownHostsSnapshot snapshot(known_hosts, known_file);
  bool no = false;
  long secs = std::max<long>(1, static_cast<long>(timeout.count() / 1000));
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
      !detail::hand_socket(session, sock)) {
    return ssh_failure(s, "Cannot set up the SSH session");
  }
  // The socket is ours: libssh's host and port only name the host in
  // known_hosts.
  if (ssh_options_set(s, SSH_OPTIONS_HOST, route.key_name.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &route.key_port) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_USER, route.user.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, snapshot.path().c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, CIPHERS) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, CIPHERS) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs) < 0) {
    return ssh_failure(s, "Cannot set up the SSH session");
  }
  ssh_set_blocking(s, 0);

  const std::string where = host + " port " + std::to_string(port);
  auto deadline = Clock::now() + timeout;
  int rc;
  while ((rc = ssh_connect(s)) == SSH_AGAIN) {
    if (!wait_socket(s, deadline)) {
      return Error{ErrorKind::timeout, where + " did not complete the SSH handshake within " +
                                           seconds_text(timeout) + " s"};
    }
  }
  if (rc != SSH_OK) {
    if (auto refused = algorithms_refused(ssh_get_error(s), where)) {
      return Error{ErrorKind::ssh, *refused};
    }
    return ssh_failure(s, "The SSH handshake with " + where + " failed");
  }

  // A host seen for the first time has its key recorded by check_host_key;
  // the connection keeps that key's fingerprint for the user to see.
  auto recorded = check_host_key(s, known_hosts, known_file);
  if (!recorded.ok()) return recorded.error();
  Opened opened;
  if (recorded.value()) opened.new_host_key = host_key_fingerprint(s);
  opened.session = std::move(session);
  opened.where = where;
  return opened;
}

detail::Credentials credentials_for(const Route& route, const Login& login) {
  return detail::Credentials{login.password, login.use_keys, route.key_files};
}

// A ProxyJump hop, "[user@]host[:port]" (or "ssh://" before it), logged in
// the way the host itself is. Its own configuration applies to it, all but
// a ProxyJump of its own.
Result<std::pair<Route, Login>> jump_route(const std::string& spec, const Login& login) {
  std::string rest = spec.rfind("ssh://", 0) == 0 ? spec.substr(6) : spec;
  Login hop{"", 22, "", login.password, login.use_keys};
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    hop.user = rest.substr(0, at);
    rest.erase(0, at + 1);
  }
  std::string port_text;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) {
      return Error{ErrorKind::ssh, "The ProxyJump host " + spec + " cannot be read"};
    }
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
    rest = rest.substr(1, close - 1);
  } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
    port_text = rest.substr(colon + 1);
    rest.erase(colon);
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
      return Error{ErrorKind::ssh, "The ProxyJump host " + spec + " has no valid port"};
    }
    hop.port = std::stoi(port_text);
  }
  hop.host = rest;
  auto route = route_for(hop, false);
  if (!route.ok()) return route.error();
  return std::make_pair(std::move(route).value(), std::move(hop));
}

}  // namespace

namespace {

// Everything of a connection up to its login: the host's session with its
// key checked, the tunnels it rides on, and the login under way.
struct Prepared {
  Route route;
  Opened opened;
  std::vector<std::unique_ptr<detail::Tunnel>> tunnels;
  std::unique_ptr<detail::LoginAttempt> attempt;
};

Result<Prepared> prepare(const Login& login, std::chrono::milliseconds timeout) {
  // libssh writes to its socket with plain send(): a server that vanishes
  // mid-write must fail that write with EPIPE, not end the process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  std::call_once(ssh_init_once, [] { ssh_init(); });

  auto routed = route_for(login, true);
  if (!routed.ok()) return routed.error();
  Prepared p;
  p.route = std::move(routed).value();
  const Route& route = p.route;

  // The hops in order, each reached through the one before; the first over
  // TCP, as the host itself is without any.
  std::vector<std::pair<Route, Login>> hops;
  for (const auto& spec : route.jumps) {
    auto hop = jump_route(spec, login);
    if (!hop.ok()) return hop.error();
    hops.push_back(std::move(hop).value());
  }
  const Route& first = hops.empty() ? route : hops.front().first;
  auto connected = detail::connect_tcp(first.host, first.port, timeout);
  if (!connected.ok()) return connected.error();
  base::UniqueFd sock = std::move(connected).value();
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto at_hop = [&](Error e) {
      e.text = "At the jump host " + hops[i].second.host + ": " + e.text;
      return e;
    };
    auto opened = open_session(hops[i].first, std::move(sock), timeout);
    if (!opened.ok()) return at_hop(opened.error());
    auto logged_in =
        detail::log_in(opened.value().session.get(), credentials_for(hops[i].first, hops[i].second),
                       timeout, opened.value().where);
    if (!logged_in.ok()) return at_hop(logged_in.error());
    const Route& next = i + 1 < hops.size() ? hops[i + 1].first : route;
    auto tunnel = detail::Tunnel::open(std::move(opened.value().session), next.host, next.port,
                                       Clock::now() + timeout, hops[i].second.host, sock);
    if (!tunnel.ok()) return tunnel.error();
    p.tunnels.push_back(std::move(tunnel).value());
  }

  auto opened = open_session(route, std::move(sock), timeout);
  if (!opened.ok()) return opened.error();
  p.opened = std::move(opened).value();
  p.attempt = std::make_unique<detail::LoginAttempt>(
      p.opened.session.get(), credentials_for(route, login), timeout, p.opened.where);
  return p;
}

// The connection of a login that is done.
Result<std::shared_ptr<Connection>> finish(Prepared p, detail::Liveness liveness,
                                           detail::RoundHook each_round) {
  std::optional<std::string> banner = std::move(p.attempt->logged_in().banner);
  p.attempt.reset();
  // libssh keeps the last banner the server sent: PAM's messages during the
  // login (an expired password's "You are required to change your password
  // immediately") come after the one sent before it.
  if (char* last = ssh_get_issue_banner(p.opened.session.get())) {
    std::string text(last, strnlen(last, detail::MAX_BANNER));
    ssh_string_free_char(last);
    if (!text.empty()) banner = std::move(text);
  }
  std::shared_ptr<SessionLoop> loop;
  try {
    // What the server sent at login, for a file session that it ends
    // before the file service started (an expired password's reason).
    std::string login_banner =
        banner ? banner->substr(0, std::min(banner->size(), detail::MAX_LOGIN_BANNER)) : "";
    loop = std::make_shared<SessionLoop>(std::move(p.opened.session), liveness,
                                         std::move(each_round), std::move(login_banner));
  } catch (const std::exception& e) {
    return Error{ErrorKind::other,
                 std::string("Cannot start the connection's thread: ") + e.what()};
  }
  auto connection =
      std::make_shared<ConnectionImpl>(std::move(loop), std::move(p.opened.new_host_key),
                                       std::move(banner), p.route.user, std::move(p.tunnels));
  connection->prepare_spare();
  return std::shared_ptr<Connection>(std::move(connection));
}

class PendingLoginImpl final : public PendingLogin {
 public:
  PendingLoginImpl(Prepared p, LoginQuestion q) : p_(std::move(p)), question_(std::move(q)) {}

  const LoginQuestion& question() const override { return question_; }

  Result<std::shared_ptr<Connection>> answer(const std::string& text) override {
    if (!p_.attempt) return Error{ErrorKind::other, "The login is over"};
    auto next = p_.attempt->answer(text);
    if (!next.ok()) {
      p_.attempt.reset();
      return next.error();
    }
    if (next.value()) {
      question_ = *next.value();
      return std::shared_ptr<Connection>();
    }
    auto done = finish(std::move(p_), detail::Liveness{}, {});
    p_.attempt.reset();
    return done;
  }

 private:
  Prepared p_;
  LoginQuestion question_;
};

}  // namespace

Result<LoginStep> open_connection_asking(const Login& login, std::chrono::milliseconds timeout,
                                         std::optional<std::string>* new_host_key) {
  auto prepared = prepare(login, timeout);
  if (!prepared.ok()) return prepared.error();
  if (new_host_key) *new_host_key = prepared.value().opened.new_host_key;
  auto ran = prepared.value().attempt->run();
  if (!ran.ok()) return ran.error();
  LoginStep step;
  if (ran.value()) {
    step.pending =
        std::make_unique<PendingLoginImpl>(std::move(prepared).value(), std::move(*ran.value()));
    return step;
  }
  auto done = finish(std::move(prepared).value(), detail::Liveness{}, {});
  if (!done.ok()) return done.error();
  step.connection = std::move(done).value();
  return step;
}

Result<std::shared_ptr<Connection>> detail::open_connection(const Login& login,
                                                            std::chrono::milliseconds timeout,
                                                            detail::Liveness liveness,
                                                            detail::RoundHook each_round) {
  auto prepared = prepare(login, timeout);
  if (!prepared.ok()) return prepared.error();
  auto ran = prepared.value().attempt->run();
  if (!ran.ok()) return ran.error();
  if (ran.value()) {
    return Error{ErrorKind::login_method, "The server asks for more than the password (\"" +
                                              ran.value()->prompt +
                                              "\"), which cannot be answered here."};
  }
  return finish(std::move(prepared).value(), liveness, std::move(each_round));
}

// A prompt no password, file name or command output can hold by chance.
std::string sudo_prompt() {
  static constexpr char HEX[] = "0123456789abcdef";
  std::random_device random;
  std::string prompt = "quillmere-sudo-";
  for (int i = 0; i < 4; ++i) {
    for (unsigned bits = random(), n = 0; n < 8; ++n, bits >>= 4) prompt += HEX[bits & 15];
  }
  return prompt + ":";
}

namespace {

// A sudo run up to the end of the wait for its command.
struct SudoRun {
  std::unique_ptr<Command> command;
  std::string prompt;
  bool refused = false;               // sudo asked again after the password
  std::optional<Error> wait_failure;  // a wait for the prompt or the end failed
};

// Fails only when the command could not be started or fed. With
// `output_path`, the command's standard output is appended to that file,
// which the login user's shell opens before sudo starts.
Result<SudoRun> start_sudo(Connection& connection, const std::vector<std::string>& words,
                           std::string_view password,
                           const std::optional<std::string>& output_path) {
  // The terminal stops echoing before sudo starts, so the password never
  // shows in the output; sudo asks with a prompt of our own, so the output
  // tells when it asks, and when it asks again. The prompt is only in the
  // exec request, which the terminal never echoes.
  SudoRun run;
  run.prompt = sudo_prompt();
  std::string script = "stty -echo 2>/dev/null; exec sudo -S -p " + shell_quote(run.prompt) + " --";
  for (const auto& w : words) {
    script += ' ';
    script += shell_quote(w);
  }
  if (output_path) script += " >> " + shell_quote(*output_path);
  auto cmd = connection.run_command(portable_command(script), true, std::nullopt);
  if (!cmd.ok()) return cmd.error();
  run.command = std::move(cmd.value());
  Command& ours = *run.command;
  // The password goes out once sudo has asked (with cached credentials it
  // never asks). A refused password would leave sudo asking again for ever
  // (it flushes the terminal's input before each prompt), so its second
  // prompt ends the wait and releasing the channel hangs it up.
  auto asked = ours.wait_exit_or_output(run.prompt, 0);
  if (!asked.ok()) {
    run.wait_failure = asked.error();
    return run;
  }
  if (!asked.value()) return run;
  std::string line(password);
  line += '\n';
  if (auto w = ours.write_stdin(line); !w.ok()) return w.error();
  if (auto f = ours.flush_stdin(); !f.ok()) return f.error();
  auto again = ours.wait_exit_or_output(run.prompt, *asked.value() + run.prompt.size());
  if (!again.ok()) {
    run.wait_failure = again.error();
  } else {
    run.refused = again.value().has_value();
  }
  return run;
}

// The output after sudo's last prompt, without carriage returns (the
// terminal's line ends) or white space at either end, cut at
// MAX_PRIVILEGED_MESSAGE bytes on a character boundary.
std::string privileged_message(std::string_view output, std::string_view prompt) {
  if (const auto at = output.rfind(prompt); !prompt.empty() && at != std::string_view::npos) {
    output.remove_prefix(at + prompt.size());
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!output.empty() && space(output.front())) output.remove_prefix(1);
  // One byte past the bound shows whether the cut splits a character.
  std::string text;
  for (const char c : output) {
    if (c == '\r') continue;
    text.push_back(c);
    if (text.size() > MAX_PRIVILEGED_MESSAGE) break;
  }
  if (text.size() > MAX_PRIVILEGED_MESSAGE) {
    std::size_t keep = MAX_PRIVILEGED_MESSAGE;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
  }
  while (!text.empty() && space(text.back())) text.pop_back();
  return text;
}

// sudo for a login without a password to give it (one made with keys):
// -n has sudo fail at once where it would ask. Its messages are read in
// the C locale, which every host has. Standard output goes where
// `output_path` says, as in start_sudo.
Result<void> run_sudo_without_password(Connection& connection,
                                       const std::vector<std::string>& words, bool checked,
                                       const std::optional<std::string>& output_path) {
  std::string script = "exec env LC_ALL=C sudo -n --";
  for (const auto& w : words) {
    script += ' ';
    script += shell_quote(w);
  }
  if (output_path) script += " >> " + shell_quote(*output_path);
  auto cmd = connection.run_command(portable_command(script), false, std::nullopt);
  if (!cmd.ok()) return cmd.error();
  auto status = cmd.value()->wait_exit_status();
  if (!status.ok()) return status.error();
  if (status.value() == 0) return {};
  auto err = cmd.value()->read_stderr();
  const std::string said = err.ok() ? err.value() : "";
  if (said.find("sudo: a password is required") != std::string::npos) {
    return Error{ErrorKind::permission_denied, SUDO_NEEDS_PASSWORD};
  }
  if (!checked) return {};
  std::string text = privileged_message(said, "");
  if (text.empty()) {
    text = "The privileged command ended with exit status " + std::to_string(status.value());
  }
  return Error{ErrorKind::other, std::move(text)};
}

// run_privileged_checked, the command's standard output going where
// start_sudo's `output_path` says.
Result<void> checked(Connection& connection, const std::vector<std::string>& words,
                     std::string_view password, const std::optional<std::string>& output_path) {
  if (password.empty()) return run_sudo_without_password(connection, words, true, output_path);
  auto run = start_sudo(connection, words, password, output_path);
  if (!run.ok()) return run.error();
  SudoRun& r = run.value();
  if (r.wait_failure) return *r.wait_failure;
  if (r.refused) return Error{ErrorKind::permission_denied, "sudo refused the password"};
  auto status = r.command->wait_exit_status();
  if (!status.ok()) return status.error();
  if (status.value() == 0) return {};
  // The output ends with the channel, just after the exit status.
  auto output = r.command->read_stdout();
  std::string text = output.ok() ? privileged_message(output.value(), r.prompt) : "";
  if (text.empty()) {
    text = "The privileged command ended with exit status " + std::to_string(status.value());
  }
  return Error{ErrorKind::other, std::move(text)};
}

}  // namespace

Result<void> run_privileged(Connection& connection, const std::vector<std::string>& words,
                            std::string_view password) {
  if (password.empty()) return run_sudo_without_password(connection, words, false, std::nullopt);
  // Success and failure of the command look the same to the caller.
  auto run = start_sudo(connection, words, password, std::nullopt);
  if (!run.ok()) return run.error();
  return {};
}

Result<void> run_privileged_checked(Connection& connection, const std::vector<std::string>& words,
                                    std::string_view password) {
  return checked(connection, words, password, std::nullopt);
}

Result<void> run_privileged_appending(Connection& connection, const std::vector<std::string>& words,
                                      std::string_view password, const std::string& output_path) {
  return checked(connection, words, password, output_path);
}

}  // namespace quillmere::ssh
