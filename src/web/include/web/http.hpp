#pragma once
// Request and Answer: what a handler sees of one HTTP request and what it
// gives back. A handler is a plain function `Answer f(Request&)`.
// A Request belongs to the one thread that runs its handler.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::web {

// One part of a form body, in body order: a plain field, or a file.
struct PartHead {
  std::string name;                     // form field name
  std::optional<std::string> filename;  // set for a file part
};

enum class Piece { data, end, aborted };

// Thrown by Request::form() when the body broke off, ended malformed or
// passed a bound before the field was read through: a handler never takes
// what arrived of a broken body for the whole of it. The server answers such
// a request itself (400, 413, or nothing when the client is gone).
class BrokenBody : public std::runtime_error {
 public:
  BrokenBody() : std::runtime_error("the request body is broken") {}
};

class Request {
 public:
  virtual ~Request() = default;

  virtual const std::string& method() const = 0;
  virtual const std::string& path() const = 0;  // decoded, without query

  // Query value by name, percent-decoded; an absent name gives nullopt and
  // "?name" without "=" gives the empty text. The first of repeated names wins.
  virtual std::optional<std::string> query(const std::string& name) const = 0;

  // Form value by name from the body (URL-encoded or multipart). Reads what
  // is left of the body when needed; file contents met on the way are
  // skipped. Fields already passed by next_part() are remembered. Throws
  // BrokenBody when the body broke before the field was read through.
  virtual std::optional<std::string> form(const std::string& name) = 0;

  // Streams the body part by part. Moves past the rest of the current part.
  // A plain field's value is remembered for form() once read or skipped.
  virtual std::optional<PartHead> next_part() = 0;
  // Next piece of the current part's content into `piece` (replacing it).
  // Piece::end when the part is over; Piece::aborted when the body broke off,
  // ended malformed or passed a bound.
  virtual Piece read_piece(std::string& piece) = 0;
  // True once the body is known to be broken (as Piece::aborted tells).
  virtual bool body_broken() const { return false; }

  // The request's session key, or nullopt (none, or one the store lacks).
  virtual std::optional<std::string> session_key() const = 0;
  // Issues a new key, records it, and makes the answer set the cookie.
  virtual std::string issue_session_key() = 0;
  // Forgets the session; the answer tells the browser to drop the cookie.
  virtual void flush_session() = 0;

  // Whether the browser has closed the connection that carries this request,
  // so that nobody waits for its answer. Safe from any thread while the
  // request lives (a handler may watch it while it waits on the remote host).
  virtual bool client_gone() const { return false; }
};

// What a handler answers: a page, a redirect, text/bytes, or JSON.
// NOLINTNEXTLINE(bugprone-exception-escape): json's noexcept moves, misread by the check
struct Answer {
  int status = 200;
  std::string content_type;  // for text, bytes and JSON
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string page;        // set for a page: its name in the page folder
  nlohmann::json context;  // a page's values, all inserted escaped

  static Answer page_of(std::string name, nlohmann::json context) {
    Answer a;
    a.page = std::move(name);
    a.context = std::move(context);
    a.content_type = "text/html; charset=utf-8";
    return a;
  }
  static Answer redirect(std::string location) {
    Answer a;
    a.status = 302;
    a.headers.emplace_back("Location", std::move(location));
    return a;
  }
  static Answer text(int status, std::string body) {
    Answer a;
    a.status = status;
    a.content_type = "text/plain; charset=utf-8";
    a.body = std::move(body);
    return a;
  }
  static Answer bytes(int status, std::string content_type, std::string body) {
    Answer a;
    a.status = status;
    a.content_type = std::move(content_type);
    a.body = std::move(body);
    return a;
  }
  static Answer json(int status, const nlohmann::json& value) {
    Answer a;
    a.status = status;
    a.content_type = "application/json";
    a.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return a;
  }
};

using Handler = std::function<Answer(Request&)>;

// One route: a path pattern without its leading "/", matched whole and
// case-sensitively against the request path.
struct Route {
  std::string pattern;
  std::string name;
  Handler handler;
};

}  // namespace quillmere::web
