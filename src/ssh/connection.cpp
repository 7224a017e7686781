// open_connection, the Connection that owns a SessionLoop, Command on an exec
// channel, and run_privileged.

#include "ssh/connection.hpp"

#include <libssh/libssh.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ssh/file_session_impl.hpp"
#include "ssh/session_loop.hpp"
#include "ssh/shell.hpp"
#include "ssh/tcp_connect.hpp"

namespace quillmere::ssh {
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

// Frees a session that has not been handed to a loop, and closes its socket
// unless libssh already did: libssh leaves a socket it was given open on
// disconnect and free, but closes it itself when the connection fails under
// it, and a second close could hit a descriptor reused by another thread.
struct Handshake {
  int fd = -1;
  ssh_session session = nullptr;
  bool handed = false;  // SSH_OPTIONS_FD was set
  ~Handshake() {
    bool open = fd >= 0 && (!handed || (session && ssh_get_fd(session) != SSH_INVALID_SOCKET));
    if (session) {
      if (ssh_is_connected(session)) ssh_disconnect(session);
      ssh_free(session);
    }
    if (open) ::close(fd);
  }
};

std::string seconds_text(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", d.count() / 1000.0);
  return buf;
}

std::string home_directory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Waits until the session's socket can make progress or the deadline passes.
bool wait_socket(ssh_session s, Clock::time_point deadline) {
  pollfd p{};
  p.fd = ssh_get_fd(s);
  p.events = POLLIN;
  if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) p.events |= POLLOUT;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let libssh report it
  }
}

class CommandImpl final : public Command {
 public:
  CommandImpl(std::shared_ptr<SessionLoop> loop, std::shared_ptr<ChannelState> channel,
              std::optional<std::chrono::milliseconds> read_timeout)
      : loop_(std::move(loop)), c_(std::move(channel)), timeout_(read_timeout) {}

  ~CommandImpl() override {
    {
      std::lock_guard lock(loop_->mutex);
      c_->released = true;
    }
    loop_->wake();
  }

  // Waits for the channel's exec request to be answered.
  Result<void> wait_started() {
    std::unique_lock lock(loop_->mutex);
    auto deadline = Clock::now() + detail::WAIT_CHANNEL_START;
    while (!c_->started) {
      if (auto b = loop_->broken(*c_)) return Error{ErrorKind::ssh, *b};
      if (loop_->changed.wait_until(lock, deadline) == std::cv_status::timeout && !c_->started) {
        return Error{ErrorKind::timeout, "The server did not start the command within " +
                                             seconds_text(detail::WAIT_CHANNEL_START) + " s"};
      }
    }
    return {};
  }

  Result<void> write_stdin(std::string_view data) override {
    {
      std::lock_guard lock(loop_->mutex);
      if (auto b = loop_->broken(*c_)) return Error{ErrorKind::ssh, *b};
      if (c_->eof_requested) return Error{ErrorKind::other, "Standard input is already ended"};
      if (!data.empty()) c_->queue(std::string(data));
    }
    loop_->wake();
    return {};
  }

  Result<void> flush_stdin() override {
    auto bound = timeout_ ? *timeout_ : std::chrono::milliseconds(detail::WAIT_STDIN_FLUSH);
    std::unique_lock lock(loop_->mutex);
    auto deadline = Clock::now() + bound;
    while (c_->out_bytes > 0 && !c_->remote_closed) {
      if (auto b = loop_->broken(*c_)) return Error{ErrorKind::ssh, *b};
      if (loop_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
          c_->out_bytes > 0) {
        return Error{ErrorKind::timeout,
                     "The command did not take its input within " + seconds_text(bound) + " s"};
      }
    }
    return {};
  }

  Result<void> end_stdin() override {
    {
      std::lock_guard lock(loop_->mutex);
      if (auto b = loop_->broken(*c_)) return Error{ErrorKind::ssh, *b};
      c_->eof_requested = true;
    }
    loop_->wake();
    return {};
  }

  // Waits until the command ends or its standard output shows `text`.
  // Gives whether the text was seen.
  Result<bool> wait_exit_or_output(std::string_view text) {
    bool seen = false;
    auto r = wait_for([&] {
      seen = c_->stdout_data.find(text) != std::string::npos;
      return seen || c_->exit_status.has_value() || c_->remote_closed;
    });
    if (!r.ok()) return r.error();
    return seen;
  }

  Result<std::string> read_stdout() override { return read_stream(false); }
  Result<std::string> read_stderr() override { return read_stream(true); }

  void cancel() override {
    {
      std::lock_guard lock(loop_->mutex);
      if (!c_->failure) c_->failure = "The command was cancelled";
      c_->released = true;
    }
    loop_->wake();
    loop_->changed.notify_all();
  }

  Result<int> wait_exit_status() override {
    auto r = wait_for([&] { return c_->exit_status.has_value() || c_->remote_closed; });
    if (!r.ok()) return r.error();
    std::lock_guard lock(loop_->mutex);
    if (c_->exit_status) return *c_->exit_status;
    return Error{ErrorKind::ssh, "The command ended without an exit status"};
  }

 private:
  Result<std::string> read_stream(bool err) {
    auto r = wait_for([&] { return c_->remote_eof; });
    if (!r.ok()) return r.error();
    std::lock_guard lock(loop_->mutex);
    std::string out = std::move(err ? c_->stderr_data : c_->stdout_data);
    (err ? c_->stderr_data : c_->stdout_data).clear();
    return out;
  }

  // Waits until done() holds. With a read time-out, fails when nothing
  // arrives from the server for that long; without one, waits as long as the
  // command runs (a lost or closed connection still ends the wait).
  template <class Done>
  Result<void> wait_for(Done done) {
    std::unique_lock lock(loop_->mutex);
    std::uint64_t seen = c_->progress;
    auto deadline = timeout_ ? Clock::now() + *timeout_ : Clock::time_point::max();
    while (!done()) {
      if (auto b = loop_->broken(*c_)) return Error{ErrorKind::ssh, *b};
      if (!timeout_) {
        loop_->changed.wait(lock);
        continue;
      }
      loop_->changed.wait_until(lock, deadline);
      if (done()) break;
      if (c_->progress != seen) {
        seen = c_->progress;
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
  ConnectionImpl(std::shared_ptr<SessionLoop> loop, std::optional<std::string> new_host_key)
      : loop_(std::move(loop)), new_host_key_(std::move(new_host_key)) {}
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

  Result<std::unique_ptr<FileSession>> open_file_session() override {
    return detail::open_file_session(loop_);
  }

  void close() override { loop_->shutdown(); }

  std::optional<std::string> new_host_key() const override { return new_host_key_; }
  bool lost() const override { return loop_->ended(); }

 private:
  // Fixed after construction
  std::shared_ptr<SessionLoop> loop_;
  std::optional<std::string> new_host_key_;
};

// The server's host key as a user compares it: "SHA256:..." and its type.
std::optional<std::string> host_key_fingerprint(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return std::nullopt;
  const std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owned(key, ssh_key_free);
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

Error ssh_failure(ssh_session s, const std::string& what) {
  const char* why = ssh_get_error(s);
  return Error{ErrorKind::ssh, what + (why && *why ? std::string(": ") + why : "")};
}

// Checks the presented host key against the known-hosts file; records a key
// of a host that has no line yet.
Result<void> check_host_key(ssh_session s, const std::string& host, int port,
                            const std::string& file) {
  std::string name = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return Error{ErrorKind::ssh,
                   "The host key of " + name + " does not match the known-hosts file " + file};
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
      std::string dir = file.substr(0, file.rfind('/'));
      ::mkdir(dir.c_str(), 0700);
      // A file that cannot be written leaves the connection usable; the key
      // is then checked again, and offered for recording, at the next attempt.
      (void)ssh_session_update_known_hosts(s);
      return {};
    }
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
  return detail::open_connection(host, port, user, password, timeout, detail::Liveness{});
}

Result<std::shared_ptr<Connection>> detail::open_connection(const std::string& host, int port,
                                                            const std::string& user,
                                                            const std::string& password,
                                                            std::chrono::milliseconds timeout,
                                                            detail::Liveness liveness) {
  // libssh writes to its socket with plain send(): a server that vanishes
  // mid-write must fail that write with EPIPE, not end the process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  std::call_once(ssh_init_once, [] { ssh_init(); });
  auto fd = detail::connect_tcp(host, port, timeout);
  if (!fd.ok()) return fd.error();
  int sock = fd.value();
  // Released on failure by the guard, else by the loop once it owns them.
  Handshake guard{sock, ssh_new()};
  ssh_session s = guard.session;
  if (!s) return Error{ErrorKind::other, "Cannot make an SSH session"};
  const std::string home = home_directory();
  const std::string known_hosts = home + "/.ssh/known_hosts";
  bool no = false;
  long secs = std::max<long>(1, static_cast<long>(timeout.count() / 1000));
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_FD, &sock) < 0) {
    return ssh_failure(s, "Cannot set up the SSH session");
  }
  guard.handed = true;
  if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) < 0 ||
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
  if (rc != SSH_OK) return ssh_failure(s, "The SSH handshake with " + where + " failed");

  // A host seen for the first time has its key recorded by check_host_key;
  // the connection keeps that key's fingerprint for the user to see.
  const auto seen_before = ssh_session_is_known_server(s);
  const bool first_contact =
      seen_before == SSH_KNOWN_HOSTS_UNKNOWN || seen_before == SSH_KNOWN_HOSTS_NOT_FOUND;
  auto known = check_host_key(s, host, port, known_hosts);
  if (!known.ok()) return known.error();
  std::optional<std::string> new_host_key;
  if (first_contact) new_host_key = host_key_fingerprint(s);

  deadline = Clock::now() + timeout;
  while ((rc = ssh_userauth_password(s, nullptr, password.c_str())) == SSH_AUTH_AGAIN) {
    if (!wait_socket(s, deadline)) {
      return Error{ErrorKind::timeout,
                   where + " did not answer the login within " + seconds_text(timeout) + " s"};
    }
  }
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    return Error{ErrorKind::authentication, "The server rejected the user name or password"};
  }
  if (rc != SSH_AUTH_SUCCESS) return ssh_failure(s, "Login at " + where + " failed");

  guard.fd = -1;
  guard.session = nullptr;
  auto loop = std::make_shared<SessionLoop>(s, sock, liveness);
  return std::shared_ptr<Connection>(
      std::make_shared<ConnectionImpl>(std::move(loop), std::move(new_host_key)));
}

Result<void> run_privileged(Connection& connection, const std::vector<std::string>& words,
                            std::string_view password) {
  std::string command = "sudo -S";
  for (const auto& w : words) {
    command += ' ';
    command += shell_quote(w);
  }
  auto cmd = connection.run_command(command, true, std::nullopt);
  if (!cmd.ok()) return cmd.error();
  std::string line(password);
  line += '\n';
  if (auto w = cmd.value()->write_stdin(line); !w.ok()) return w.error();
  if (auto f = cmd.value()->flush_stdin(); !f.ok()) return f.error();
  // Success and failure of the command look the same to the caller. A
  // refused password would leave sudo asking again for ever (it flushes the
  // terminal's input before each prompt), so its "try again" ends the wait
  // and releasing the channel hangs it up.
  if (auto* ours = dynamic_cast<CommandImpl*>(cmd.value().get())) {
    (void)ours->wait_exit_or_output("try again");
  } else {
    (void)cmd.value()->wait_exit_status();
  }
  return {};
}

}  // namespace quillmere::ssh
