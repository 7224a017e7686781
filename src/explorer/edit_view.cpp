// edit_view: the editor of one remote text file. It never changes bytes the
// user did not edit: a file that is not UTF-8 opens read-only, an unchanged
// text is not written, and a save replaces the file whole where it can.

#include <chrono>
#include <string>
#include <utility>

#include "internal/paths.hpp"
#include "internal/registry.hpp"
#include "internal/text.hpp"
#include "internal/views.hpp"
#include "ssh/connection.hpp"
#include "ssh/shell.hpp"
#include "web/security.hpp"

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
  const std::string suffix = ".quillmere-" + web::to_hex(web::random_bytes(8));
  std::string name = base_name(path);
  if (1 + name.size() + suffix.size() > NAME_MAX_BYTES) {
    std::size_t keep = NAME_MAX_BYTES - 1 - suffix.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return join_path(dir_name(path), "." + name + suffix);
}

// The check behind replaceable(), a /bin/sh script about the file "$f": it
// prints "replace" only when the file itself (not a link) is a regular file
// of the login user with one link, and nothing that a new file would not
// have shows on it: no ACL or SELinux context (GNU ls marks them with "+"
// or "." after the mode) and no extended attribute (getfattr, where the
// host has it). A host whose tools cannot show an ACL (neither getfattr nor
// GNU ls) gets no "replace": without getfattr, an extended attribute that
// carries neither an ACL nor a context is not seen.
constexpr const char* REPLACEABLE_CHECK = R"sh(
test "$(find "$f" -prune -type f -links 1 -user "$(id -u)")" = "$f" || exit 1
long=$(LC_ALL=C ls -ld -- "$f") || exit 1
case $long in ??????????' '*) ;; *) exit 1 ;; esac
if command -v getfattr >/dev/null 2>&1; then
  names=$(getfattr --absolute-names -m - -- "$f") || exit 1
  test -z "$names" || exit 1
else
  case $(LC_ALL=C ls --version 2>/dev/null) in *'GNU coreutils'*) ;; *) exit 1 ;; esac
fi
echo replace
)sh";

// Whether a new file may take the place of `path` without changing what
// anyone else sees (see REPLACEABLE_CHECK). SFTP version 3 tells neither
// links nor ACLs, so the remote shell is asked, in one command; any doubt
// (no answer, a failed tool) counts as no.
bool replaceable(ssh::Connection& connection, const std::string& path) {
  const std::string operand = path.rfind('/', 0) == 0 ? path : "./" + path;
  auto command = connection.run_command(
      ssh::portable_command("f=" + ssh::shell_quote(operand) + REPLACEABLE_CHECK), false,
      CHECK_TIMEOUT);
  if (!command.ok()) return false;
  auto out = command.value()->read_stdout();
  auto status = command.value()->wait_exit_status();
  return out.ok() && status.ok() && status.value() == 0 && out.value() == "replace\n";
}

ssh::Result<void> write_in_place(ssh::FileSession& session, const std::string& path,
                                 const std::string& content) {
  auto file = session.open_for_write(path);
  if (!file.ok()) return file.error();
  if (auto w = file.value()->write(content); !w.ok()) return w;
  return file.value()->close();
}

enum class Replaced { done, not_here };

// A failure on the temporary file, told of the user's file: the temporary
// name means nothing to the user.
ssh::Error of_file(ssh::Error e, const std::string& temp, const std::string& path) {
  for (auto at = e.text.find(temp); at != std::string::npos;
       at = e.text.find(temp, at + path.size()))
    e.text.replace(at, temp.size(), path);
  return e;
}

// Writes the text to a sibling temporary file with the file's group and mode
// and renames it over the file, so a failure midway leaves the file whole.
// `not_here` when the temporary file cannot be made as the file is (no room
// in the folder's rights, a group the user may not give) or cannot take its
// place (a file mounted there refuses the rename): nothing changed.
ssh::Result<Replaced> replace_whole(ssh::FileSession& session, const std::string& path,
                                    const ssh::Attributes& old, const std::string& content) {
  const std::string temp = sibling_temp_path(path);
  auto file = session.create_exclusive(temp, PRIVATE_FILE);
  if (!file.ok()) return Replaced::not_here;
  const auto discard = [&](ssh::Error e) -> ssh::Result<Replaced> {
    (void)session.remove(temp);
    return of_file(std::move(e), temp, path);
  };
  if (!session.set_owner(temp, old.uid, old.gid).ok()) {
    (void)file.value()->close();
    (void)session.remove(temp);
    return Replaced::not_here;
  }
  if (auto w = file.value()->write(content); !w.ok()) return discard(w.error());
  if (auto c = file.value()->close(); !c.ok()) return discard(c.error());
  if (auto m = session.set_permissions(temp, old.mode); !m.ok()) return discard(m.error());
  if (!session.posix_rename(temp, path).ok()) {
    (void)session.remove(temp);
    return Replaced::not_here;
  }
  return Replaced::done;
}

ssh::Result<void> save(ActiveConnection& active, ssh::FileSession& session, const std::string& path,
                       const ssh::Attributes& old, const std::string& content) {
  const auto atomic = session.has_extension("posix-rename@openssh.com");
  if (atomic.ok() && atomic.value() && replaceable(*active.connection, path)) {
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
  auto st = session.stat(path);
  if (!st.ok()) return error_page(st.error().text);
  if (st.value().is_dir()) return redirect_to_listing(path);
  if (st.value().size > MAX_FILE_SIZE) return error_page("File too large to edit safely.");

  // A save reads the file too: to leave an unchanged text alone and to
  // refuse a file that the page could not show whole. A file the user may
  // write but not read is written as posted.
  // The stat is only a claim (/dev/zero says 0): the read holds the bound.
  auto bytes = session.read_file(path, MAX_FILE_SIZE);
  if (!bytes.ok() && bytes.error().kind == ssh::ErrorKind::too_large)
    return error_page("File too large to edit safely.");
  if (request.method() == "POST") {
    const std::string content = request.form("content").value_or("");
    if (bytes.ok()) {
      // A file that is not UTF-8 is replaced only by a deliberate overwrite
      // (the page asked first, and says so in "replace_undecodable"), and
      // only with a text other than the one it showed.
      if (!is_valid_utf8(bytes.value())) {
        const std::string shown = drop_invalid_utf8(bytes.value());
        if (request.form("replace_undecodable") != "True") {
          return error_page(not_utf8_notice(bytes.value().size() - shown.size()));
        }
        if (content == shown) {
          session.close();
          return redirect_to_listing(dir_name(path));
        }
      } else if (bytes.value() == content) {
        session.close();
        return redirect_to_listing(dir_name(path));
      }
    }
    if (auto saved = save(*active, session, path, st.value(), content); !saved.ok())
      return error_page(saved.error().text);
    session.close();
    return redirect_to_listing(dir_name(path));
  }

  if (!bytes.ok()) return error_page(bytes.error().text);
  session.close();
  std::string text = drop_invalid_utf8(bytes.value());
  nlohmann::json context;
  if (text.size() != bytes.value().size()) {
    context["read_only_notice"] = not_utf8_notice(bytes.value().size() - text.size());
  }
  context["content"] = std::move(text);
  context["path"] = path;
  context["parent_path"] = dir_name(path);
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
    answer.context["sign_in_url"] = sign_in_again_url(*active);
  return answer;
}

}  // namespace quillmere::explorer
