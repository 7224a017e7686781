#pragma once
// The HTTP server: listens on 127.0.0.1:8765 with a thread per connection,
// runs every request through the pipeline (protective headers, sessions, host
// check, anti-forgery check) and the route table, renders pages.
// Server owns the libmicrohttpd daemon, the session store and the signing
// key, from start() to its destructor.
// Handlers run on the connection's thread, or, for a request with a body, on
// a thread of their own that pulls the body while it arrives.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "web/http.hpp"

namespace quillmere::web {

struct ServerConfig {
  std::string address = "127.0.0.1";
  int port = 8765;
  std::vector<Route> routes;  // the application's route table, tried in order
  std::string secret_key;     // empty: random per start
  // Page templates (Mustache) by name, e.g. "explorer/connect.html"; each
  // may include others of them with {{> name}}.
  std::map<std::string, std::string> pages;
  // The most bytes one plain form field may hold (decoded); a field past it
  // ends the request with 413. `field_bounds` gives named fields their own.
  std::size_t field_bound = 64 * 1024;
  std::map<std::string, std::size_t> field_bounds;
  // A connection that neither sends nor is sent anything for this long is
  // closed; a request still arriving or being answered is not idle.
  std::chrono::seconds connection_timeout{60};
  // A request's head must be whole this long after the connection is ready
  // for it (accepted, or its previous answer sent); else the connection is
  // closed unanswered, and so is one left unused between requests.
  std::chrono::seconds head_deadline{30};
  // A body still arriving brings at least `body_pace_bytes` in every
  // `body_pace_window`, or the connection is closed (the handler sees the
  // body aborted). Time in which the server holds the body back, its
  // handler behind, does not count.
  std::size_t body_pace_bytes = 64 * 1024;
  std::chrono::seconds body_pace_window{10};
  // Connections served at once; the ones past it are closed unread.
  unsigned connection_limit = 128;
  // Of those, kept for new connections (the window's own, which are of the
  // same account as any other client): one that starts while
  // connection_limit - reserved_connections or more are open closes the
  // connection that has waited longest for its request head.
  unsigned reserved_connections = 8;
};

// A running server: the libmicrohttpd daemon and everything its requests
// share (configuration, parsed pages, sessions, signing key). Serving starts
// in start() and ends in the destructor, which waits for the connections
// being served and their handlers, so it must never be destroyed from a
// handler. The requests run on the daemon's threads.
class Server {
 public:
  // Listens on config.address:config.port and serves from then on. Fails
  // (kind os) when that is no IPv4 address and port, or cannot be bound.
  static base::Result<std::unique_ptr<Server>> start(ServerConfig config);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

 private:
  class Daemon;
  explicit Server(std::unique_ptr<Daemon> daemon);
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace quillmere::web
