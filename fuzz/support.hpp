#pragma once
// What the fuzz targets share: a finding that stops the fuzzer with a
// message, and, for the targets that go through the real server, starting
// it on a free loopback port and one HTTP exchange over a plain socket.
// Used by one fuzzing thread; the server's own threads never call these.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"
#include "web/server.hpp"

namespace quillmere::fuzz {

// The fuzzer cannot start: say why and end the process at once. No exit
// handlers or static destructors run, since the server's threads may.
[[noreturn]] inline void cannot_start(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::_Exit(2);
}

// A broken property: say which and stop, so libFuzzer keeps the input.
[[noreturn]] inline void finding(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "FINDING: %s\n", what);
  if (!detail.empty()) {
    std::string shown(detail.substr(0, 2000));
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 32 && c != '\n') c = '.';
    std::fprintf(stderr, "  %s\n", shown.c_str());
  }
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                   \
  do {                                                                  \
    if (!(condition)) ::quillmere::fuzz::finding(#condition, (detail)); \
  } while (0)

// Starts the server on a free loopback port; returns the port, or stops the
// process when none comes up (nothing could be fuzzed then). The server is
// never stopped: the fuzzer may end the process at any moment, and an exit
// then does not wait for a connection it left open.
inline int start_on_free_port(web::ServerConfig config) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    ::close(fd);
    if (port == 0) continue;
    config.port = port;
    auto started = web::Server::start(config);
    if (started.ok()) {
      static auto* kept = new std::vector<std::unique_ptr<web::Server>>();
      kept->push_back(std::move(started).value());
      return port;
    }
  }
  cannot_start("no server could be started on a free port");
}

struct Exchange {
  std::string reply;
  bool closed = false;  // the server closed the connection (else: time-out)
};

// Writes `request`, ends the sending side, and reads the reply until the
// server closes the connection or `limit` passes.
inline Exchange exchange(int port, std::string_view request,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  Exchange out;
  // A new loopback source address for every exchange: the server closes
  // first, so its TIME_WAIT entries would use up one address's ports.
  static std::uint32_t next_source = 0;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) finding("cannot make a socket", base::errno_text(errno));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000000u | (2 + next_source++ % 0xfff0u));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      // This address's ports are taken: the next one.
      const int error = errno;
      ::close(fd);
      fd = -1;
      if (attempt >= 10) finding("no loopback source address is free", base::errno_text(error));
      continue;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    ::close(fd);
    fd = -1;
    // libFuzzer's timers may interrupt a connect; only a refusal counts.
    if (error != EINTR || attempt >= 10)
      finding("the server no longer accepts connections", base::errno_text(error));
  }
  timeval send_limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before the body is through
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quillmere::fuzz
