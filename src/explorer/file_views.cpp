// create_view, rename_view, delete_view, upload_view and download_view: the
// changes to the remote tree made from the listing, and moving files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "base/format.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "internal/leftovers.hpp"
#include "internal/paths.hpp"
#include "internal/picked_files.hpp"
#include "internal/registry.hpp"
#include "internal/shown_paths.hpp"
#include "internal/text.hpp"
#include "internal/views.hpp"
#include "ssh/connection.hpp"
#include "ssh/shell.hpp"

namespace quillmere::explorer {
namespace {

constexpr std::size_t NAME_MAX_BYTES = 255;

// The staging file of `file_name` in `folder`: the name, cut to fit, with an
// unpredictable part, hidden (a leading ".") when it sits beside its
// target; the last component stays within the usual limit of 255 bytes.
std::string staging_path(const std::string& folder, const std::string& file_name, bool hidden) {
  const std::string suffix = ".quillmere-" + base::to_hex(base::random_bytes(16));
  std::string name = hidden ? "." + file_name : file_name;
  if (name.size() + suffix.size() > NAME_MAX_BYTES) {
    std::size_t keep = NAME_MAX_BYTES - suffix.size();
    // Cut at a character boundary.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return join_path(folder, name + suffix);
}

std::string staging_path(const std::string& file_name) {
  return staging_path("/tmp", file_name, false);
}

// The part after the last "/" or "\"; nullopt for a name that names no file.
std::optional<std::string> upload_file_name(const std::string& sent) {
  const auto cut = sent.find_last_of("/\\");
  std::string name = cut == std::string::npos ? sent : sent.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

void drain_part(web::Request& request) {
  std::string piece;
  while (request.read_piece(piece) == web::Piece::data) {
  }
}

// True for the bidirectional controls U+202A-U+202E and U+2066-U+2069 at
// s[i] (three bytes of UTF-8), which can make a suggested name read as
// another ("txt.exe" shown as "exe.txt").
bool is_bidi_control(const std::string& s, std::size_t i) {
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

// The suggested file name of a download: the name without bidirectional
// controls. The plain parameter is a quoted-string in which '"' and '\'
// are quoted-pairs, so no name can end it early and add parameters of its
// own; a name beyond printable ASCII also goes whole into the extended
// parameter (UTF-8, percent-encoded), which browsers prefer, while the plain
// one then carries an ASCII stand-in. CR, LF and NUL stay in, so the server
// refuses the answer rather than send a cut name.
std::string content_disposition(const std::string& name) {
  std::string clean;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (is_bidi_control(name, i)) {
      i += 2;
      continue;
    }
    clean.push_back(name[i]);
  }
  std::string plain;
  bool extended = false;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const auto c = static_cast<unsigned char>(clean[i]);
    if (c == '"' || c == '\\') {
      plain.push_back('\\');
      plain.push_back(static_cast<char>(c));
      extended = true;
    } else if (c >= 0x80) {
      // One stand-in per character, not per byte.
      if ((c & 0xC0) != 0x80) plain.push_back('_');
      extended = true;
    } else {
      plain.push_back(static_cast<char>(c));
    }
  }
  std::string value = "attachment; filename=\"" + plain + "\"";
  // RFC 5987 attr-char: letters, digits and these stay as they are.
  if (extended) value += "; filename*=UTF-8''" + percent_encode(clean, "!#$&+-.^_`|~");
  return value;
}

web::Answer too_large_answer() { return web::Answer::text(400, "File too large to download."); }

std::string octal(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", mode & 07777);
  return text;
}

// Where a file session learns the mode bits its server gives a new file:
// an empty file of an unpredictable name in `folder`, made and removed at
// once. The staging file itself is created private, so it cannot tell.
std::string mode_probe_path(const std::string& folder = "/tmp") {
  return join_path(folder, ".quillmere-mode-" + base::to_hex(base::random_bytes(16)));
}

// The privileged half of a replace through sudo, a /bin/sh script run as
// root with the staging file as $1, the target as $2, the owner to give
// ("uid:gid", or empty) as $3 and the mode (octal, or empty) as $4. Its
// standard output is the staging file, opened by the login user's shell
// (run_privileged_appending), so root changes the file through that
// descriptor, never through a name another account could point elsewhere:
// the script checks that the staging name still leads to that file, sets
// owner and mode on it (chown first, as it clears set-user-id and
// set-group-id bits), then moves it with `mv -T`, which replaces whatever
// the target name holds and never moves into a folder (GNU coreutils and
// BusyBox 1.35 both have it). BusyBox's refuses a link to a folder as if
// it were the folder, so a link at the target is removed first (rm removes
// the link, not what it leads to); one put back before the move makes it
// fail, never follow. When a step fails the
// file is given back to the login user, private again, and stays where it
// is. Nothing goes to standard output, which is the file.
constexpr const char* PRIVILEGED_PLACE = R"(s=$1 t=$2 owner=$3 mode=$4
held=/proc/self/fd/1
refuse() { printf '%s\n' "$1" >&2; exit 1; }
back() { chmod 600 "$held"; chown -- "$SUDO_UID:$SUDO_GID" "$held"; exit 1; }
[ -e "$held" ] || refuse 'this host has no /proc/self/fd'
if [ ! -f "$held" ] || [ -L "$s" ] || [ ! "$s" -ef "$held" ]; then
  refuse "$s is no longer the file the upload wrote"
fi
if [ -n "$owner" ]; then chown -- "$owner" "$held" || back; fi
if [ -n "$mode" ]; then chmod -- "$mode" "$held" || back; fi
if [ -L "$t" ]; then rm -f -- "$t" || back; fi
mv -f -T -- "$s" "$t" || back
)";

// Moves the complete staging file, still open as `file`, onto the target.
// A new file ends with the mode any new file of the user gets; a file
// replaced through sudo keeps the owner, group and mode of the one it
// replaces. Every change of owner or mode acts on the file the upload
// wrote, never on a name: another account that may write the target's
// folder can swap the target for a link at any moment, and the staging
// file too when it sits beside the target. `new_mode` is what the session
// learnt of its server's new-file mode; without it a new file stays
// private. Fails when the file did not reach its place; the staging file
// then stays, complete, and the text says where.
base::Result<void> place_upload(ActiveConnection& active, ssh::FileSession& session,
                                ssh::RemoteFile& file, const std::string& staging,
                                bool beside_target, const std::string& target,
                                std::optional<std::uint32_t> new_mode) {
  const auto changed = [&](const std::string& where) {
    return base::Error{base::ErrorKind::other, "Cannot place the upload at " + target +
                                                   ": another account changed " + where +
                                                   " while the upload was placed there"};
  };
  // A staging file in sticky /tmp is the user's alone to rename; one beside
  // its target may have been swapped, and the rename would then put the
  // other account's object at the target: it is checked before, and the
  // target after.
  if (beside_target) {
    if (auto ours = file.named_by(staging); !ours.ok() || !ours.value()) {
      return ours.ok() ? changed("the temporary file") : ours.error();
    }
  }
  // A new file is placed first and widened after, so its bytes never sit in
  // /tmp with wider rights than the staging file's.
  // The handle is closed only once the file is in place, and its CLOSE is
  // still waited for: a server whose file system reports write failures
  // only there (NFS) fails the upload, the file named in the text.
  auto renamed = session.rename(staging, target);
  if (renamed.ok()) {
    if (beside_target) {
      if (auto ours = file.named_by(target); ours.ok() && !ours.value()) return changed(target);
    }
    auto closed = new_mode ? file.close_with_permissions(*new_mode) : file.close();
    if (!closed.ok()) {
      // The file is at the target now: the text names it there.
      std::string text = closed.error().text;
      for (auto at = text.find(staging); at != std::string::npos;
           at = text.find(staging, at + target.size())) {
        text.replace(at, staging.size(), target);
      }
      return base::Error{closed.error().kind, "The upload reached " + target + ", but: " + text};
    }
    return {};
  }
  // sudo moves the staging file by its name, which the login user's shell
  // opens for it, making a file there if there is none: so the name must
  // still lead to the file the upload wrote. One removed meanwhile (a
  // cleaner of /tmp, the user in a shell) would come back empty and take
  // the target's place.
  if (auto ours = file.named_by(staging); !ours.ok() || !ours.value()) {
    if (!ours.ok()) return ours.error();
    return base::Error{base::ErrorKind::other, "Cannot place the upload at " + target +
                                                   ": its temporary file " + staging +
                                                   " was removed or replaced meanwhile"};
  }
  if (auto closed = file.close(); !closed.ok()) return closed.error();
  // What the name holds itself: a link there is replaced, as a rename
  // replaces it, and never stands for the file it leads to.
  std::string owner, mode = new_mode ? octal(*new_mode) : "";
  if (const auto before = session.link_stat(target); before.ok()) {
    if (before.value().is_regular()) {
      owner = std::to_string(before.value().uid) + ":" + std::to_string(before.value().gid);
      mode = octal(before.value().mode);
    }
  } else if (before.error().kind == base::ErrorKind::permission_denied) {
    mode.clear();  // what it replaces is unknown: the file stays the user's, private
  }
  auto moved = ssh::run_privileged_appending(
      *active.connection, {"/bin/sh", "-c", PRIVILEGED_PLACE, "sh", staging, target, owner, mode},
      active.password, staging);
  if (!moved.ok()) {
    std::string text = "Cannot move the upload to " + target + " (" + renamed.error().text;
    text += ", and sudo did not move it either: " + moved.error().text;
    text += "); the complete file stays at " + staging;
    return base::Error{renamed.error().kind, std::move(text)};
  }
  return {};
}

// A folder removed through the file session goes at most this deep below
// the folder itself, and holds at most this many entries, removed or not:
// past either the removal stops, with what is left still there.
constexpr std::size_t MAX_REMOVE_DEPTH = 256;
constexpr std::size_t MAX_REMOVE_ENTRIES = 1'000'000;

// Removes the folder `path` and all below it depth first: a file or a link
// (each entry's own type, as the listing gives it, so a link is never
// followed) with REMOVE, a folder once emptied with RMDIR. An entry that
// cannot be removed does not stop the others; the first failure is given.
base::Result<void> remove_folder(ssh::FileSession& session, const std::string& path,
                                 std::size_t depth, std::size_t& entries) {
  if (depth > MAX_REMOVE_DEPTH) {
    return base::Error{base::ErrorKind::too_large,
                       "Cannot remove " + path + ": it lies more than " +
                           std::to_string(MAX_REMOVE_DEPTH) + " folders deep"};
  }
  auto listed = session.list(path);
  if (!listed.ok()) return listed.error();
  std::optional<base::Error> failed;
  for (const auto& entry : listed.value()) {
    if (++entries > MAX_REMOVE_ENTRIES) {
      return base::Error{base::ErrorKind::too_large,
                         "Cannot remove " + path + ": it holds more than " +
                             std::to_string(MAX_REMOVE_ENTRIES) + " entries"};
    }
    const std::string child = join_path(path, entry.name);
    auto removed = entry.attrs.is_dir() ? remove_folder(session, child, depth + 1, entries)
                                        : session.remove(child);
    if (!removed.ok() && !failed) failed = removed.error();
  }
  auto removed = session.remove_directory(path);
  if (failed) return *failed;
  return removed;
}

// What `rm -r -f` does, through the file session alone, for a server that
// runs no commands: a link named by `path` is removed itself, not what it
// points at.
base::Result<void> remove_tree(ssh::FileSession& session, const std::string& path) {
  auto top = session.link_stat(path);
  if (!top.ok()) return top.error();
  if (!top.value().is_dir()) return session.remove(path);
  std::size_t entries = 0;
  return remove_folder(session, path, 0, entries);
}

// Whether the exec channel ran `rm -r -f` to its success. A server that
// runs no commands (an sftp-only account) refuses the channel, or answers
// the exec with a refusal and a failed status.
bool removed_by_command(ssh::Connection& connection, const std::string& path) {
  auto command = connection.run_command(
      ssh::portable_command("rm -r -f -- " + ssh::shell_quote(path)), false, std::nullopt);
  if (!command.ok()) return false;
  auto status = command.value()->wait_exit_status();
  return status.ok() && status.value() == 0;
}

web::Answer failure_answer(const base::Error& e) {
  if (e.kind == base::ErrorKind::too_large) return too_large_answer();
  return web::Answer::text(500, "Error: " + e.text);
}

// A failure on the staging copy, told in terms of the file the user asked
// for: the staging name is ours and means nothing to the user.
base::Error about_source(base::Error e, const std::string& staging, const std::string& path) {
  const std::string instead = "the temporary copy of " + path;
  for (auto at = e.text.find(staging); at != std::string::npos;
       at = e.text.find(staging, at + instead.size())) {
    e.text.replace(at, staging.size(), instead);
  }
  return e;
}

// The privileged half of a download's copy, a /bin/sh script run as root
// with the source as $1 and the most bytes to copy as $2: only a regular
// file is read, opened once by the shell and checked again through the open
// descriptor, then copied by head, which GNU coreutils and BusyBox both
// have with -c. sh cannot open without blocking, so a FIFO put in place of
// the file between the test and the open still holds the open until a
// writer comes; a device put there is opened but refused before a byte is
// read. Either needs the right to change the file's folder.
constexpr const char* BOUNDED_COPY = R"(src=$1
refuse() { printf '%s: %s\n' "$1" "$src" >&2; exit 1; }
if [ -d "$src" ]; then refuse 'Is a directory'; fi
if [ ! -e "$src" ]; then refuse 'No such file or directory'; fi
if [ ! -f "$src" ]; then refuse 'Not a regular file'; fi
exec 3< "$src"
if [ -e /dev/fd/3 ] && [ ! -f /dev/fd/3 ]; then refuse 'Not a regular file'; fi
exec head -c "$2" <&3 3<&-
)";

// The bytes of `path` read through sudo, for a file the login user may not
// read. The copy goes into a staging file that the file session creates
// first (exclusive, PRIVATE_FILE, the login user's), so no state of it is
// ever readable by another account; the login user's shell opens it for
// the copy's output, so root never opens, creates or follows anything at
// the staging path. BOUNDED_COPY refuses anything but a regular file (an
// empty FIFO would otherwise hold the copy, a device send its bytes) and
// copies at most MAX_FILE_SIZE + 1 bytes, so a huge source cannot fill the
// remote /tmp. The staging file is the user's, so the file session removes
// it, on every path.
// Fails with ErrorKind::too_large past MAX_FILE_SIZE; any other failure's
// text names the file the user asked for, never the staging file.
base::Result<std::string> privileged_copy(ActiveConnection& active, ssh::FileSession& session,
                                          const std::string& path, const std::string& name) {
  const std::string staging = staging_path(name);
  {
    auto created = session.create_exclusive(staging, PRIVATE_FILE);
    if (!created.ok()) return about_source(created.error(), staging, path);
    if (auto closed = created.value()->close(); !closed.ok()) {
      (void)session.remove(staging);
      return about_source(closed.error(), staging, path);
    }
  }
  auto copied = ssh::run_privileged_appending(
      *active.connection,
      {"/bin/sh", "-c", BOUNDED_COPY, "sh", path, std::to_string(MAX_FILE_SIZE + 1)},
      active.password, staging);
  if (!copied.ok()) {
    (void)session.remove(staging);
    return about_source(copied.error(), staging, path);
  }
  auto read = session.read_file_within(staging, MAX_FILE_SIZE);
  auto removed = session.remove(staging);
  if (!read.ok()) return about_source(read.error(), staging, path);
  if (!read.value()) return base::Error{base::ErrorKind::too_large, "File too large to download."};
  if (!removed.ok()) return about_source(removed.error(), staging, path);
  return std::move(*read.value());
}

}  // namespace

web::Answer create_view(web::Request& request) {
  const auto active = require_connection(request);
  if (!active) return redirect_to_connect();
  const std::string current = request.form("current_path").value_or("/");
  if (request.method() == "POST") {
    const std::string name = trim(request.form("name").value_or(""));
    const auto kind = request.form("kind");
    const std::string target = join_path(current, name);
    auto opened = active->connection->open_file_session();
    if (opened.ok()) {
      if (kind == "dir") {
        (void)opened.value()->make_directory(target);
      } else if (auto file = opened.value()->create_exclusive(target); file.ok()) {
        (void)file.value()->close();
      }
      opened.value()->close();
    }
  }
  return redirect_to_listing(current);
}

web::Answer delete_view(web::Request& request) {
  const auto active = require_connection(request);
  if (!active) return redirect_to_connect();
  const auto path = request.method() == "POST" ? request.form("path") : std::nullopt;
  if (!path) return redirect_to_listing("/");
  const bool is_dir = request.form("is_dir") == "True";
  auto opened = active->connection->open_file_session();
  if (opened.ok()) {
    if (const auto actual = actual_path(*opened.value(), *path); actual.ok() && is_dir) {
      if (!removed_by_command(*active->connection, actual.value())) {
        (void)remove_tree(*opened.value(), actual.value());
      }
    } else if (actual.ok()) {
      (void)opened.value()->remove(actual.value());
    }
    opened.value()->close();
  }
  return redirect_to_listing(dir_name(*path));
}

web::Answer rename_view(web::Request& request) {
  const auto active = require_connection(request);
  if (!active) return redirect_to_connect();
  const auto path = request.method() == "POST" ? request.form("path") : std::nullopt;
  if (!path) return redirect_to_listing("/");
  const std::string new_name = trim(request.form("new_name").value_or(""));
  const std::string parent = dir_name(*path);
  auto opened = active->connection->open_file_session();
  if (opened.ok()) {
    if (const auto actual = actual_path(*opened.value(), *path); actual.ok()) {
      (void)opened.value()->rename(actual.value(), join_path(dir_name(actual.value()), new_name));
    }
    opened.value()->close();
  }
  return redirect_to_listing(parent);
}

namespace {

// A staging file being written, on the file session that made it.
struct Staging {
  std::unique_ptr<ssh::FileSession> session;
  std::string path;
  std::optional<std::uint32_t> new_mode;  // the mode the server gives a new file
  std::unique_ptr<ssh::RemoteFile> file;
  bool beside_target = false;  // in the target's folder, not in /tmp
};

// Opens a file session and creates the staging file in `folder` (0600),
// learning on the way the mode the server gives a new file there. The
// probe's requests go out with the staging file's OPEN, and their replies
// come with its reply: learning the mode costs no round trip. Each file
// session is a server process of its own, started through the user's shell,
// whose start-up files may set another umask at any time: so the mode is
// learnt per session, not kept with the connection.
base::Result<Staging> stage(ActiveConnection& active, const std::string& folder,
                            const std::string& name, bool hidden, const std::string& target) {
  auto opened = active.connection->open_file_session();
  if (!opened.ok()) return opened.error();
  Staging s;
  s.session = std::move(opened.value());
  s.path = staging_path(folder, name, hidden);
  s.beside_target = hidden;
  s.session->learn_new_file_mode(mode_probe_path(folder));
  auto file = s.session->create_exclusive(s.path, PRIVATE_FILE);
  s.new_mode = s.session->new_file_mode();
  if (!file.ok()) {
    s.session->close();
    return about_source(file.error(), s.path, target);
  }
  s.file = std::move(file.value());
  return s;
}

// Places a whole staging file (`staged`) at `file_name` in `current`, or
// removes one whose writing failed (a full disk, a lost or broken body, a
// cancel), so it neither lingers nor holds space; a complete one whose move
// failed stays for the user to recover. One that a lost connection keeps
// from being removed goes at the account's next login (connect_view).
// Closes the file session. Gives why the file is not in place, if it is not.
std::optional<base::Error> settle(ActiveConnection& active, Staging& staging, bool staged,
                                  const std::string& current, const std::string& file_name) {
  std::optional<base::Error> failure;
  if (!staged) {
    // Every handle on it closed first: once removed, it holds no space.
    staging.file->discard();
    if (!staging.session->remove(staging.path).ok() && active.connection->lost()) {
      remember_leftover(leftover_account(active.username, active.host, active.port), staging.path);
    }
  } else {
    auto folder = actual_path(*staging.session, current);
    auto placed = folder.ok() ? place_upload(active, *staging.session, *staging.file, staging.path,
                                             staging.beside_target,
                                             join_path(folder.value(), file_name), staging.new_mode)
                              : base::Result<void>(folder.error());
    if (!placed.ok()) failure = placed.error();
  }
  staging.file.reset();  // a handle left open is closed without a wait
  staging.session->close();
  return failure;
}

// The page's script asks for the outcome itself; a plain form gets the
// listing, where the file shows or not.
web::Answer upload_answer(bool json, const std::optional<base::Error>& failure,
                          const std::string& current) {
  if (json) {
    if (failure) return web::Answer::json(200, {{"error", failure->text}});
    return web::Answer::json(200, {{"placed", true}});
  }
  return redirect_to_listing(current);
}

constexpr std::size_t PICKED_READ = 256 * 1024;

// Sends the local file `picked` to `file_name` in `current`: read from the
// disk here, in pieces, each written to the staging file as it is read. The
// page gone (its request aborted: the upload's Cancel) ends it, and its
// staging file goes.
std::optional<base::Error> send_picked(web::Request& request, ActiveConnection& active,
                                       PickedFile& picked, const std::string& current) {
  const auto file_name = upload_file_name(picked.path);
  if (!file_name)
    return base::Error{base::ErrorKind::other, "The file has no name to be placed under"};
  const auto cannot_read = [&] {
    return base::Error{base::ErrorKind::os,
                       "Cannot read " + picked.path + ": " + base::errno_text(errno)};
  };
  base::UniqueFd fd(::open(picked.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return cannot_read();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot_read();
  if (!S_ISREG(st.st_mode)) return base::Error{base::ErrorKind::other, picked.path + " is no file"};
  picked.size = static_cast<std::uint64_t>(st.st_size);

  const std::string target = join_path(current, *file_name);
  auto made = stage(active, "/tmp", *file_name, false, target);
  if (!made.ok()) made = stage(active, current, *file_name, true, target);
  if (!made.ok()) return made.error();
  Staging& staging = made.value();
  std::optional<base::Error> failure;
  bool staged = false;
  std::string piece(PICKED_READ, '\0');
  for (;;) {
    if (request.client_gone()) {
      failure = base::Error{base::ErrorKind::other, "The upload was cancelled"};
      break;
    }
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = cannot_read();
      break;
    }
    if (n == 0) {
      // Every piece acknowledged: the file is whole, and stays open for its
      // placing.
      if (auto held = staging.file->attributes(); held.ok()) {
        staged = true;
      } else {
        failure = about_source(held.error(), staging.path, target);
      }
      break;
    }
    if (auto w = staging.file->write(std::string_view(piece.data(), static_cast<std::size_t>(n)));
        !w.ok()) {
      failure = about_source(w.error(), staging.path, target);
      break;
    }
    picked.sent += static_cast<std::uint64_t>(n);
  }
  if (auto placed = settle(active, staging, staged, current, *file_name)) failure = placed;
  return failure;
}

// An upload of a file picked in the window (query "picked", its ticket):
// POST sends it, GET tells how much of it went so far.
web::Answer upload_picked(web::Request& request, ActiveConnection& active,
                          const std::string& ticket) {
  const auto picked = picked_file(ticket);
  if (request.method() != "POST") {
    if (!picked) return web::Answer::json(404, {{"error", "No such upload"}});
    return web::Answer::json(200, {{"sent", picked->sent.load()}, {"size", picked->size.load()}});
  }
  const std::string current = request.query("current_path").value_or("/");
  std::optional<base::Error> failure;
  if (!picked || picked->taken.exchange(true)) {
    failure =
        base::Error{base::ErrorKind::other, "The window holds no such file to send: pick it again"};
  } else {
    failure = send_picked(request, active, *picked, current);
    forget_picked_file(ticket);
  }
  return upload_answer(request.query("answer") == "json", failure, current);
}

}  // namespace

web::Answer upload_view(web::Request& request) {
  const auto active = require_connection(request);
  if (!active) return redirect_to_connect();
  if (const auto ticket = request.query("picked")) return upload_picked(request, *active, *ticket);
  if (request.method() != "POST") {
    return redirect_to_listing(request.form("current_path").value_or("/"));
  }

  // Parts arrive in body order; the file is streamed to its staging file as
  // it comes, and moved once the whole body (and so "current_path") is read.
  // It is staged in /tmp, or, where the host has none the user may write (a
  // chroot), beside its target under a hidden name, when "current_path"
  // came before the file.
  std::optional<Staging> staging;
  std::optional<std::string> file_name;
  std::optional<std::string> folder;  // "current_path", once its part has passed
  std::optional<base::Error> failure;
  bool staged = false;
  bool file_seen = false;
  while (const auto part = request.next_part()) {
    if (!part->filename && part->name == "current_path" && !folder) {
      // Read here, it is still remembered for form(); the server bounds it.
      std::string value, piece;
      while (request.read_piece(piece) == web::Piece::data) value += piece;
      folder = std::move(value);
      continue;
    }
    if (!part->filename || part->name != "file" || file_seen) continue;
    file_seen = true;
    file_name = upload_file_name(*part->filename);
    if (!file_name) {
      failure = base::Error{base::ErrorKind::other, "The file has no name to be placed under"};
      continue;
    }
    // Where it is to go, for the failures' texts; unknown while
    // "current_path" has not come.
    const std::string target = folder ? join_path(*folder, *file_name) : *file_name;
    auto made = stage(*active, "/tmp", *file_name, false, target);
    if (!made.ok() && folder) made = stage(*active, *folder, *file_name, true, target);
    if (!made.ok()) {
      failure = made.error();
      continue;
    }
    staging = std::move(made.value());
    std::string piece;
    web::Piece got;
    while ((got = request.read_piece(piece)) == web::Piece::data) {
      if (auto w = staging->file->write_owned(std::move(piece)); !w.ok()) {
        failure = about_source(w.error(), staging->path, target);
        break;
      }
    }
    if (got == web::Piece::aborted && !failure) {
      failure =
          base::Error{base::ErrorKind::other, "The upload broke off before the file was whole"};
    }
    if (failure) {
      drain_part(request);
      continue;
    }
    // Every piece acknowledged: the file is whole, and stays open for its
    // placing.
    if (auto held = staging->file->attributes(); held.ok()) {
      staged = true;
    } else {
      failure = about_source(held.error(), staging->path, target);
    }
  }

  // A body that broke off or ended malformed is no upload, however much of
  // the file came through whole.
  if (request.body_broken() && staged) {
    staged = false;
    failure = base::Error{base::ErrorKind::other, "The upload broke off before it was whole"};
  }
  if (!file_seen && !failure) failure = base::Error{base::ErrorKind::other, "No file was sent"};
  const std::string current = request.form("current_path").value_or("/");
  if (staging) {
    if (auto placed = settle(*active, *staging, staged, current, *file_name)) failure = placed;
  }
  return upload_answer(request.form("answer") == "json", failure, current);
}

web::Answer download_view(web::Request& request) {
  const auto active = require_connection(request);
  if (!active) return redirect_to_connect();
  const auto shown = request.query("path");
  if (!shown || shown->empty()) return redirect_to_explorer();
  const std::string name = base_name(*shown);

  auto opened = active->connection->open_file_session();
  if (!opened.ok()) return failure_answer(opened.error());
  auto& session = *opened.value();
  const auto actual = actual_path(session, *shown);
  if (!actual.ok()) return failure_answer(actual.error());
  const std::string* const path = &actual.value();

  std::optional<std::string> bytes;
  bool privileged = false;
  // The stat and the opening travel together; the size test still comes
  // before any read.
  auto read = session.read_file_within(*path, MAX_FILE_SIZE);
  if (read.ok()) {
    if (!read.value()) {
      session.close();
      return too_large_answer();
    }
    bytes = std::move(*read.value());
  } else if (read.error().kind == base::ErrorKind::permission_denied) {
    privileged = true;
  } else {
    return failure_answer(read.error());
  }

  if (privileged) {
    auto copied = privileged_copy(*active, session, *path, name);
    if (!copied.ok()) {
      session.close();
      return failure_answer(copied.error());
    }
    bytes = std::move(copied.value());
  }
  session.close();

  auto answer = web::Answer::bytes(200, "application/octet-stream", std::move(*bytes));
  answer.headers.emplace_back("Content-Disposition", content_disposition(name));
  return answer;
}

}  // namespace quillmere::explorer
