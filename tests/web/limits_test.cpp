// What a client can make the server hold: form fields are bounded (413),
// a body that breaks or ends malformed is never taken for a whole one, and
// connections end after a time-out and are limited in number.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "web/test_routes.hpp"

namespace quillmere::web::testing {
namespace {

using namespace std::chrono_literals;

void expect_still_serving(int port) {
  EXPECT_EQ(send(port, Call{"GET", "/", {}, std::nullopt, {}}).status, 200);
}

// A socket connected to the port, with a receive time-out of `limit`.
int connect_to(int port, std::chrono::seconds limit = 10s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval t{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Everything the server sends until it closes; "timeout" when it does not
// close within the socket's receive time-out.
std::string read_to_close(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "timeout";
    return out;
  }
}

std::string cookie_line(const Visitor& visitor) {
  return "Cookie: " + detail::cookie_header(visitor.browser.cookies) + "\r\n";
}

int status_of(const std::string& reply) {
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

TEST(Limits, FieldsPastTheirBoundAreAnswered413) {
  int port = shared_port();
  Visitor visitor = visit(port);
  const std::string token = "csrf_token=" + visitor.token;
  const std::size_t bound = 64 * 1024;
  const std::size_t big = 3 * 1024 * 1024;   // the test table's own bound for "big"
  std::string encoded_past = token + "&a=";  // bound + 1 bytes once decoded
  for (std::size_t i = 0; i <= bound; ++i) encoded_past += "%41";
  struct Case {
    const char* label;
    std::string body;
    long status;
  };
  const std::vector<Case> cases = {
      {"a field at its bound", token + "&a=" + std::string(bound, 'x'), 200},
      {"one byte past it", token + "&a=" + std::string(bound + 1, 'x'), 413},
      {"past it once decoded", encoded_past, 413},
      {"a field with a bound of its own", token + "&big=" + std::string(big, 'x'), 200},
      {"past that bound", token + "&big=" + std::string(big + 1, 'x'), 413},
      {"past the bound before the token", "a=" + std::string(bound + 1, 'x') + "&" + token, 413},
      {"a 32 MiB host field", token + "&host=" + std::string(32u * 1024 * 1024, 'h'), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply reply = visitor.browser.post("/echo/", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    if (c.status == 413) {
      EXPECT_EQ(reply.body, "Request too large\n");
    }
  }
  // Multipart fields have the same bound; files have none (see Upload).
  Reply multipart = send_multipart(port, "/echo/",
                                   {{"csrf_token", visitor.token, std::nullopt, 0, {}},
                                    {"a", std::string(bound + 1, 'm'), std::nullopt, 0, {}}},
                                   visitor.browser.cookies);
  EXPECT_EQ(multipart.status, 413);
  expect_still_serving(port);
}

// The process's resident memory, in bytes.
std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  unsigned long size = 0, resident = 0;
  if (!statm || std::fscanf(statm, "%lu %lu", &size, &resident) != 2) ADD_FAILURE();
  if (statm) std::fclose(statm);
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Many fields, each within its own bound: their number and their bytes
// together are bounded too, and a refused body leaves nothing held.
TEST(Limits, TheFieldsOfABodyAreBoundedInNumberAndInAll) {
  int port = shared_port();
  Visitor visitor = visit(port);
  const std::string token = "csrf_token=" + visitor.token;
  auto fields = [&](std::size_t count, std::size_t value_size) {
    std::string body = token;
    for (std::size_t i = 1; i < count; ++i)  // the token is one of them
      body += "&f" + std::to_string(i) + "=" + std::string(value_size, 'v');
    return body;
  };
  const std::size_t count_bound = 16 * 1024;
  struct Case {
    const char* label;
    std::string body;
    long status;
  };
  const std::vector<Case> cases = {
      {"as many fields as allowed", fields(count_bound, 1), 200},
      {"one field more", fields(count_bound + 1, 1), 413},
      {"16 fields of 60 KiB", fields(16, 60 * 1024), 200},
      {"20 fields of 60 KiB: past 1 MiB in all", fields(20, 60 * 1024), 413},
      {"past 1 MiB before the token", fields(20, 60 * 1024).substr(token.size() + 1) + "&" + token,
       413},
      // A field with a bound of its own counts against that bound alone.
      {"a 3 MiB field of its own beside 900 KiB of others",
       fields(15, 60 * 1024) + "&big=" + std::string(3 * 1024 * 1024, 'b'), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply reply = visitor.browser.post("/echo/", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
  }

  // Multipart fields count alike; file parts stream past the bound.
  std::vector<MultipartPart> parts = {{"csrf_token", visitor.token, std::nullopt, 0, {}}};
  for (int i = 0; i < 20; ++i)
    parts.push_back({"f" + std::to_string(i), std::string(60 * 1024, 'm'), std::nullopt, 0, {}});
  EXPECT_EQ(send_multipart(port, "/echo/", parts, visitor.browser.cookies).status, 413);
  parts.resize(2);
  parts.push_back({"file", std::string(4 * 1024 * 1024, 'F'), "f.bin", 0, {}});
  parts.push_back({"a", "after the file", std::nullopt, 0, {}});
  Reply with_file = send_multipart(port, "/echo/", parts, visitor.browser.cookies);
  ASSERT_EQ(with_file.status, 200);
  EXPECT_EQ(nlohmann::json::parse(with_file.body)["form"]["a"], "after the file");

  // 100,000 one-byte fields: refused, and the memory they took is given back.
  const std::string many = fields(100000, 1);
  const std::size_t before = resident_bytes();
  for (int round = 0; round < 3; ++round) {
    Reply reply = visitor.browser.post("/echo/", many);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "Request too large\n");
  }
  EXPECT_LT(resident_bytes(), before + 8u * 1024 * 1024);
  expect_still_serving(port);
}

// The parts a handler saw, and whether its body ended or broke off.
struct Seen {
  std::mutex mutex;
  std::size_t bytes = 0;
  bool aborted = false;
  bool broken = false;
  int runs = 0;
};

TEST(BrokenBody, MultipartWithoutItsClosingBoundaryIsAbortedNotComplete) {
  auto seen = std::make_shared<Seen>();
  ServerConfig config = test_config("key-a");
  config.routes.push_back({"store/", "store", [seen](Request& request) {
                             std::size_t bytes = 0;
                             Piece last = Piece::end;
                             while (auto part = request.next_part()) {
                               std::string piece;
                               while ((last = request.read_piece(piece)) == Piece::data)
                                 bytes += piece.size();
                             }
                             std::lock_guard lock(seen->mutex);
                             seen->bytes = bytes;
                             seen->aborted = last == Piece::aborted;
                             seen->broken = request.body_broken();
                             ++seen->runs;
                             // What a handler answers for a stored file.
                             return Answer::redirect("/explorer/");
                           }});
  const RunningServer server = start_on_free_port(config);
  const int port = server.port;
  Visitor visitor = visit(port);

  const std::string start =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
  struct Case {
    const char* label;
    std::string body;
    int status;
    bool aborted;
  };
  const std::vector<Case> cases = {
      {"whole", start + std::string(60000, 'd') + "\r\n--XyZ--\r\n", 302, false},
      {"no closing boundary", start + std::string(60000, 'd'), 400, true},
      {"closing boundary cut", start + std::string(60000, 'd') + "\r\n--XyZ", 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string reply = send_raw(
        port, "POST /store/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                  cookie_line(visitor) + "X-CSRF-Token: " + visitor.token +
                  "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                  std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 300);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->runs, 1);
    EXPECT_EQ(seen->aborted, c.aborted);
    EXPECT_EQ(seen->broken, c.aborted);
    if (!c.aborted) {
      EXPECT_EQ(seen->bytes, 60000u);
    }
    seen->runs = 0;
  }
  expect_still_serving(port);
}

// Handlers read fields with form(): a field of a broken body is never
// handed over as if it were whole or absent.
TEST(BrokenBody, FormFieldsOfABrokenBodyAreNeverTakenForWholeOrAbsent) {
  int port = shared_port();
  Visitor visitor = visit(port);
  struct Case {
    const char* label;
    std::string type;
    std::string body;
    int status;
  };
  const std::string field = "Content-Disposition: form-data; name=";
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::vector<Case> cases = {
      {"multipart, cut inside a field", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\n" + field + "\"a\"\r\n\r\nhalf of a val", 400},
      {"multipart, cut between fields", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\n" + field + "\"a\"\r\n\r\nwhole\r\n--XyZ\r\n" + field + "\"b\"\r\n\r\ncut", 400},
      {"URL-encoded, cut inside an escape", urlencoded, "b=x&a=1%4", 400},
      {"URL-encoded, cut after a name", urlencoded, "b=x&a", 400},
      // Bodies that are no form the server can read.
      {"a boundary too short to use", "multipart/form-data; boundary=B",
       "--B\r\n" + field + "\"a\"\r\n\r\nv\r\n--B--\r\n", 415},
      {"plain text", "text/plain", "a=1", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int hits = HITS;
    std::string reply = send_raw(
        port, "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                  cookie_line(visitor) + "X-CSRF-Token: " + visitor.token +
                  "\r\nContent-Type: " + c.type +
                  "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 300);
    EXPECT_EQ(reply.find("\"form\""), std::string::npos) << reply;
    EXPECT_LE(HITS - hits, 1);
  }
  expect_still_serving(port);
}

ServerConfig quick_config() {
  ServerConfig config = test_config("key-a");
  config.connection_timeout = 1s;
  config.head_deadline = 2s;
  config.body_pace_bytes = 1024;
  config.body_pace_window = 1s;
  config.routes.push_back({"slow/", "slow", [](Request& request) {
                             std::size_t bytes = 0;
                             while (auto part = request.next_part()) {
                               std::string piece;
                               while (request.read_piece(piece) == Piece::data)
                                 bytes += piece.size();
                             }
                             std::this_thread::sleep_for(2500ms);  // past the time-out
                             return Answer::text(200, std::to_string(bytes));
                           }});
  // Reads its body only after a while: the body waits on the server.
  config.routes.push_back({"late/", "late", [](Request& request) {
                             std::this_thread::sleep_for(3s);
                             std::size_t bytes = 0;
                             while (auto part = request.next_part()) {
                               std::string piece;
                               while (request.read_piece(piece) == Piece::data)
                                 bytes += piece.size();
                             }
                             return Answer::text(200, std::to_string(bytes));
                           }});
  return config;
}

// Sends `piece` every `gap` until the server closes the connection or
// `limit` passes; how long the server took, or nullopt when it did not close.
std::optional<std::chrono::milliseconds> trickle_until_closed(int fd, const std::string& piece,
                                                              std::chrono::milliseconds gap,
                                                              std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) {
      char buffer[4096];
      if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      continue;  // an answer; the test looks at it no further
    }
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
  }
  return std::nullopt;
}

// A head or a body that keeps coming, but too slowly, is closed: the idle
// time-out alone would keep it for ever.
TEST(Connections, AHeadPastItsDeadlineAndABodyBelowItsPaceAreClosed) {
  const RunningServer server = start_on_free_port(quick_config());
  const int port = server.port;
  Visitor visitor = visit(port);
  const std::string answered =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";  // the connection stays open
  const std::string body_head = "POST /slow/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                cookie_line(visitor) + "X-CSRF-Token: " + visitor.token +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 100000\r\n\r\na=";
  struct Case {
    const char* label;
    std::string first;  // sent at once
    std::string piece;  // then one every 300 ms
  };
  const Case cases[] = {
      {"a header line every 300 ms", "GET / HTTP/1.1\r\n", "X-A: b\r\n"},
      {"the same after an answered request", answered + "GET / HTTP/1.1\r\n", "X-A: b\r\n"},
      {"nothing more after an answered request", answered, ""},
      {"a body of 100 bytes every 300 ms", body_head, std::string(100, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int fd = connect_to(port);
    ::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL);
    const auto closed = trickle_until_closed(fd, c.piece, 300ms, 15s);
    ::close(fd);
    ASSERT_TRUE(closed) << "still open after 15 s";
    // Deadline and pace window are 2 s and 1 s here; a tick of the check
    // and a loaded machine allow for more, 15 s for none of it.
    EXPECT_LT(*closed, 6s);
  }
  expect_still_serving(port);
}

TEST(Connections, ABodyTheServerHoldsBackIsNotCutForItsPace) {
  ServerConfig config = quick_config();
  config.connection_timeout = 10s;  // libmicrohttpd's own check, past the handler's sleep
  const RunningServer server = start_on_free_port(config);
  const int port = server.port;
  Visitor visitor = visit(port);
  // Past the body queue's 4 MiB: the connection waits while the handler
  // sleeps, longer than the pace window.
  const std::size_t size = 12 * 1024 * 1024;
  Reply reply = send_multipart(port, "/late/",
                               {{"csrf_token", visitor.token, std::nullopt, 0, {}},
                                {"file", std::string(size, 'f'), std::string("f.bin"), 0, {}}},
                               visitor.browser.cookies);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(visitor.token.size() + size));
}

// Connections that never finish their heads cannot take the last places:
// near the limit, each new connection closes the one that has waited
// longest for its head, so ours is served.
TEST(Connections, SlowHeadsLeaveRoomForNewConnections) {
  ServerConfig config = test_config("key-a");
  config.connection_limit = 6;
  config.reserved_connections = 2;
  const RunningServer server = start_on_free_port(config);
  const int port = server.port;
  std::vector<int> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(connect_to(port));
    const std::string half = "GET / HTTP/1.1\r\n";
    ::send(held.back(), half.data(), half.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(status_of(send_raw(port, request)), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int fd : held) ::close(fd);
}

TEST(Connections, IdleAndHalfSentRequestsAreClosedAfterTheTimeOut) {
  const RunningServer server = start_on_free_port(quick_config());
  const int port = server.port;
  struct Case {
    const char* label;
    std::string sent;
  };
  for (const auto& c :
       {Case{"nothing sent", ""}, Case{"half a head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        Case{"half a body",
             "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Content-Length: 100\r\n\r\nab"}}) {
    SCOPED_TRACE(c.label);
    int fd = connect_to(port, 10s);
    if (!c.sent.empty()) ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    std::string got = read_to_close(fd);
    ::close(fd);
    EXPECT_NE(got, "timeout") << "the server held the connection";
    EXPECT_EQ(got.find("200 OK"), std::string::npos);
  }
  expect_still_serving(port);
}

TEST(Connections, AnUploadThatKeepsSendingAndASlowHandlerAreNotIdle) {
  const RunningServer server = start_on_free_port(quick_config());
  const int port = server.port;
  Visitor visitor = visit(port);
  const std::string start =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n";
  const std::string end = "\r\n--XyZ--\r\n";
  const int pieces = 10;  // one every 400 ms: 4 s in all, each gap under the time-out
  const std::string piece(1000, 'p');
  int fd = connect_to(port, 20s);
  std::string head = "POST /slow/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                     cookie_line(visitor) + "X-CSRF-Token: " + visitor.token +
                     "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                     std::to_string(start.size() + pieces * piece.size() + end.size()) +
                     "\r\n\r\n" + start;
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  for (int i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(400ms);
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
  }
  ::send(fd, end.data(), end.size(), MSG_NOSIGNAL);
  std::string reply = read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_NE(reply.find("\r\n\r\n10000"), std::string::npos) << reply;
}

TEST(Connections, PastTheLimitNewConnectionsAreClosedUntilHeldOnesEnd) {
  ServerConfig config = test_config("key-a");
  config.connection_limit = 3;
  config.reserved_connections = 1;
  const RunningServer server = start_on_free_port(config);
  const int port = server.port;
  // Each held one is being served, its body still arriving: none of them
  // gives way to a new connection (SlowHeadsLeaveRoomForNewConnections).
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_to(port));
    const std::string half =
        "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nab";
    ::send(held.back(), half.data(), half.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);  // its head taken in before the next starts
  }
  int extra = connect_to(port, 10s);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(extra, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = read_to_close(extra);
  ::close(extra);
  EXPECT_EQ(status_of(got), 0) << "served past the limit: " << got.substr(0, 100);
  EXPECT_NE(got, "timeout");

  for (int fd : held) ::close(fd);
  // The server notices the ends on its own threads; then it serves again.
  long status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    std::this_thread::sleep_for(100ms);
    status = status_of(send_raw(port, request));
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace quillmere::web::testing
