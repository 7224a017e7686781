// Form bodies (URL-encoded and multipart) through the real server, with a
// valid anti-forgery cookie: libmicrohttpd's post processor, the server's
// token-before-file logic and the streaming queue, and BodyRequest as a
// handler pulls from it.
//
// Input: byte 0 picks the body's kind and where the token goes, byte 1 how
// the handler reads it, the rest is the body. Every "@TOKEN@" in the body is
// replaced by a valid token, so the fuzzer can place the token itself.
//
// Properties, besides "no crash, leak or sanitizer report":
// - read_piece gives data only inside a part, and keeps giving end after an
//   end; it gives aborted only for a body that is broken (malformed);
// - a plain field's value as form() gives it is the content of its first
//   occurrence, as read through next_part()/read_piece();
// - a request whose token travels in the body and comes after a file part
//   never reaches the handler;
// - every request is answered with an HTTP/1 status line, and the server
//   keeps serving.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"

using namespace quillmere;

namespace {

int PORT = 0;
std::string COOKIE;  // "quillmere_csrf=..."
std::string TOKEN;
std::atomic<int> FILE_BEFORE_TOKEN_HITS{0};
std::atomic<int> HITS{0};

// Read by parts and pieces; checks the piece rules and field values.
web::Answer walk(web::Request& request) {
  ++HITS;
  std::map<std::string, std::string> first_values;
  std::vector<std::string> seen_order;
  std::size_t pieces = 0;
  bool file_before_token = false, token_seen = false;
  std::string piece;
  FUZZ_CHECK(request.read_piece(piece) != web::Piece::data, "data before any part");
  while (auto part = request.next_part()) {
    if (part->filename && !token_seen) file_before_token = true;
    if (!part->filename && part->name == "csrf_token") token_seen = true;
    std::string content;
    web::Piece got;
    while ((got = request.read_piece(piece)) == web::Piece::data) {
      content += piece;
      if (++pieces > 100000) break;
    }
    FUZZ_CHECK(got != web::Piece::aborted || request.body_broken(), "a whole body broke off");
    FUZZ_CHECK(request.read_piece(piece) != web::Piece::data, "data after the part's end");
    if (got == web::Piece::aborted) break;
    if (!part->filename && !first_values.count(part->name)) {
      first_values.emplace(part->name, content);
      seen_order.push_back(part->name);
    }
  }
  // Fields of a broken body are not asked for: form() refuses them.
  for (const auto& name : seen_order) {
    if (request.body_broken()) break;
    auto value = request.form(name);
    FUZZ_CHECK(value.has_value(), name);
    FUZZ_CHECK(*value == first_values[name], name + " = " + *value + " / " + first_values[name]);
  }
  if (file_before_token) ++FILE_BEFORE_TOKEN_HITS;
  return web::Answer::json(200, {{"fields", first_values.size()}, {"pieces", pieces}});
}

// Looks fields up by name first, then walks what is left.
web::Answer lookup(web::Request& request) {
  ++HITS;
  auto a = request.form("a");
  auto again = request.form("a");
  FUZZ_CHECK(a == again, "form() changed its answer");
  (void)request.form("csrf_token");
  std::string piece;
  while (auto part = request.next_part())
    while (request.read_piece(piece) == web::Piece::data) {
    }
  FUZZ_CHECK(request.form("a") == a, "form() changed after the walk");
  return web::Answer::text(200, a.value_or("-"));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  web::ServerConfig config;
  config.secret_key = "fuzzing key";
  config.pages["t.html"] = "<t>{{csrf_token}}</t>";
  config.routes = {
      {"", "root", [](web::Request&) { return web::Answer::page_of("t.html", {}); }},
      {"walk/", "walk", walk},
      {"lookup/", "lookup", lookup},
  };
  PORT = fuzz::start_on_free_port(config);
  fuzz::Exchange page =
      fuzz::exchange(PORT, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto cookie_at = page.reply.find("quillmere_csrf=");
  auto token_at = page.reply.find("<t>");
  if (cookie_at == std::string::npos || token_at == std::string::npos) {
    std::fprintf(stderr, "the server gave no anti-forgery cookie and token:\n%s\n",
                 page.reply.c_str());
    fuzz::cannot_start("form_body cannot fuzz without them");
  }
  COOKIE = page.reply.substr(cookie_at, page.reply.find(';', cookie_at) - cookie_at);
  TOKEN = page.reply.substr(token_at + 3, page.reply.find("</t>") - token_at - 3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t kind = data[0];
  const bool by_lookup = data[1] & 1;
  std::string body =
      replace_all(std::string(reinterpret_cast<const char*>(data + 2), size - 2), "@TOKEN@", TOKEN);
  std::string head = std::string("POST /") + (by_lookup ? "lookup/" : "walk/") +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + COOKIE +
                     "\r\n";
  switch (kind % 4) {
    case 0:
      head += "Content-Type: application/x-www-form-urlencoded\r\n";
      break;
    case 1:
      head += "Content-Type: multipart/form-data; boundary=XyZ\r\n";
      break;
    case 2:
      head += "Content-Type: multipart/form-data; boundary=\"a b\"\r\n";
      break;
    default:
      head += "Content-Type: multipart/form-data; boundary=XyZ; charset=utf-8\r\n";
      break;
  }
  const bool token_in_header = kind & 4;
  if (token_in_header) head += "X-CSRF-Token: " + TOKEN + "\r\n";
  if (kind & 8) {
    // Chunked, in pieces of up to 255 bytes as the next byte says.
    head += "Transfer-Encoding: chunked\r\n\r\n";
    std::size_t at = 0, step = 1 + (kind >> 4) * 16;
    while (at < body.size()) {
      std::size_t n = std::min(step, body.size() - at);
      char length[16];
      std::snprintf(length, sizeof length, "%zx\r\n", n);
      head += length;
      head.append(body, at, n);
      head += "\r\n";
      at += n;
    }
    head += "0\r\n\r\n";
  } else {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  int before = FILE_BEFORE_TOKEN_HITS.load();
  fuzz::Exchange got = fuzz::exchange(PORT, head);
  if (!token_in_header)
    FUZZ_CHECK(FILE_BEFORE_TOKEN_HITS.load() == before,
               "a file ahead of the body's token reached the handler");
  if (got.closed) FUZZ_CHECK(got.reply.starts_with("HTTP/1.1 "), got.reply);
  return 0;
}
