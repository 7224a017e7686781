// Only the program's own account reaches the server. The owner lookup is
// checked on loopback sockets this test makes, of its own account and of the
// harness's second account (a child process switched to it), and the real
// server is asked by that account and by ours in the same run.

#include "internal/peer_owner.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/system.hpp"
#include "web/test_routes.hpp"

namespace quillmere::web::testing {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A listening socket on the loopback address of `family`, port chosen by
// the kernel; fd -1 when that family has no loopback here.
struct Listener {
  Fd socket;
  sockaddr_storage address{};
  socklen_t length = 0;
  explicit Listener(int family) : socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(address);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      length = sizeof a;
    }
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket.fd, 8) != 0 ||
        ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(socket.fd);
      socket.fd = -1;
    }
  }
  // Accepts one connection; `ends` gets what the server side sees of it.
  int accept_one(TcpEnds& ends) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int fd = ::accept(socket.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    EXPECT_GE(fd, 0);
    auto made = make_tcp_ends(reinterpret_cast<sockaddr*>(&peer), peer_length,
                              reinterpret_cast<sockaddr*>(&address), length);
    EXPECT_TRUE(made.ok());
    if (made.ok()) ends = made.value();
    return fd;
  }
};

struct Account {
  uid_t uid;
  gid_t gid;
};

// The harness's second account, when this run has one and may switch to it.
std::optional<Account> other_account() {
  const char* name = std::getenv("QM_PLAIN_USER");
  if (!name || ::geteuid() != 0) return std::nullopt;
  const auto entry = test_support::find_account(name);
  if (!entry) return std::nullopt;
  return Account{entry->uid, entry->gid};
}

// In a forked child: only system calls, then _exit.
void become(const Account& account) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)
    ::_exit(90);
}

TEST(PeerOwner, EndsAreTwoWholeAddressesOfOneFamily) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  const auto* a4 = reinterpret_cast<const sockaddr*>(&v4);
  const auto* a6 = reinterpret_cast<const sockaddr*>(&v6);
  const struct {
    const char* label;
    const sockaddr* peer;
    socklen_t peer_length;
    const sockaddr* local;
    socklen_t local_length;
    bool ok;
  } cases[] = {
      {"two IPv4", a4, sizeof v4, a4, sizeof v4, true},
      {"two IPv6", a6, sizeof v6, a6, sizeof v6, true},
      {"IPv4 and IPv6", a4, sizeof v4, a6, sizeof v6, false},
      {"a short IPv4 peer", a4, sizeof v4 - 1, a4, sizeof v4, false},
      {"a short IPv6 local end", a6, sizeof v6, a6, sizeof v4, false},
      {"no peer", nullptr, 0, a4, sizeof v4, false},
      {"a Unix socket", reinterpret_cast<const sockaddr*>(&unix_address), sizeof unix_address, a4,
       sizeof v4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto ends = make_tcp_ends(c.peer, c.peer_length, c.local, c.local_length);
    ASSERT_EQ(ends.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ends.error().kind, base::ErrorKind::bad_input);
    }
  }
}

TEST(PeerOwner, LoopbackSocketsOfOurAccountAreOursByEitherWay) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Listener listener(family);
    if (listener.socket.fd < 0) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // no ::1 in this namespace
    }
    Fd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&listener.address), listener.length),
              0);
    TcpEnds ends;
    Fd served(listener.accept_one(ends));
    EXPECT_EQ(peer_owner_by_sock_diag(ends), ::geteuid());
    EXPECT_EQ(peer_owner_by_proc(ends), ::geteuid());

    // A four-tuple no socket has: nobody's.
    TcpEnds nobody = ends;
    auto& port = family == AF_INET ? reinterpret_cast<sockaddr_in&>(nobody.peer).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(nobody.peer).sin6_port;
    port = htons(static_cast<uint16_t>(ntohs(port) ^ 1));
    EXPECT_EQ(peer_owner_by_sock_diag(nobody), std::nullopt);
    EXPECT_EQ(peer_owner_by_proc(nobody), std::nullopt);

    // A client that sent its request and shut its sending side still holds
    // the socket: still ours.
    ASSERT_EQ(::shutdown(client.fd, SHUT_WR), 0);
    EXPECT_EQ(peer_owner_by_sock_diag(ends), ::geteuid());
    EXPECT_EQ(peer_owner_by_proc(ends), ::geteuid());

    // The peer has closed its socket: an orphan counts for nobody.
    ::close(client.fd);
    client.fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer_owner_by_sock_diag(ends), std::nullopt);
    EXPECT_EQ(peer_owner_by_proc(ends), std::nullopt);

    // Both ends closed, the client first: what is left of its socket is a
    // time-wait remnant, which reports uid 0 for everyone and so counts for
    // nobody (this test runs as root, so a remnant taken at its word would
    // pass).
    ::close(served.fd);
    served.fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer_owner_by_sock_diag(ends), std::nullopt);
    EXPECT_EQ(peer_owner_by_proc(ends), std::nullopt);
  }
}

TEST(PeerOwner, ASocketOfAnotherAccountIsItsOwn) {
  const auto account = other_account();
  if (!account) GTEST_SKIP() << "needs root and the harness's QM_PLAIN_USER";
  Listener listener(AF_INET);
  ASSERT_GE(listener.socket.fd, 0);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    become(*account);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&listener.address), listener.length) != 0)
      ::_exit(91);
    char byte;
    (void)::read(hold[0], &byte, 1);  // keeps the socket open until told
    ::_exit(0);
  }
  ::close(hold[0]);
  TcpEnds ends;
  Fd served(listener.accept_one(ends));
  EXPECT_EQ(peer_owner_by_sock_diag(ends), account->uid);
  EXPECT_EQ(peer_owner_by_proc(ends), account->uid);
  EXPECT_EQ(peer_owner(ends), account->uid);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

// Sends each request on a connection of its own as `account` and gives the
// number of bytes each got back.
std::vector<long> answer_sizes_as(const Account& account, int port,
                                  const std::vector<std::string>& requests) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    become(account);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto& request : requests) {
      long got = 0;
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        got = -1;
      } else {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got += n;
      }
      ::close(fd);
      if (::write(out[1], &got, sizeof got) != sizeof got) ::_exit(92);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::vector<long> sizes;
  long got;
  while (::read(out[0], &got, sizeof got) == sizeof got) sizes.push_back(got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  return sizes;
}

TEST(PeerOwner, AnotherAccountGetsNoAnswerFromAnyRouteWhileOursIsServed) {
  const auto account = other_account();
  if (!account) GTEST_SKIP() << "needs root and the harness's QM_PLAIN_USER";
  int port = shared_port();
  Visitor visitor = visit(port);
  std::string cookies = detail::cookie_header(visitor.browser.cookies);
  auto get = [&](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookies +
           "\r\nConnection: close\r\n\r\n";
  };
  std::string form = "csrf_token=" + visitor.token + "&a=1";
  const std::vector<std::string> requests = {
      get("/"),
      get("/echo/?a=1"),
      get("/session/?do=issue"),
      get("/no-such-route/"),
      "POST /echo/ HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookies +
          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form,
  };
  int hits = HITS;
  std::vector<long> sizes = answer_sizes_as(*account, port, requests);
  ASSERT_EQ(sizes.size(), requests.size());
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(sizes[i], 0) << "answered: " << requests[i].substr(0, requests[i].find('\r'));
  EXPECT_EQ(HITS, hits);

  // Ours, in the same run, with the same cookies and token.
  EXPECT_EQ(visitor.browser.get("/").status, 200);
  Reply posted = visitor.browser.post("/echo/", form);
  ASSERT_EQ(posted.status, 200);
  EXPECT_EQ(nlohmann::json::parse(posted.body)["form"]["a"], "1");
}

// Another account connects and resets at once, as fast as it can, with
// thousands of sockets of its own open (a long /proc/net/tcp): each of its
// connections is refused by one netlink question, and ours are answered as
// ever in the meantime.
TEST(PeerOwner, AnotherAccountsResetConnectionsDoNotHoldUpOurs) {
  const auto account = other_account();
  if (!account) GTEST_SKIP() << "needs root and the harness's QM_PLAIN_USER";
  const RunningServer server = start_on_free_port(test_config("key-a"));
  const int port = server.port;
  constexpr int OPEN_SOCKETS = 6000;
  int ready[2], stop[2], count[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(count), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    ::close(count[0]);
    const rlimit files{OPEN_SOCKETS + 256, OPEN_SOCKETS + 256};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(93);
    become(*account);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < OPEN_SOCKETS; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
          ::listen(fd, 1) != 0)
        ::_exit(94);
    }
    sockaddr_in target = any;
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (::write(ready[1], "r", 1) != 1) ::_exit(95);
    long resets = 0;
    for (;;) {
      pollfd p{stop[0], POLLIN, 0};
      if (resets % 64 == 0 && ::poll(&p, 1, 0) > 0) break;
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ++resets;
      }
      ::close(fd);
    }
    if (::write(count[1], &resets, sizeof resets) != sizeof resets) ::_exit(96);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  ::close(count[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other account's sockets were not made";

  using Clock = std::chrono::steady_clock;
  Clock::duration slowest{};
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(send(port, Call{"GET", "/", {}, std::nullopt, {}}).status, 200);
    slowest = std::max(slowest, Clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(stop[1]);
  long resets = 0;
  EXPECT_EQ(::read(count[0], &resets, sizeof resets), static_cast<ssize_t>(sizeof resets));
  ::close(count[0]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_GT(resets, 1000) << "the flood did not run beside our requests";
  // Without the flood each takes milliseconds; a second or two allows for a
  // SYN sent again while the listening queue is full.
  EXPECT_LT(slowest, std::chrono::seconds(4))
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
}

}  // namespace
}  // namespace quillmere::web::testing
