// Tunnel: the jump host's channel and the thread that pumps it.

#include "internal/tunnel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/login.hpp"

namespace quillmere::ssh::detail {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// What either direction holds before it stops reading its side: the
// channel's window and the socket's buffer do the rest.
constexpr std::size_t MAX_TUNNEL_BUFFER = 1024 * 1024;

}  // namespace

Result<std::unique_ptr<Tunnel>> Tunnel::open(SessionPtr session, const std::string& host, int port,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::string& jump, base::UniqueFd& far_end) {
  std::unique_ptr<Tunnel> t(new Tunnel());
  ssh_session s = session.get();
  t->session_ = std::move(session);
  t->channel_.reset(ssh_channel_new(s));
  if (!t->channel_) return Error{ErrorKind::other, "Cannot make a channel on " + jump};
  const std::string target = host + " port " + std::to_string(port);
  int rc;
  while ((rc = ssh_channel_open_forward(t->channel_.get(), host.c_str(), port, "127.0.0.1", 0)) ==
         SSH_AGAIN) {
    if (!wait_socket(s, deadline)) {
      std::string text = "The jump host " + jump;
      text += " did not reach " + target + " in time";
      return Error{ErrorKind::timeout, std::move(text)};
    }
  }
  if (rc != SSH_OK) {
    const char* why = ssh_get_error(s);
    return Error{ErrorKind::os, "The jump host " + jump + " could not reach " + target +
                                    (why && *why ? std::string(": ") + why : "")};
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    return Error{ErrorKind::os, "Cannot make the socket pair for " + jump};
  }
  t->near_.reset(pair[0]);
  far_end.reset(pair[1]);
  t->wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!t->wake_.valid()) return Error{ErrorKind::os, "Cannot make the tunnel's wake-up event"};
  try {
    t->thread_ = std::thread([p = t.get()] { p->run(); });
  } catch (const std::exception& e) {
    return Error{ErrorKind::other, std::string("Cannot start the tunnel's thread: ") + e.what()};
  }
  return t;
}

Tunnel::~Tunnel() {
  stop_ = true;
  if (wake_.valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // The channel goes before its session (the members' order would free the
  // session last anyway).
  channel_.reset();
}

void Tunnel::run() noexcept {
  ssh_session s = session_.get();
  ssh_channel c = channel_.get();
  std::string to_channel;  // read from our socket, not yet taken by the channel
  std::string to_near;     // read from the channel, not yet written to our socket
  bool near_ended = false;
  bool eof_sent = false;
  char buffer[65536];
  while (!stop_) {
    // Channel to socket.
    while (to_near.size() < MAX_TUNNEL_BUFFER) {
      const int n = ssh_channel_read_nonblocking(c, buffer, sizeof buffer, 0);
      if (n == SSH_ERROR) goto done;
      if (n <= 0) break;
      to_near.append(buffer, static_cast<std::size_t>(n));
    }
    while (!to_near.empty()) {
      const ssize_t n = ::send(near_.get(), to_near.data(), to_near.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) goto done;
      to_near.erase(0, static_cast<std::size_t>(n));
    }
    if (to_near.empty() && (ssh_channel_is_eof(c) || ssh_channel_is_closed(c))) goto done;
    // Socket to channel.
    while (!near_ended && to_channel.size() < MAX_TUNNEL_BUFFER) {
      const ssize_t n = ::read(near_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        near_ended = true;
        break;
      }
      to_channel.append(buffer, static_cast<std::size_t>(n));
    }
    if (!to_channel.empty()) {
      const int n =
          ssh_channel_write(c, to_channel.data(), static_cast<uint32_t>(to_channel.size()));
      if (n == SSH_ERROR) goto done;
      if (n > 0) to_channel.erase(0, static_cast<std::size_t>(n));
    }
    if (near_ended && to_channel.empty() && !eof_sent) {
      ssh_channel_send_eof(c);
      eof_sent = true;
    }
    // Waits for either side, or for the stop.
    pollfd p[3]{};
    p[0].fd = ssh_get_fd(s);
    p[0].events = POLLIN;
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) p[0].events |= POLLOUT;
    p[1].fd = near_.get();
    if (!near_ended && to_channel.size() < MAX_TUNNEL_BUFFER) p[1].events |= POLLIN;
    if (!to_near.empty()) p[1].events |= POLLOUT;
    p[2].fd = wake_.get();
    p[2].events = POLLIN;
    // A bounded wait, should the channel take bytes again without a packet
    // from the server to wake us.
    if (::poll(p, 3, 200) < 0 && errno != EINTR) break;
  }
done:
  // The next session sees its transport end.
  near_.reset();
}

}  // namespace quillmere::ssh::detail
