#pragma once
// Test support for the web layer: starts the real server on a free loopback
// port and talks HTTP to it with libcurl (or raw bytes over a socket when a
// request must be malformed). Each call is synchronous; any test thread.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/system.hpp"
#include "web/server.hpp"
#include "web/sessions.hpp"

namespace quillmere::web::testing {

// A server the test started, and its port; it stops when this goes.
struct RunningServer {
  std::unique_ptr<Server> server;
  int port = 0;
};

// Starts a server with `config` on a free port (config.port is overwritten);
// fails the test when no server comes up (port 0 then).
inline RunningServer start_on_free_port(ServerConfig config) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = test_support::free_port();
    if (port == 0) continue;
    config.port = port;
    auto started = Server::start(config);
    if (started.ok()) return {std::move(started).value(), port};
  }
  ADD_FAILURE() << "no server could be started on a free port";
  return {};
}

struct Reply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers)
      if (name == lower_name) return value;
    return std::nullopt;
  }
  std::vector<std::string> all(const std::string& lower_name) const {
    std::vector<std::string> out;
    for (const auto& [name, value] : headers)
      if (name == lower_name) out.push_back(value);
    return out;
  }
  // The value a Set-Cookie of this reply gives `name` (empty text when it
  // drops the cookie), or nullopt when it does not mention it.
  std::optional<std::string> cookie(const std::string& name) const {
    for (const auto& line : all("set-cookie")) {
      if (line.rfind(name + "=", 0) != 0) continue;
      std::string value = line.substr(name.size() + 1);
      return value.substr(0, value.find(';'));
    }
    return std::nullopt;
  }
};

struct Call {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"; "Host:" removes Host
  std::optional<std::string> body;   // sent as given
  std::map<std::string, std::string> cookies;
};

namespace detail {
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
inline size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}
inline size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  auto* reply = static_cast<Reply*>(out);
  if (line.rfind("HTTP/", 0) == 0) reply->headers.clear();  // after a 100 Continue
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    reply->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}
inline std::string cookie_header(const std::map<std::string, std::string>& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) out += (out.empty() ? "" : "; ") + name + "=" + value;
  return out;
}
// Runs a prepared handle against the port and fills a Reply.
inline Reply perform(CURL* curl, int port, const std::string& path, curl_slist* headers) {
  Reply reply;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) ADD_FAILURE() << "HTTP call failed: " << curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}
}  // namespace detail

inline Reply send(int port, const Call& call) {
  std::unique_ptr<CURL, detail::CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, detail::ListDeleter> headers;
  auto add = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& line : call.headers) add(line);
  if (!call.cookies.empty()) add("Cookie: " + detail::cookie_header(call.cookies));
  add("Expect:");
  if (call.method == "HEAD") {
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.body) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(call.body->size()));
  }
  return detail::perform(curl.get(), port, call.path, headers.get());
}

// A multipart body part for send_multipart: a field, or a file whose content
// comes from `produce` (called until it returns 0) or from `content`.
struct MultipartPart {
  std::string name;
  std::string content;
  std::optional<std::string> filename;
  std::size_t size = 0;  // with produce: the file's size
  std::function<std::size_t(char* buffer, std::size_t room)> produce;
};
inline Reply send_multipart(int port, const std::string& path,
                            const std::vector<MultipartPart>& parts,
                            const std::map<std::string, std::string>& cookies,
                            const std::vector<std::string>& extra = {}) {
  std::unique_ptr<CURL, detail::CurlDeleter> curl(curl_easy_init());
  curl_mime* mime = curl_mime_init(curl.get());
  for (const auto& part : parts) {
    curl_mimepart* field = curl_mime_addpart(mime);
    curl_mime_name(field, part.name.c_str());
    if (part.produce) {
      curl_mime_data_cb(
          field, static_cast<curl_off_t>(part.size),
          [](char* buffer, size_t size, size_t count, void* arg) -> size_t {
            return (*static_cast<const std::function<std::size_t(char*, std::size_t)>*>(arg))(
                buffer, size * count);
          },
          nullptr, nullptr,
          const_cast<std::function<std::size_t(char*, std::size_t)>*>(&part.produce));
    } else {
      curl_mime_data(field, part.content.data(), part.content.size());
    }
    if (part.filename) {
      curl_mime_filename(field, part.filename->c_str());
      curl_mime_type(field, "application/octet-stream");
    }
  }
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime);
  std::unique_ptr<curl_slist, detail::ListDeleter> headers;
  auto add = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& line : extra) add(line);
  if (!cookies.empty()) add("Cookie: " + detail::cookie_header(cookies));
  add("Expect:");
  Reply reply = detail::perform(curl.get(), port, path, headers.get());
  curl_mime_free(mime);
  return reply;
}

// Writes `raw` to the port and returns what comes back until the server
// closes the connection (the request should say "Connection: close").
inline std::string send_raw(int port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// A browser-like visitor: keeps the cookies the server sets.
struct Browser {
  int port;
  std::map<std::string, std::string> cookies;
  Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    Reply reply = send(port, Call{"GET", path, std::move(headers), std::nullopt, cookies});
    keep(reply);
    return reply;
  }
  Reply post(const std::string& path, const std::string& form_body,
             std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    Reply reply = send(port, Call{"POST", path, std::move(headers), form_body, cookies});
    keep(reply);
    return reply;
  }
  void keep(const Reply& reply) {
    for (const auto& line : reply.all("set-cookie")) {
      auto eq = line.find('=');
      std::string name = line.substr(0, eq);
      std::string value = line.substr(eq + 1);
      value = value.substr(0, value.find(';'));
      if (value.empty())
        cookies.erase(name);
      else
        cookies[name] = value;
    }
  }
};

// The value of `name="..."`-style markers the test pages print: the text
// between "<name>" and "</name>" in a body.
inline std::string between(const std::string& body, const std::string& tag) {
  auto start = body.find("<" + tag + ">");
  if (start == std::string::npos) return {};
  start += tag.size() + 2;
  auto end = body.find("</" + tag + ">", start);
  return body.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace quillmere::web::testing
