#pragma once
// The HTTP server: listens on 127.0.0.1:8765 with a thread per connection,
// runs every request through the pipeline (protective headers, sessions, host
// check, anti-forgery check) and the route table, renders pages.
// Owns the libmicrohttpd daemon, the session store and the signing key.
// Handlers run on the connection's thread, or, for a request with a body, on
// a thread of their own that pulls the body while it arrives.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
  // Adds display values to a page's context just before it is rendered
  // (the handler's own values stay as they are). May be empty.
  std::function<void(const std::string& page, nlohmann::json& context)> decorate;
  // The most bytes one plain form field may hold (decoded); a field past it
  // ends the request with 413. `field_bounds` gives named fields their own.
  std::size_t field_bound = 64 * 1024;
  std::map<std::string, std::size_t> field_bounds;
  // A connection that neither sends nor is sent anything for this long is
  // closed; a request still arriving or being answered is not idle.
  std::chrono::seconds connection_timeout{60};
  // Connections served at once; the ones past it are closed unread.
  unsigned connection_limit = 128;
};

// Starts serving on a daemon of its own; returns false with `error` set when
// the port cannot be bound. The server then runs until the process ends.
bool start_server(ServerConfig config, std::string& error);

}  // namespace quillmere::web
