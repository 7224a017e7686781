// Non-blocking connect bounded by a deadline, over every resolved address.

#include "internal/tcp_connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/format.hpp"

namespace quillmere::ssh::detail {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// Lets the unique_ptr below free the whole getaddrinfo list on every way out of connect_tcp.
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// A peer gone silent is given up after about 60 s of idleness: 30 s before the first probe, then 3
// probes 10 s apart. Results are ignored, so a socket that refuses an option is still used.
void set_keepalive(int fd) {
  int on = 1, idle = 30, interval = 10, count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// Tries the addresses one at a time in the resolver's order and returns the first that connects,
// still in non-blocking mode.
Result<base::UniqueFd> connect_tcp(const std::string& host, int port,
                                   std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Set before the name lookup, so time spent resolving comes off what is left for connecting; all
  // addresses share this one deadline.
  const auto deadline = Clock::now() + timeout;
  const std::string where = host + " port " + std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  std::string service = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  if (gai != 0) {
    // EAI_SYSTEM means the real reason is in errno; gai_strerror describes the other codes.
    std::string why = gai == EAI_SYSTEM ? base::errno_text(errno) : gai_strerror(gai);
    return Error{ErrorKind::os, "Cannot resolve " + host + ": " + why};
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

  int last_errno = 0;
  bool timed_out = false;
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    base::UniqueFd sock(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    const int fd = sock.get();
    if (!sock.valid()) {
      last_errno = errno;
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect; an rc of 0 skips the wait below.
    if (rc != 0 && errno != EINPROGRESS) {
      last_errno = errno;
      continue;
    }
    if (rc != 0) {
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      for (;;) {
        // Worked out anew each turn, so a signal does not extend the wait. Less than 1 ms
        // truncates to 0 and leaves `ready` at 0, which counts as a timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        break;
      }
      if (ready <= 0) {
        if (ready < 0) {
          last_errno = errno;
        } else {
          timed_out = true;
        }
        continue;
      }
      // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last_errno = err;
        continue;
      }
    }
    set_keepalive(fd);
    return sock;
  }
  if (timed_out && last_errno == 0) {
    return Error{ErrorKind::timeout,
                 where + " did not answer within " + base::seconds_text(timeout) + " s"};
  }
  // Some address failed outright and time also ran out: with one refused and the next silent, the
  // timeout carries the refusal's text.
  if (timed_out) {
    return Error{ErrorKind::timeout,
                 where + " did not answer in time (" + base::errno_text(last_errno) + ")"};
  }
  return Error{ErrorKind::os, "Cannot connect to " + where + ": " +
                                  base::errno_text(last_errno ? last_errno : EHOSTUNREACH)};
}

}  // namespace quillmere::ssh::detail
