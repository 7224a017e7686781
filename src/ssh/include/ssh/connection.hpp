#pragma once
// Connection: one logged-in SSH-2 connection, with exec channels (Command) and
// SFTP version 3 file sessions (FileSession) opened on it.
// Each Connection owns one thread that alone drives its libssh session; every
// public method here may be called from any thread, concurrently, and posts
// its work to that thread. No operation waits for another operation to end:
// a silent command, a listing and an upload on one connection all progress.
//
// Bounds of the waits: opening a channel and having its exec or subsystem
// request accepted, 60 s; each SFTP reply (for pipelined reads and writes:
// any reply), 60 s; a command's stdin flush, its read time-out or else 60 s;
// a command's reads and exit status, its read time-out since the last data
// from the server, or as long as the command runs without one. A connection
// that is closed or lost ends every wait at once with a failure carrying a
// text; one that goes silent while anything waits on it gets a keep-alive
// request after 15 s and is taken as lost after 45 s without any answer.
// Uploads hold at most 4 MiB unacknowledged on each channel they write
// through (a file written past 16 MiB also goes through up to three further
// file sessions of the connection, which it lets go again, see
// RemoteFile), whole-file reads keep 4 MiB requested.
//
// Bounds of memory: a whole-file read holds at most the caller's bound plus
// one byte; a command's standard output and standard error together hold at
// most MAX_COMMAND_OUTPUT bytes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillmere::ssh {

class Command;
class FileSession;

// What an exec channel keeps of a command's standard output and standard
// error together. Past it, further bytes are dropped, the command is ended
// (see Command::cancel), the channel is closed and both streams end
// (Command::output_cut() then says so).
inline constexpr std::size_t MAX_COMMAND_OUTPUT = 16 * 1024 * 1024;

// What one folder's listing may hold (a server that sends names without
// end): its entries, and the bytes of their names, owners and groups.
inline constexpr std::size_t MAX_LISTING_ENTRIES = 1'000'000;
inline constexpr std::size_t MAX_LISTING_BYTES = 64 * 1024 * 1024;

class Connection {
 public:
  virtual ~Connection() = default;

  // Opens a new session channel and runs `command` in an exec request.
  // With `pty`, a pseudo-terminal is requested first. With `read_timeout`,
  // every later wait for data from the command fails after that long with
  // ErrorKind::timeout.
  virtual base::Result<std::unique_ptr<Command>> run_command(
      std::string_view command, bool pty,
      std::optional<std::chrono::milliseconds> read_timeout) = 0;

  // Opens the "sftp" subsystem on a new channel and starts the version 3
  // handshake. It returns once the channel is open: the handshake travels
  // with the first requests, so a refused subsystem or an unusable version
  // is reported by the first operation on the session.
  virtual base::Result<std::unique_ptr<FileSession>> open_file_session() = 0;

  // Ends the connection. Operations in flight and all later ones fail with a
  // text. Idempotent; never reports a failure; safe while other threads use
  // the connection.
  virtual void close() = 0;

  // When this connection met its host for the first time (its key was then
  // added to known_hosts): that key's SHA256 fingerprint and type, as
  // "SHA256:... (ssh-ed25519)". Otherwise nullopt.
  virtual std::optional<std::string> new_host_key() const { return std::nullopt; }

  // The text the server sent before the login (its banner), when it sent
  // one; at most 8 KiB of it, as sent.
  virtual std::optional<std::string> banner() const { return std::nullopt; }

  // The user name the connection logged in as.
  virtual std::string user() const { return {}; }

  // Whether the connection has ended, lost or closed: every later operation
  // on it fails, and only a new connection helps.
  virtual bool lost() const { return false; }
};

// What a login is tried with.
struct Login {
  // A host name, an address, or a Host alias of the user's SSH
  // configuration (see ssh_config.hpp), whose HostName, Port, User,
  // IdentityFile and HostKeyAlias then apply.
  std::string host;
  int port = 22;  // 22 lets the configuration's Port apply
  // Empty: the configuration's User, else the local user's name.
  std::string user;
  // For password and keyboard-interactive logins, and as a key file's
  // passphrase. Empty: none typed.
  std::string password;
  // Tries the keys of the agent (SSH_AUTH_SOCK), then the configuration's
  // IdentityFile entries (else ~/.ssh/id_ed25519, id_ecdsa, id_rsa) first.
  bool use_keys = false;
};

// Connects to the login's host, checks its host key against known_hosts
// (under HostKeyAlias when the configuration gives one, else the host name
// and port), and logs in as ssh does: with `use_keys` the keys first, then
// keyboard-interactive (the password answers its hidden prompt), then
// password. Failure kinds as below, and login_method when nothing given fits
// what the server accepts (its text names the server's methods). A host the
// configuration sends through ProxyJump is reached through each jump host
// in turn (a direct-tcpip channel on the hop before), every hop's key
// checked and recorded the same way and every hop logged in with the same
// password and keys; a hop's failure says which hop.
base::Result<std::shared_ptr<Connection>> open_connection(const Login& login,
                                                          std::chrono::milliseconds timeout);

// What a server asks through keyboard-interactive that the password cannot
// answer (a one-time code, a second question): its texts as it sent them,
// each cut at MAX_QUESTION_TEXT bytes.
struct LoginQuestion {
  std::string name;
  std::string instruction;
  std::string prompt;
  bool echo = false;  // the answer may be shown as it is typed
};
inline constexpr std::size_t MAX_QUESTION_TEXT = 1024;

// A login the server has not finished because it asked a LoginQuestion.
// Owned by one caller; call from one thread at a time. Dropping it ends
// the attempt (and the server's own LoginGraceTime ends it anyway).
class PendingLogin {
 public:
  virtual ~PendingLogin() = default;
  virtual const LoginQuestion& question() const = 0;
  // Sends the answer and goes on, within the login's timeout again. Gives
  // the connection once logged in, or nullptr when the server asks again
  // (question() then holds the new question). Failures as open_connection's;
  // a refused answer is authentication. After a failure the attempt is over.
  virtual base::Result<std::shared_ptr<Connection>> answer(const std::string& text) = 0;
};

// open_connection for a caller that can ask the user: a question of the
// server, instead of failing the login, comes back as a PendingLogin
// (`connection` then null). Jump hosts are not asked for: a question of one
// fails the attempt.
//
// With `new_host_key`, a host met for the first time has the fingerprint of
// the key recorded for it put there (as Connection::new_host_key gives it)
// as soon as the key is recorded, so a login that then fails can show it too.
struct LoginStep {
  std::shared_ptr<Connection> connection;
  std::unique_ptr<PendingLogin> pending;
};
base::Result<LoginStep> open_connection_asking(const Login& login,
                                               std::chrono::milliseconds timeout,
                                               std::optional<std::string>* new_host_key = nullptr);

// Connects to host:port, checks the host key against the user's known_hosts
// (appending a line for a host seen for the first time), and logs in with
// the password. `timeout` bounds the TCP connect (all addresses together),
// then the SSH handshake, then the login. Failure kinds: authentication
// (password refused), ssh (any other protocol failure, a host key that does
// not match known_hosts included), timeout, os (refused, unreachable, name
// not resolved), other. known_hosts is $HOME/.ssh/known_hosts (the password
// database's home when HOME is unset), read afresh at every call; when it
// cannot be written the connection still opens. Call from any thread; the
// handshake runs on the calling thread, before the connection's own thread
// takes over the session.
base::Result<std::shared_ptr<Connection>> open_connection(const std::string& host, int port,
                                                          const std::string& user,
                                                          const std::string& password,
                                                          std::chrono::milliseconds timeout);

// A command started by Connection::run_command. Owned by the one request that
// started it; call from one thread at a time. Destroying it releases the
// channel without waiting for the command.
class Command {
 public:
  virtual ~Command() = default;
  // Queues bytes for the command's standard input.
  virtual base::Result<void> write_stdin(std::string_view data) = 0;
  // Waits until everything written so far has been handed to the channel.
  virtual base::Result<void> flush_stdin() = 0;
  // Sends end-of-file on standard input.
  virtual base::Result<void> end_stdin() = 0;
  // Reads standard output, then standard error, to the end of each stream.
  // Both streams are buffered from the start, so either order is safe.
  virtual base::Result<std::string> read_stdout() = 0;
  virtual base::Result<std::string> read_stderr() = 0;
  // Whether the output passed MAX_COMMAND_OUTPUT and was cut there (the
  // streams then ended early and the channel was closed).
  virtual bool output_cut() const = 0;
  // Waits until the command has ended and gives its exit status.
  virtual base::Result<int> wait_exit_status() = 0;
  // Waits until the command ends or its standard output shows `text` at or
  // after `from` (the output is kept until read). Gives where the text was
  // seen, if it was.
  virtual base::Result<std::optional<std::size_t>> wait_exit_or_output(std::string_view text,
                                                                       std::size_t from) = 0;
  // Ends the command, from any thread, while another may be waiting on it:
  // every wait of the command fails at once with a text, and the command's
  // process group on the server gets TERM, KILL 2 s later if it is still
  // there, before the channel closes. A command whose output passes
  // MAX_COMMAND_OUTPUT is ended the same way. Releasing a command without
  // cancel() leaves it running (a removal started and let go finishes).
  virtual void cancel() = 0;
};

// Attributes of one remote object as SFTP gives them; fields the server left
// out stay zero.
struct Attributes {
  std::uint32_t mode = 0;  // POSIX type and permission bits
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t mtime = 0;  // seconds since 1970-01-01 00:00 UTC
  std::int64_t atime = 0;

  // The file type held in `mode`.
  static constexpr std::uint32_t TYPE_MASK = 0170000;
  bool is_dir() const { return (mode & TYPE_MASK) == 0040000; }
  bool is_regular() const { return (mode & TYPE_MASK) == 0100000; }
  bool is_link() const { return (mode & TYPE_MASK) == 0120000; }
};

struct DirEntry {
  std::string name;
  Attributes attrs;  // of the entry itself (a link's own)
  // The owner and group names the server wrote into the entry's long name;
  // empty when it gave none that could be read.
  std::string owner;
  std::string group;
};

// Whether two sets of attributes tell the same object in all that SFTP v3
// gives: type and mode bits, size, owner, group, access and modification
// times. Version 3 has no inode number, so two files alike in all of these
// look the same.
bool same_attributes(const Attributes& a, const Attributes& b);

// A remote file open for writing. Writes are pipelined: write() returns once
// the piece is queued, blocking only while the bounded amount in flight is
// full; a failure of an earlier piece is reported by a later write() or by
// close(). Destroying it without close() abandons the file.
//
// A file written past 16 MiB on its own session's channel is also written
// through further file sessions of the same connection (at most three per
// connection, and only where no other account can change the file's name:
// a folder of the user's or root's that is sticky or writable by its owner
// alone), each with a handle of its own on the file: one SSH channel
// carries only what the server's window allows per round trip. They never
// wait for a session of the server's, and give theirs up as soon as
// another channel waits for one. Every operation below first ends them,
// so it sees every byte written.
//
// The operations on the open file itself (attributes, set_owner,
// set_permissions, named_by) act on the file the handle holds, whatever its
// name now leads to, so no link put in its place is ever followed. Each
// goes out behind the writes and is answered once every write is
// acknowledged; a failed write is reported instead of its answer.
class RemoteFile {
 public:
  virtual ~RemoteFile() = default;
  virtual base::Result<void> write(std::string_view piece) = 0;
  // write(), taking the piece over instead of copying it.
  virtual base::Result<void> write_owned(std::string&& piece) {
    return write(std::string_view(piece));
  }
  // FSTAT: the held file's attributes.
  virtual base::Result<Attributes> attributes() = 0;
  // FSETSTAT: the owner and group, or the permission bits (07777).
  virtual base::Result<void> set_owner(std::uint32_t uid, std::uint32_t gid) = 0;
  virtual base::Result<void> set_permissions(std::uint32_t mode) = 0;
  // Whether `path` itself (LSTAT: a link is not followed) is the held file,
  // as far as same_attributes can tell; false when it names nothing. The
  // FSTAT and the LSTAT go out together; the name may change again as soon
  // as the answer has come.
  virtual base::Result<bool> named_by(const std::string& path) = 0;
  // Closes the handle and waits for every piece and the close to be
  // acknowledged (the CLOSE goes out behind the last piece); a failed piece
  // is reported before a failed close.
  virtual base::Result<void> close() = 0;
  // close(), the permission bits (07777) set on the held file first
  // (FSETSTAT) in the same round trip; a failed FSETSTAT is reported after
  // a failed piece and before a failed close.
  virtual base::Result<void> close_with_permissions(std::uint32_t mode) = 0;
  // For a file being given up: drops what is not yet sent, closes every
  // handle on the file and waits until the server has answered each close,
  // whatever the writes before it did. A file removed afterwards holds no
  // space once the removal is answered. Nothing is reported; the file is
  // closed.
  virtual void discard() = 0;
};

// An SFTP version 3 session on its own channel. Owned by one request; call
// from one thread at a time. Permission denied (SFTP status 3) is reported as
// ErrorKind::permission_denied. Paths go to the server unchanged.
class FileSession {
 public:
  virtual ~FileSession() = default;
  // Entries in the server's order; "." and ".." are left out, and so is a
  // name holding "/" or NUL, which no path could name again. A listing
  // fails once it passes MAX_LISTING_ENTRIES entries or MAX_LISTING_BYTES
  // bytes of names.
  virtual base::Result<std::vector<DirEntry>> list(const std::string& path) = 0;
  struct Listing {
    std::vector<DirEntry> entries;
    // For each entry that is a symbolic link, in order: its target's
    // attributes (a stat that follows links) or why they could not be had.
    std::vector<base::Result<Attributes>> link_targets;
  };
  // list(), with each link's stat (of the path `stat_path` gives for its
  // name) sent as soon as its batch of names arrives. The stats of
  // `likely_links` (names that were links when the folder was listed
  // before) go out with the first READDIRs, so a folder listed again need
  // not wait a round trip for its last links: a name that is a link still
  // takes that stat's answer, and one that is not is left out.
  virtual base::Result<Listing> list_with_link_targets(
      const std::string& path, const std::vector<std::string>& likely_links,
      const std::function<std::string(const std::string&)>& stat_path) = 0;
  // Follows symbolic links.
  virtual base::Result<Attributes> stat(const std::string& path) = 0;
  // A symbolic link's own attributes (LSTAT): never follows it.
  virtual base::Result<Attributes> link_stat(const std::string& path) = 0;
  // REALPATH: the server's absolute form of `path`; "." gives the folder the
  // session starts in (the account's home, or a chroot's start folder).
  // Fails unless the server names exactly one absolute path.
  virtual base::Result<std::string> real_path(const std::string& path) = 0;
  // One stat per path, all sent before the first reply is awaited.
  virtual std::vector<base::Result<Attributes>> stat_many(
      const std::vector<std::string>& paths) = 0;
  // The whole file, read with pipelined requests. Reading stops once more
  // than `max_size` bytes have arrived, whatever the file's size claims
  // (/dev/zero, a growing file), and fails with ErrorKind::too_large.
  virtual base::Result<std::string> read_file(const std::string& path, std::uint64_t max_size) = 0;
  // Stats `path` (following links) and opens it for reading in one round
  // trip, then reads it whole when its size is at most `limit`; nullopt, with
  // nothing read, when it is larger. The read holds the bound too, as
  // read_file does. A failed stat is reported before a
  // failed open.
  virtual base::Result<std::optional<std::string>> read_file_within(const std::string& path,
                                                                    std::uint64_t limit) = 0;
  // Opens for writing, creating the file or truncating it.
  virtual base::Result<std::unique_ptr<RemoteFile>> open_for_write(const std::string& path) = 0;
  // Creates a new file; fails when the path exists, leaving it untouched.
  // Without `permissions` the server's defaults apply; with them the file
  // never has wider mode bits than those, from its first moment on.
  virtual base::Result<std::unique_ptr<RemoteFile>> create_exclusive(
      const std::string& path, std::optional<std::uint32_t> permissions) = 0;
  base::Result<std::unique_ptr<RemoteFile>> create_exclusive(const std::string& path) {
    return create_exclusive(path, std::nullopt);
  }
  // Starts learning the permission bits (07777) this session's server gives
  // a new file made without attributes (0666 less its umask): an empty file
  // is created at `probe_path` (exclusively: a path that exists is left
  // alone) and stat'ed, both requests sent at once without waiting, so they
  // travel with the session's next request. The file is removed again once
  // their replies are taken in (by new_file_mode() or close()). Requires: a
  // path nobody else can know (a fresh random name) in a folder where new
  // files get the server's plain defaults. Once per session; later calls do
  // nothing.
  virtual void learn_new_file_mode(const std::string& probe_path) = 0;
  // What learn_new_file_mode found, waiting for its replies if they have not
  // come yet; nullopt when it was not started or the probe failed.
  virtual std::optional<std::uint32_t> new_file_mode() = 0;
  // SETSTAT: the owner and group, or the permission bits (07777), of a path.
  // Both follow a link at the path: for a file another account may rename,
  // use RemoteFile's own set_owner and set_permissions.
  virtual base::Result<void> set_owner(const std::string& path, std::uint32_t uid,
                                       std::uint32_t gid) = 0;
  virtual base::Result<void> set_permissions(const std::string& path, std::uint32_t mode) = 0;
  virtual base::Result<void> make_directory(const std::string& path) = 0;
  virtual base::Result<void> remove(const std::string& path) = 0;
  // RMDIR: removes an empty folder.
  virtual base::Result<void> remove_directory(const std::string& path) = 0;
  // The protocol's own rename; fails when `to` exists.
  virtual base::Result<void> rename(const std::string& from, const std::string& to) = 0;
  // Whether the server announced the extension (a name such as
  // "posix-rename@openssh.com") in its VERSION; waits for the handshake.
  virtual base::Result<bool> has_extension(std::string_view name) = 0;
  // posix-rename@openssh.com: `from` takes the place of `to` in one step,
  // replacing a file there. Requires: has_extension says the server has it.
  virtual base::Result<void> posix_rename(const std::string& from, const std::string& to) = 0;
  // statvfs@openssh.com: the bytes free to the login user (not those kept
  // for root) on the file system that holds `path`; nullopt when the server
  // does not offer the extension.
  virtual base::Result<std::optional<std::uint64_t>> free_space(const std::string& path) = 0;
  // Ends the session; never reports a failure. A probe file of
  // learn_new_file_mode is removed first (its removal waited for, within the
  // bound of an SFTP reply). The destructor closes too.
  virtual void close() = 0;
};

// Runs `sudo -S` followed by the words, each one word whatever it holds and
// under whatever login shell the account has (see portable_command), with a
// pseudo-terminal whose echo is turned off first, writes `password` + "\n"
// to its standard input once sudo asks for it, and waits for it to end.
// sudo asks with a prompt made afresh for each call; a second prompt after
// the password (a refused password, which sudo would otherwise ask for again
// for ever) ends the wait. The password itself never appears in the output.
// The wait has no bound of its own: a lost connection ends it (see above).
// Call from any thread; the command runs on an exec channel of `connection`.
//
// With an empty password (a login made with keys) it runs `sudo -n`
// instead, which never asks, and fails with ErrorKind::permission_denied
// and SUDO_NEEDS_PASSWORD when sudo would have asked.
//
// run_privileged ignores the command's exit status: it fails only when the
// command could not be started or fed.
inline constexpr const char* SUDO_NEEDS_PASSWORD =
    "This step needs sudo, and sudo needs your password: connect again with your password "
    "filled in.";
base::Result<void> run_privileged(Connection& connection, const std::vector<std::string>& words,
                                  std::string_view password);

// What a failure of run_privileged_checked keeps of the command's output.
inline constexpr std::size_t MAX_PRIVILEGED_MESSAGE = 4096;

// run_privileged, then the command's exit status, for callers that must not
// take a failed command for a done one. Fails with ErrorKind::permission_denied
// and "sudo refused the password" when sudo asked again, and with
// ErrorKind::other when the command (or sudo itself, refusing the account)
// ended with a status other than 0: the text is what it printed after sudo's
// prompt, carriage returns dropped, trimmed and cut at MAX_PRIVILEGED_MESSAGE
// bytes, or "The privileged command ended with exit status N" when it printed
// nothing. A failed wait fails too.
base::Result<void> run_privileged_checked(Connection& connection,
                                          const std::vector<std::string>& words,
                                          std::string_view password);

// run_privileged_checked with the command's standard output appended to
// `output_path`: the login user's shell opens that file (creating it, with
// the login user's rights, if it is not there) before sudo starts, so root
// never opens it. sudo's prompt and messages, and the command's standard
// error, still come back as above, and so does a failure's text.
base::Result<void> run_privileged_appending(Connection& connection,
                                            const std::vector<std::string>& words,
                                            std::string_view password,
                                            const std::string& output_path);

}  // namespace quillmere::ssh
