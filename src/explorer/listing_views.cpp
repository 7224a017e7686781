// explorer_view: the listing of one remote folder.

#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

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

constexpr const char* LISTING_PAGE = "explorer/explorer.html";

web::Answer error_page(const char* page, const std::string& text) {
  return web::Answer::page_of(page, nlohmann::json{{"error", text}});
}

// The machine's local calendar time, without a zone.
base::Result<std::string> local_time_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    return base::Error{base::ErrorKind::other, "modification time out of range"};
  }
  const long year = 1900L + tm.tm_year;
  if (year < 0 || year > 9999) {
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  }
  // "%Y-%m-%d %H:%M:%S" written by hand: strftime costs more than the rest
  // of a listing row.
  std::string text = "0000-00-00 00:00:00";
  const auto two = [&text](std::size_t at, int value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  two(0, static_cast<int>(year / 100));
  two(2, static_cast<int>(year % 100));
  two(5, tm.tm_mon + 1);
  two(8, tm.tm_mday);
  two(11, tm.tm_hour);
  two(14, tm.tm_min);
  two(17, tm.tm_sec);
  return text;
}

// Whether `text` is one absolute path and nothing else: no second line, no
// control character, valid UTF-8.
bool is_one_absolute_path(const std::string& text) {
  if (text.empty() || text[0] != '/' || !is_valid_utf8(text)) return false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// $HOME as the login shell gives it, when it gives one absolute path and
// succeeds. Anything else (an account whose server runs no commands and
// answers with a refusal, a start-up file that prints ahead of it) is no
// path: the home is then the folder the file service starts in.
base::Result<std::string> home_directory(ssh::Connection& connection) {
  auto command = connection.run_command(ssh::portable_command("printf '%s\\n' \"$HOME\""), false,
                                        std::nullopt);
  if (command.ok()) {
    auto out = command.value()->read_stdout();
    auto status = command.value()->wait_exit_status();
    if (out.ok() && status.ok() && status.value() == 0) {
      std::string home = trim(out.value());
      if (is_one_absolute_path(home)) return home;
    }
  }
  auto opened = connection.open_file_session();
  if (!opened.ok()) return opened.error();
  auto home = opened.value()->real_path(".");
  opened.value()->close();
  if (home.ok() && !is_valid_utf8(home.value())) {
    return base::Error{base::ErrorKind::other, "the home folder's name is not valid UTF-8"};
  }
  return home;
}

void append_number(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// An owner or group name as the server wrote it, without any "/" (which
// ends a field), then the field's end.
void append_name(std::string& out, const std::string& name) {
  for (const char c : name)
    if (c != '/') out += c;
  out += '/';
}

// The context's "rows" (views.hpp), written straight from the file
// session's records, no object per entry; `link_stats` holds the followed
// stat of each symbolic link, in order.
base::Result<std::string> entry_rows(const std::vector<ssh::DirEntry>& items,
                                     const std::vector<base::Result<ssh::Attributes>>& link_stats) {
  std::string rows;
  rows.reserve(items.size() * 96);
  std::size_t next_link = 0;
  for (const auto& item : items) {
    const bool is_symlink = item.attrs.is_link();
    bool is_dir = item.attrs.is_dir();
    if (is_symlink) {
      const auto& st = link_stats.at(next_link++);
      is_dir = st.ok() && st.value().is_dir();
    }
    auto modified = local_time_text(item.attrs.mtime);
    if (!modified.ok()) return modified.error();
    rows += item.name;
    rows += '/';
    rows += static_cast<char>('0' + (is_dir ? 1 : 0) + (is_symlink ? 2 : 0));
    rows += '/';
    append_number(rows, item.attrs.size);
    rows += '/';
    rows += format_mode(item.attrs.mode);
    rows += '/';
    append_number(rows, item.attrs.uid);
    rows += '/';
    append_number(rows, item.attrs.gid);
    rows += '/';
    if (item.attrs.mtime < 0) rows += '-';
    append_number(rows, item.attrs.mtime < 0 ? 0 - static_cast<std::uint64_t>(item.attrs.mtime)
                                             : static_cast<std::uint64_t>(item.attrs.mtime));
    rows += '/';
    rows += modified.value();
    rows += '/';
    append_name(rows, item.owner);
    append_name(rows, item.group);
  }
  return rows;
}

struct FolderRead {
  std::vector<ssh::DirEntry> items;
  std::vector<base::Result<ssh::Attributes>> link_stats;
};

// The folder's entries and the followed stat of each symbolic link, on a
// file session of this request's own. The links it had when listed before
// are stat'ed at once; those it has now are remembered for the next time.
base::Result<FolderRead> read_folder(ssh::Connection& connection, RecentLinks& recent,
                                     const std::string& path) {
  auto opened = connection.open_file_session();
  if (!opened.ok()) return opened.error();
  auto& session = *opened.value();
  const auto actual = actual_path(session, path);
  if (!actual.ok()) return actual.error();
  const std::string& folder = actual.value();
  auto listed = session.list_with_link_targets(
      folder, recent.of(folder),
      [&folder](const std::string& name) { return join_path(folder, name); });
  if (!listed.ok()) return listed.error();
  session.close();
  std::vector<std::string> links;
  for (const auto& item : listed.value().entries)
    if (item.attrs.is_link()) links.push_back(item.name);
  recent.remember(folder, std::move(links));
  return FolderRead{std::move(listed.value().entries), std::move(listed.value().link_targets)};
}

base::Result<nlohmann::json> list_folder(ssh::Connection& connection, RecentLinks& recent,
                                         const std::string& path) {
  // The home folder's command runs while the folder is read, so neither
  // waits for the other's round trips; its failure still comes first, as
  // when the two ran one after the other. The future's end waits for the
  // command on every path.
  auto home_later = std::async(std::launch::async, [&connection] {
    try {
      return home_directory(connection);
    } catch (const std::exception& e) {
      return base::Result<std::string>(base::Error{base::ErrorKind::other, e.what()});
    }
  });
  auto read = read_folder(connection, recent, path);
  auto home = home_later.get();
  if (!home.ok()) return home.error();
  if (!read.ok()) return read.error();
  const auto& items = read.value().items;

  auto rows = entry_rows(items, read.value().link_stats);
  if (!rows.ok()) return rows.error();
  std::printf("TOTAL ENTRIES: %zu\n", items.size());
  std::fflush(stdout);

  std::string parent = dir_name(path);
  if (parent.empty()) parent = "/";
  return listing_context(path, parent, home.value(), rows.value(), items.size());
}

// The path of a file that is not a folder (what Ctrl+L may be given): its
// folder's listing, with the file named to be selected; nullopt otherwise.
std::optional<web::Answer> folder_of_file(ssh::Connection& connection, const std::string& path) {
  auto opened = connection.open_file_session();
  if (!opened.ok()) return std::nullopt;
  auto st = opened.value()->stat(path);
  opened.value()->close();
  if (!st.ok() || st.value().is_dir()) return std::nullopt;
  std::string folder = dir_name(path);
  if (folder.empty()) folder = "/";
  return web::Answer::redirect(listing_url(folder) +
                               "&select=" + encode_query_value(base_name(path)));
}

}  // namespace

web::Answer explorer_view(web::Request& request) {
  const auto active = require_connection(request);
  if (!active) return redirect_to_connect();
  const std::string path = request.query("path").value_or("/");
  auto context = list_folder(*active->connection, active->recent_links, path);
  if (!context.ok()) {
    if (!active->connection->lost())
      if (auto to_folder = folder_of_file(*active->connection, path)) return std::move(*to_folder);
    auto page = error_page(LISTING_PAGE, context.error().text);
    // Retrying cannot help a connection that has gone: the page offers a
    // new sign-in instead.
    if (active->connection->lost()) page.context["sign_in_url"] = sign_in_again_url(*active, path);
    return page;
  }
  auto& c = context.value();
  if (auto key = active->connection->new_host_key(); key && !active->host_key_shown.exchange(true))
    c["new_host_key"] = *key;
  if (auto banner = active->connection->banner(); banner && !active->banner_shown.exchange(true))
    c["banner"] = is_valid_utf8(*banner) ? *banner : drop_invalid_utf8(*banner);
  // For the terminal's prompt; not part of the listing itself.
  c["user"] = active->username;
  c["host"] = active->host;
  c["port"] = active->port;
  return web::Answer::page_of(LISTING_PAGE, std::move(c));
}

}  // namespace quillmere::explorer
