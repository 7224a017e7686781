#include "internal/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "base/unique_fd.hpp"

namespace quillmere::web {

namespace {

// How long the kernel may take to answer one sock_diag question.
constexpr timeval DIAG_TIMEOUT{1, 0};
// The answer to an exact lookup is one message; room for it and an error.
constexpr std::size_t DIAG_ANSWER_BOUND = 8192;
// A line of /proc/net/tcp6 is about 150 bytes; longer ones are not ours.
constexpr int PROC_LINE_BOUND = 512;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A peer socket that a process still holds: connected, or half-closed by a
// client that sent its request and shut its sending side. Its owner is that
// process's. A socket no process holds (an orphan, a time-wait one) has no
// inode and reports no real owner, so it never counts.
bool held_by_a_process(unsigned state, unsigned long inode) {
  const bool open_state =
      state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2;
  return open_state && inode != 0;
}

// One netlink socket for the process, made once (prepare_peer_owner, before
// the server serves), so that accepting a connection makes no descriptor of
// its own. Questions take turns; each carries its own sequence number, and
// an answer to an earlier question that gave up waiting is passed over.
struct DiagChannel {
  base::Mutex mutex;
  // Guarded by mutex
  int fd GUARDED_BY(mutex) = -1;
  std::uint32_t sequence GUARDED_BY(mutex) = 0;
  // False once prepare_peer_owner() has seen sock_diag miss a socket that
  // exists: then every question goes unanswered, and /proc decides.
  bool finds_sockets GUARDED_BY(mutex) = true;
};

DiagChannel& diag_channel() {
  static DiagChannel channel;
  return channel;
}

bool open_diag_socket(DiagChannel& channel) REQUIRES(channel.mutex) {
  if (channel.fd >= 0) return true;
  channel.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (channel.fd < 0) return false;
  ::setsockopt(channel.fd, SOL_SOCKET, SO_RCVTIMEO, &DIAG_TIMEOUT, sizeof DIAG_TIMEOUT);
  return true;
}

base::Error unanswered(const char* why) {
  return base::Error{base::ErrorKind::os, std::string("sock_diag gave no answer: ") + why};
}

base::Result<std::optional<uid_t>> ask_on(DiagChannel& channel, const TcpEnds& ends)
    REQUIRES(channel.mutex);

// A loopback connection of this process, both ends held until it goes.
struct LoopbackPair {
  base::UniqueFd listener, client, served;
  TcpEnds ends;
};

// Answers of other questions passed over before one gives up.
constexpr int STALE_ANSWER_BOUND = 8;

int family_of(const TcpEnds& ends) { return ends.peer.ss_family; }

const sockaddr_in& v4(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in&>(s); }
const sockaddr_in6& v6(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr_in6&>(s);
}

uint16_t port_of(const sockaddr_storage& s) {  // network byte order
  return s.ss_family == AF_INET ? v4(s).sin_port : v6(s).sin6_port;
}

// The address as sock_diag carries it: four 32-bit words, IPv4 in the first.
void diag_address(const sockaddr_storage& s, __be32 out[4]) {
  std::memset(out, 0, 4 * sizeof(__be32));
  if (s.ss_family == AF_INET)
    std::memcpy(out, &v4(s).sin_addr, 4);
  else
    std::memcpy(out, &v6(s).sin6_addr, 16);
}

// The address and port as /proc/net/tcp and tcp6 print them: each 32-bit
// word of the address as the kernel holds it, in hex, then the port.
std::string proc_address(const sockaddr_storage& s) {
  __be32 words[4];
  diag_address(s, words);
  char text[64];
  const unsigned port = ntohs(port_of(s));
  if (s.ss_family == AF_INET)
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(words[0]), port);
  else
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", static_cast<unsigned>(words[0]),
                  static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]),
                  static_cast<unsigned>(words[3]), port);
  return text;
}

// A connected loopback pair of this process on 127.0.0.1; nullopt when
// none can be made.
std::optional<LoopbackPair> loopback_pair() {
  LoopbackPair pair;
  pair.listener = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* a = reinterpret_cast<sockaddr*>(&address);
  if (!pair.listener.valid() || ::bind(pair.listener.get(), a, sizeof address) != 0 ||
      ::listen(pair.listener.get(), 1) != 0 || ::getsockname(pair.listener.get(), a, &length) != 0)
    return std::nullopt;
  pair.client = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!pair.client.valid() || ::connect(pair.client.get(), a, sizeof address) != 0)
    return std::nullopt;
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  pair.served = base::UniqueFd(::accept4(pair.listener.get(), reinterpret_cast<sockaddr*>(&peer),
                                         &peer_length, SOCK_CLOEXEC));
  if (!pair.served.valid()) return std::nullopt;
  auto ends = make_tcp_ends(reinterpret_cast<sockaddr*>(&peer), peer_length, a, length);
  if (!ends.ok()) return std::nullopt;
  pair.ends = ends.value();
  return pair;
}

}  // namespace

base::Result<TcpEnds> make_tcp_ends(const sockaddr* peer, socklen_t peer_length,
                                    const sockaddr* local, socklen_t local_length) {
  auto take = [](const sockaddr* a, socklen_t length, sockaddr_storage& out) {
    if (!a) return false;
    if (a->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
      std::memcpy(&out, a, sizeof(sockaddr_in));
      return true;
    }
    if (a->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
      std::memcpy(&out, a, sizeof(sockaddr_in6));
      return true;
    }
    return false;
  };
  TcpEnds ends;
  if (!take(peer, peer_length, ends.peer) || !take(local, local_length, ends.local) ||
      ends.peer.ss_family != ends.local.ss_family)
    return base::Error{base::ErrorKind::bad_input, "not two IPv4 or two IPv6 socket addresses"};
  return ends;
}

void prepare_peer_owner() {
  DiagChannel& channel = diag_channel();
  base::MutexLock lock(channel.mutex);
  if (!open_diag_socket(channel)) return;
  // A kernel without the TCP handler of sock_diag says "no such socket" of
  // every socket; taken at its word, that would refuse everyone.
  auto probe = loopback_pair();
  if (!probe) return;  // no loopback to try it on: sock_diag keeps its say
  auto answer = ask_on(channel, probe->ends);
  channel.finds_sockets = !answer.ok() || answer.value() == ::geteuid();
}

base::Result<std::optional<uid_t>> ask_sock_diag(const TcpEnds& ends) {
  const int family = family_of(ends);
  if (family != AF_INET && family != AF_INET6) return std::optional<uid_t>();
  DiagChannel& channel = diag_channel();
  base::MutexLock lock(channel.mutex);
  return ask_on(channel, ends);
}

std::optional<uid_t> peer_owner_by_sock_diag(const TcpEnds& ends) {
  auto answer = ask_sock_diag(ends);
  return answer.ok() ? answer.value() : std::nullopt;
}

namespace {

base::Result<std::optional<uid_t>> ask_on(DiagChannel& channel, const TcpEnds& ends) {
  const int family = family_of(ends);
  if (!channel.finds_sockets) return unanswered("sock_diag finds no sockets here");
  if (!open_diag_socket(channel)) return unanswered("no netlink socket");
  const int fd = channel.fd;
  const std::uint32_t sequence = ++channel.sequence;

  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } question{};
  question.head.nlmsg_len = sizeof question;
  question.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.head.nlmsg_flags = NLM_F_REQUEST;
  question.head.nlmsg_seq = sequence;
  question.request.sdiag_family = static_cast<__u8>(family);
  question.request.sdiag_protocol = IPPROTO_TCP;
  question.request.idiag_states = ~0u;
  // The peer's socket: its own address is the peer, its remote one ours.
  question.request.id.idiag_sport = port_of(ends.peer);
  question.request.id.idiag_dport = port_of(ends.local);
  diag_address(ends.peer, question.request.id.idiag_src);
  diag_address(ends.local, question.request.id.idiag_dst);
  question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof question))
    return unanswered("the question was not sent");

  alignas(nlmsghdr) char answer[DIAG_ANSWER_BOUND];
  const nlmsghdr* message = nullptr;
  for (int stale = 0; stale <= STALE_ANSWER_BOUND && !message; ++stale) {
    ssize_t got;
    do {
      got = ::recv(fd, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return unanswered("no answer");
    // An exact lookup answers one message: the socket, or an error.
    const auto* read = reinterpret_cast<const nlmsghdr*>(answer);
    if (static_cast<std::size_t>(got) < sizeof(nlmsghdr) ||
        read->nlmsg_len > static_cast<std::size_t>(got))
      return unanswered("a short answer");
    if (read->nlmsg_seq == sequence) message = read;
  }
  if (!message) return unanswered("no answer to this question");
  if (message->nlmsg_type == NLMSG_ERROR) {
    // No such socket is an answer; any other error says the kernel would
    // not look (not allowed, or a request it does not know).
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
    if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT)
      return std::optional<uid_t>();
    return unanswered("the kernel refused the question");
  }
  if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return unanswered("an answer of another kind");
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
  // Only the very socket asked for counts, with the same four-tuple, and
  // only while a process holds it (not a listener, an orphan or a time-wait
  // socket, which report no owner of their own).
  if (found->idiag_family != family || !held_by_a_process(found->idiag_state, found->idiag_inode) ||
      found->id.idiag_sport != question.request.id.idiag_sport ||
      found->id.idiag_dport != question.request.id.idiag_dport ||
      std::memcmp(found->id.idiag_src, question.request.id.idiag_src, 16) != 0 ||
      std::memcmp(found->id.idiag_dst, question.request.id.idiag_dst, 16) != 0)
    return std::optional<uid_t>();
  return std::optional<uid_t>(static_cast<uid_t>(found->idiag_uid));
}

}  // namespace

std::optional<uid_t> peer_owner_by_proc(const TcpEnds& ends) {
  const int family = family_of(ends);
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  std::unique_ptr<std::FILE, FileCloser> table(
      std::fopen(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re"));
  if (!table) return std::nullopt;
  const std::string own = proc_address(ends.peer);
  const std::string remote = proc_address(ends.local);
  char line[PROC_LINE_BOUND];
  std::fgets(line, sizeof line, table.get());  // the column names
  while (std::fgets(line, sizeof line, table.get())) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
    // timeout inode
    char local_text[64], remote_text[64];
    unsigned state = 0;
    unsigned long uid = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu %*s %lu", local_text, remote_text,
                    &state, &uid, &inode) != 5)
      continue;
    if (own == local_text && remote == remote_text)
      return held_by_a_process(state, inode) ? std::optional<uid_t>(static_cast<uid_t>(uid))
                                             : std::nullopt;
  }
  return std::nullopt;
}

std::optional<uid_t> peer_owner(const TcpEnds& ends) {
  auto answer = ask_sock_diag(ends);
  if (answer.ok()) return answer.value();
  return peer_owner_by_proc(ends);
}

}  // namespace quillmere::web
