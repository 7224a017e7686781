// edit_view: the editor of one remote text file. It never changes bytes the
// user did not edit: a file that is not UTF-8 opens read-only, an unchanged
// text is not written, and a save replaces the file whole where it can.

#include <chrono>
#include <string>
#include <utility>

#include "base/format.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "internal/paths.hpp"
#include "internal/presenters.hpp"
#include "internal/registry.hpp"
#include "internal/shown_paths.hpp"
#include "internal/text.hpp"
#include "internal/views.hpp"
#include "ssh/connection.hpp"
#include "ssh/shell.hpp"

namespace quillmere::explorer {
namespace {

constexpr const char* EDIT_PAGE = "explorer/edit.html";
constexpr std::size_t NAME_MAX_BYTES = 255;
// The remote check of whether a file may be replaced answers within this.
constexpr auto CHECK_TIMEOUT = std::chrono::seconds(30);

web::Answer error_page(const std::string& text) {
  return web::Answer::page_of(EDIT_PAGE, nlohmann::json{{"error", text}});
}

std::string not_utf8_notice(std::size_t hidden) {
  return "This file is not UTF-8 text: " + std::to_string(hidden) +
         " bytes could not be shown, so saving is off";
}

// ".<name>.quillmere-<random>" beside the file, the name cut to fit 255 bytes.
std::string sibling_temp_path(const std::string& path) {
  const std::string suffix = ".quillmere-" + base::to_hex(base::random_bytes(8));
  std::string name = base_name(path);
  if (1 + name.size() + suffix.size() > NAME_MAX_BYTES) {
    std::size_t keep = NAME_MAX_BYTES - 1 - suffix.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return join_path(dir_name(path), "." + name + suffix);
}

// The check behind replaceability(), a /bin/sh script about the file "$f":
// it prints "replace" only when the file itself (not a link) is a regular
// file of the login user with one link, in a folder where the user may add
// a file, and nothing that a new file would not have shows on it: no ACL or
// SELinux context (GNU ls marks them with "+" or "." after the mode) and no
// extended attribute (getfattr, where the host has it). Otherwise it prints
// "keep" and the first reason found; "foreign-link" for a link that neither
// the user nor root made. A host whose tools cannot show an ACL
// (neither getfattr nor GNU ls) gets no "replace": without getfattr, an
// extended attribute that carries neither an ACL nor a context is not seen.
constexpr const char* REPLACEABLE_CHECK = R"sh(
keep() { echo "keep $1"; exit 0; }
if test -L "$f"; then
  test "$(find "$f" -prune \( -user "$(id -u)" -o -user 0 \))" = "$f" || keep foreign-link
  keep link
fi
test "$(find "$f" -prune -type f)" = "$f" || keep type
test "$(find "$f" -prune -user "$(id -u)")" = "$f" || keep owner
test "$(find "$f" -prune -links 1)" = "$f" || keep links
d=${f%/*}
test -w "${d:-/}" || keep folder
long=$(LC_ALL=C ls -ld -- "$f") || keep acl
case $long in ??????????' '*) ;; *) keep acl ;; esac
if command -v getfattr >/dev/null 2>&1; then
  names=$(getfattr --absolute-names -m - -- "$f") || keep acl
  test -z "$names" || keep acl
else
  case $(LC_ALL=C ls --version 2>/dev/null) in *'GNU coreutils'*) ;; *) keep tools ;; esac
fi
echo replace
)sh";

// Whether a save may put a new file in the place of `path` without
// changing what anyone else sees, and if not, why (completing "This save
// cannot be atomic: the file ...").
struct Replaceability {
  bool whole = false;
  std::string why;
  // The name is a link that another account made: where it leads is that
  // account's choice, so nothing is written through it.
  bool foreign_link = false;
};

// The reasons REPLACEABLE_CHECK gives, told to the user.
std::string keep_reason(const std::string& word) {
  if (word == "link") return "is a symbolic link, and the file it leads to is written";
  if (word == "foreign-link") return "is a symbolic link that another account made";
  if (word == "type") return "is not a regular file";
  if (word == "owner") return "belongs to another account, and a new file would be yours";
  if (word == "links") return "has other names (hard links), which must keep seeing the new text";
  if (word == "folder") return "is in a folder where you may not add a file";
  if (word == "acl") {
    return "carries an ACL, an SELinux context or extended attributes that a new file would not "
           "have";
  }
  if (word == "tools") return "is on a host whose tools cannot show whether it carries an ACL";
  return "could not be checked on this host";
}

// The remote check of replaceability, started: its command runs while the
// caller goes on (the editor page reads the file meanwhile).
struct PendingCheck {
  std::optional<Replaceability> known;  // decided without the command
  std::unique_ptr<ssh::Command> command;
};

// SFTP version 3 tells neither links nor ACLs, so the remote shell is
// asked, in one command; any doubt (no answer, a failed tool, a server
// without posix-rename@openssh.com) counts as no.
PendingCheck start_check(ActiveConnection& active, ssh::FileSession& session,
                         const std::string& path) {
  const auto atomic = session.has_extension("posix-rename@openssh.com");
  if (!atomic.ok() || !atomic.value()) {
    return {Replaceability{false,
                           "is on a server that cannot put a new file in its place in one "
                           "step"},
            nullptr};
  }
  const std::string operand = path.rfind('/', 0) == 0 ? path : "./" + path;
  auto command = active.connection->run_command(
      ssh::portable_command("f=" + ssh::shell_quote(operand) + REPLACEABLE_CHECK), false,
      CHECK_TIMEOUT);
  if (!command.ok()) return {Replaceability{false, keep_reason("")}, nullptr};
  return {std::nullopt, std::move(command.value())};
}

Replaceability finish_check(PendingCheck& check) {
  if (check.known) return *check.known;
  auto out = check.command->read_stdout();
  auto status = check.command->wait_exit_status();
  if (!out.ok() || !status.ok() || status.value() != 0) return {false, keep_reason("")};
  if (out.value() == "replace\n") return {true, ""};
  constexpr std::string_view KEEP = "keep ";
  const std::string& said = out.value();
  if (said.rfind(KEEP, 0) != 0 || said.back() != '\n') return {false, keep_reason("")};
  const std::string word = said.substr(KEEP.size(), said.size() - KEEP.size() - 1);
  return {false, keep_reason(word), word == "foreign-link"};
}

Replaceability replaceability(ActiveConnection& active, ssh::FileSession& session,
                              const std::string& path) {
  auto check = start_check(active, session, path);
  return finish_check(check);
}

// A link another account made may lead anywhere the user may write (a
// start-up file, authorized_keys), and it can be put at a shared folder's
// name at any time between opening the file and saving it.
constexpr const char* FOREIGN_LINK_NOTICE =
    "This file is reached through a symbolic link that another account made, so saving is off: "
    "open the file it leads to instead";

std::string in_place_notice(const Replaceability& r) {
  return "This save cannot be atomic: the file " + r.why +
         ". It is written in place, so a connection lost midway leaves it cut.";
}

// A failure of an in-place write: the file was already emptied when it
// came.
base::Error cut_short(base::Error e) {
  e.text += "; the file may now hold only part of the text";
  return e;
}

// Truncates the file, then writes it. A disk that cannot hold the whole new
// text would leave it cut, so such a save is refused first where the server
// tells its free space (statvfs@openssh.com).
base::Result<void> write_in_place(ssh::FileSession& session, const std::string& path,
                                  const std::string& content) {
  if (auto free = session.free_space(path); free.ok() && free.value()) {
    if (*free.value() < content.size()) {
      return base::Error{base::ErrorKind::other,
                         "Not saved: " + path + " cannot be replaced whole, and its disk has " +
                             std::to_string(*free.value()) + " bytes free for the " +
                             std::to_string(content.size()) +
                             " bytes of the text; the file is unchanged"};
    }
  }
  auto file = session.open_for_write(path);
  if (!file.ok()) return file.error();
  if (auto w = file.value()->write(content); !w.ok()) return cut_short(w.error());
  if (auto c = file.value()->close(); !c.ok()) return cut_short(c.error());
  return {};
}

enum class Replaced { done, not_here };

// A failure on the temporary file, told of the user's file: the temporary
// name means nothing to the user.
base::Error of_file(base::Error e, const std::string& temp, const std::string& path) {
  for (auto at = e.text.find(temp); at != std::string::npos;
       at = e.text.find(temp, at + path.size()))
    e.text.replace(at, temp.size(), path);
  return e;
}

// Writes the text to a sibling temporary file with the file's owner, group
// and mode and renames it over the file, so a failure midway leaves the
// file whole. Owner and mode are set on the open file, and the temporary
// name is checked to still lead to it just before the rename: another
// account that may write the folder can swap the name for a link at any
// time, and a change made by name would follow it. What SFTP v3 gives
// cannot tell the file from a copy alike in size, owner, mode and times,
// and the name may still change between the check and the rename; the
// check after the rename then tells the user. `not_here` when the
// temporary file cannot be made as the file is (no room in the folder's
// rights, a group the user may not give) or cannot take its place (a file
// mounted there refuses the rename): nothing changed.
base::Result<Replaced> replace_whole(ssh::FileSession& session, const std::string& path,
                                     const ssh::Attributes& old, const std::string& content) {
  const std::string temp = sibling_temp_path(path);
  auto created = session.create_exclusive(temp, PRIVATE_FILE);
  if (!created.ok()) return Replaced::not_here;
  ssh::RemoteFile& file = *created.value();
  // Removing the name unlinks whatever is there now; a link is not followed.
  const auto drop = [&] {
    file.discard();
    (void)session.remove(temp);
  };
  const auto discard = [&](base::Error e) -> base::Result<Replaced> {
    drop();
    return of_file(std::move(e), temp, path);
  };
  if (!file.set_owner(old.uid, old.gid).ok()) {
    drop();
    return Replaced::not_here;
  }
  if (auto w = file.write(content); !w.ok()) return discard(w.error());
  if (auto m = file.set_permissions(old.mode); !m.ok()) return discard(m.error());
  auto ours = file.named_by(temp);
  if (!ours.ok()) return discard(ours.error());
  if (!ours.value()) {
    return discard(base::Error{base::ErrorKind::other,
                               "Not saved: another account changed the temporary file beside " +
                                   path + " while the text was written; the file is unchanged"});
  }
  if (!session.posix_rename(temp, path).ok()) {
    drop();
    return Replaced::not_here;
  }
  auto placed = file.named_by(path);
  auto closed = file.close();
  if (!placed.ok()) return of_file(placed.error(), temp, path);
  if (!placed.value()) {
    return base::Error{base::ErrorKind::other, "Another account replaced " + path +
                                                   " as the text was saved; it may not hold it"};
  }
  if (!closed.ok()) return of_file(closed.error(), temp, path);
  return Replaced::done;
}

base::Result<void> save(ActiveConnection& active, ssh::FileSession& session,
                        const std::string& path, const ssh::Attributes& old,
                        const std::string& content) {
  const auto r = replaceability(active, session, path);
  if (r.foreign_link) {
    return base::Error{base::ErrorKind::other,
                       "Not saved: " + path +
                           " is a symbolic link that another account made, and the text would go "
                           "where that account chose; open the file it leads to instead"};
  }
  if (r.whole) {
    auto replaced = replace_whole(session, path, old, content);
    if (!replaced.ok()) return replaced.error();
    if (replaced.value() == Replaced::done) return {};
  }
  return write_in_place(session, path, content);
}

web::Answer edit_answer(web::Request& request, const std::shared_ptr<ActiveConnection>& active) {
  std::string path = request.query("path").value_or("");
  if (path.empty()) path = request.form("path").value_or("");
  if (path.empty()) return redirect_to_explorer();

  auto opened = active->connection->open_file_session();
  if (!opened.ok()) return error_page(opened.error().text);
  auto& session = *opened.value();
  // The page's own form of the path stays in the page (and in the listing
  // it returns to); the file is the one it stands for.
  const std::string shown = path;
  if (auto actual = actual_path(session, shown); actual.ok()) {
    path = std::move(actual.value());
  } else {
    return error_page(actual.error().text);
  }
  auto st = session.stat(path);
  if (!st.ok()) return error_page(st.error().text);
  if (st.value().is_dir()) return redirect_to_listing(shown);
  if (st.value().size > MAX_FILE_SIZE) return error_page("File too large to edit safely.");

  // A save reads the file too: to leave an unchanged text alone and to
  // refuse a file that the page could not show whole. A file the user may
  // write but not read is written as posted.
  // The stat is only a claim (/dev/zero says 0): the read holds the bound.
  // The page tells whether a save can be atomic; that check runs while the
  // file is read.
  std::optional<PendingCheck> check;
  if (request.method() != "POST") check = start_check(*active, session, path);
  auto bytes = session.read_file(path, MAX_FILE_SIZE);
  if (!bytes.ok() && bytes.error().kind == base::ErrorKind::too_large)
    return error_page("File too large to edit safely.");
  if (request.method() == "POST") {
    const std::string content = request.form("content").value_or("");
    if (bytes.ok()) {
      // A file that is not UTF-8 is replaced only by a deliberate overwrite
      // (the page asked first, and says so in "replace_undecodable"), and
      // only with a text other than the one it showed.
      if (!is_valid_utf8(bytes.value())) {
        const std::string displayed = drop_invalid_utf8(bytes.value());
        if (request.form("replace_undecodable") != "True") {
          return error_page(not_utf8_notice(bytes.value().size() - displayed.size()));
        }
        if (content == displayed) {
          session.close();
          return redirect_to_listing(dir_name(shown));
        }
      } else if (bytes.value() == content) {
        session.close();
        return redirect_to_listing(dir_name(shown));
      }
    }
    if (auto saved = save(*active, session, path, st.value(), content); !saved.ok())
      return error_page(saved.error().text);
    session.close();
    return redirect_to_listing(dir_name(shown));
  }

  if (!bytes.ok()) return error_page(bytes.error().text);
  std::string text = drop_invalid_utf8(bytes.value());
  const std::size_t dropped = bytes.value().size() - text.size();
  nlohmann::json context = edit_context(shown, std::move(text));
  if (dropped != 0) {
    context["read_only_notice"] = not_utf8_notice(dropped);
    context["undecodable"] = true;  // the page offers to replace it whole
  } else if (const auto r = finish_check(*check); r.foreign_link) {
    context["read_only_notice"] = FOREIGN_LINK_NOTICE;
  } else if (!r.whole) {
    context["in_place_notice"] = in_place_notice(r);
  }
  session.close();
  return web::Answer::page_of(EDIT_PAGE, std::move(context));
}

}  // namespace

web::Answer edit_view(web::Request& request) {
  const auto active = require_connection(request);
  if (!active) return redirect_to_connect();
  auto answer = edit_answer(request, active);
  // Retrying cannot help a connection that has gone: the page offers a new
  // sign-in instead.
  if (answer.page == EDIT_PAGE && answer.context.contains("error") && active->connection->lost())
    answer.context["sign_in_url"] =
        sign_in_again_url(*active, dir_name(request.query("path").value_or("")));
  return answer;
}

}  // namespace quillmere::explorer
