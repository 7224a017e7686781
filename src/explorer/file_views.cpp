// create_view, rename_view, delete_view, upload_view and download_view: the
// changes to the remote tree made from the listing, and moving files.

#include <string>

#include "explorer/paths.hpp"
#include "explorer/registry.hpp"
#include "explorer/text.hpp"
#include "explorer/views.hpp"
#include "ssh/connection.hpp"
#include "ssh/shell.hpp"
#include "web/security.hpp"

namespace quillmere::explorer {
namespace {

constexpr std::size_t NAME_MAX_BYTES = 255;

// "/tmp/" + the name, cut to fit, + an unpredictable part; the last
// component stays within the usual limit of 255 bytes.
std::string staging_path(const std::string& file_name) {
  const std::string suffix = ".quillmere-" + web::to_hex(web::random_bytes(16));
  std::string name = file_name;
  if (name.size() + suffix.size() > NAME_MAX_BYTES) {
    std::size_t keep = NAME_MAX_BYTES - suffix.size();
    // Cut at a character boundary.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return "/tmp/" + name + suffix;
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

bool has_beyond_ascii(const std::string& s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::string content_disposition(const std::string& name) {
  std::string value = "attachment; filename=\"" + name + "\"";
  // Browsers read a header's bytes as Latin-1; the extended form carries
  // the name's UTF-8 exactly.
  if (has_beyond_ascii(name)) {
    // RFC 5987 attr-char: letters, digits and these stay as they are.
    value += "; filename*=UTF-8''" + percent_encode(name, "!#$&+-.^_`|~");
  }
  return value;
}

web::Answer failure_answer(const ssh::Error& e) {
  return web::Answer::text(500, "Error: " + e.text);
}

// A failure on the staging copy, told in terms of the file the user asked
// for: the staging name is ours and means nothing to the user.
web::Answer staging_failure(ssh::Error e, const std::string& staging, const std::string& path) {
  const std::string instead = "the temporary copy of " + path;
  for (auto at = e.text.find(staging); at != std::string::npos;
       at = e.text.find(staging, at + instead.size())) {
    e.text.replace(at, staging.size(), instead);
  }
  return failure_answer(e);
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
    if (is_dir) {
      // Started and released at once: the removal goes on remotely.
      (void)active->connection->run_command("rm -r -f " + ssh::shell_quote(*path), false,
                                            std::nullopt);
    } else {
      (void)opened.value()->remove(*path);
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
    (void)opened.value()->rename(*path, join_path(parent, new_name));
    opened.value()->close();
  }
  return redirect_to_listing(parent);
}

web::Answer upload_view(web::Request& request) {
  const auto active = require_connection(request);
  if (!active) return redirect_to_connect();
  if (request.method() != "POST") {
    return redirect_to_listing(request.form("current_path").value_or("/"));
  }

  // Parts arrive in body order; the file is streamed to its staging file as
  // it comes, and moved once the whole body (and so "current_path") is read.
  std::unique_ptr<ssh::FileSession> session;
  std::optional<std::string> file_name;
  std::string staging;
  bool created = false;  // the staging file exists on the remote host
  bool staged = false;
  bool file_seen = false;
  while (const auto part = request.next_part()) {
    if (!part->filename || part->name != "file" || file_seen) continue;
    file_seen = true;
    file_name = upload_file_name(*part->filename);
    if (!file_name) continue;
    staging = staging_path(*file_name);
    auto opened = active->connection->open_file_session();
    if (!opened.ok()) continue;
    session = std::move(opened.value());
    auto file = session->create_exclusive(staging);
    if (!file.ok()) continue;
    created = true;
    bool failed = false;
    std::string piece;
    web::Piece got;
    while ((got = request.read_piece(piece)) == web::Piece::data) {
      if (!file.value()->write(piece).ok()) {
        failed = true;
        break;
      }
    }
    if (got == web::Piece::aborted) failed = true;
    if (failed) {
      drain_part(request);
      continue;
    }
    staged = file.value()->close().ok();
  }

  const std::string current = request.form("current_path").value_or("/");
  if (staged && session) {
    const std::string target = join_path(current, *file_name);
    if (!session->rename(staging, target).ok()) {
      (void)ssh::run_privileged(*active->connection, {"mv", staging, target}, active->password);
    }
  }
  // A staging file whose writing failed (a full disk, a lost body) is
  // half-written: it is removed, so it neither lingers nor holds space. A
  // complete one whose move failed stays in /tmp for the user to recover.
  if (created && !staged) (void)session->remove(staging);
  if (session) session->close();
  return redirect_to_listing(current);
}

web::Answer download_view(web::Request& request) {
  const auto active = require_connection(request);
  if (!active) return redirect_to_connect();
  const auto path = request.query("path");
  if (!path || path->empty()) return redirect_to_explorer();
  const std::string name = base_name(*path);

  auto opened = active->connection->open_file_session();
  if (!opened.ok()) return failure_answer(opened.error());
  auto& session = *opened.value();

  std::optional<std::string> bytes;
  bool privileged = false;
  auto st = session.stat(*path);
  if (!st.ok()) {
    if (st.error().kind != ssh::ErrorKind::permission_denied) return failure_answer(st.error());
    privileged = true;
  } else {
    if (st.value().size > MAX_FILE_SIZE) {
      session.close();
      return web::Answer::text(400, "File too large to download.");
    }
    auto read = session.read_file(*path);
    if (read.ok()) {
      bytes = std::move(read.value());
    } else if (read.error().kind == ssh::ErrorKind::permission_denied) {
      privileged = true;
    } else {
      return failure_answer(read.error());
    }
  }

  if (privileged) {
    const std::string staging = staging_path(name);
    if (auto copied =
            ssh::run_privileged(*active->connection, {"cp", *path, staging}, active->password);
        !copied.ok()) {
      return failure_answer(copied.error());
    }
    auto read = session.read_file(staging);
    auto removed = ssh::run_privileged(*active->connection, {"rm", staging}, active->password);
    if (!read.ok()) return staging_failure(read.error(), staging, *path);
    if (!removed.ok()) return staging_failure(removed.error(), staging, *path);
    bytes = std::move(read.value());
  }
  session.close();

  auto answer = web::Answer::bytes(200, "application/octet-stream", std::move(*bytes));
  answer.headers.emplace_back("Content-Disposition", content_disposition(name));
  return answer;
}

}  // namespace quillmere::explorer
