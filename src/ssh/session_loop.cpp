// The per-connection loop: polls the socket and a wake-up eventfd, lets libssh
// process what arrived, and moves every channel forward.

#include "ssh/session_loop.hpp"

#include <libssh/server.h>  // ssh_send_keepalive (client and server alike)
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillmere::ssh::detail {
namespace {

// Upper bound on what one channel hands to libssh per round, so that a large
// upload does not hold the loop while commands wait.
constexpr std::size_t WRITE_BUDGET = 512 * 1024;

// The channel callbacks run on the loop thread inside libssh, mutex held.
// They take every byte (returning len), so libssh never buffers for us, and
// turn any failure into the channel's failure: nothing may unwind through
// libssh.

// Keeps what fits of MAX_COMMAND_OUTPUT; past it the streams end and step()
// closes the channel.
void keep_output(ChannelState& c, const char* data, std::size_t len, bool is_stderr) {
  if (c.output_cut) return;
  const std::size_t keep = std::min(len, MAX_COMMAND_OUTPUT - c.output_bytes);
  (is_stderr ? c.stderr_data : c.stdout_data).append(data, keep);
  c.output_bytes += keep;
  if (keep < len) {
    c.output_cut = true;
    c.remote_eof = true;
  }
}

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
            void* userdata) noexcept {
  auto* c = static_cast<ChannelState*>(userdata);
  ++c->progress;
  try {
    if (c->kind == ChannelState::Kind::exec) {
      keep_output(*c, static_cast<const char*>(data), len, is_stderr != 0);
    } else if (!is_stderr) {
      feed_sftp(*c, data, len);
    }
  } catch (const std::exception& e) {
    c->failure.emplace("Cannot take in what the server sent: ").append(e.what());
  } catch (...) {
    c->failure.emplace("Cannot take in what the server sent");
  }
  return static_cast<int>(len);
}

void on_eof(ssh_session, ssh_channel, void* userdata) noexcept {
  auto* c = static_cast<ChannelState*>(userdata);
  ++c->progress;
  c->remote_eof = true;
}

void on_close(ssh_session, ssh_channel, void* userdata) noexcept {
  auto* c = static_cast<ChannelState*>(userdata);
  ++c->progress;
  c->remote_eof = true;
  c->remote_closed = true;
}

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) noexcept {
  auto* c = static_cast<ChannelState*>(userdata);
  ++c->progress;
  c->exit_status = status;
}

void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                    void* userdata) noexcept {
  auto* c = static_cast<ChannelState*>(userdata);
  ++c->progress;
}

int on_write_wontblock(ssh_session, ssh_channel, uint32_t, void*) noexcept {
  // The loop retries queued bytes after every round; nothing to do here.
  return 0;
}

}  // namespace

namespace {

std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

// A DATA reply for a READ with a sink: its bytes go straight into the
// sink's buffer. Gives false (with c.failure set) when the reply is bad.
bool deliver(ChannelState& c, std::string_view body, std::uint32_t id, const Sink& sink,
             sftp::Reply& r) {
  // type, id, then the data as one string
  if (body.size() < 9 || be32(body.data() + 5) != body.size() - 9) {
    c.failure = "The file server sent a malformed data reply";
    return false;
  }
  const std::uint32_t n = static_cast<std::uint32_t>(body.size() - 9);
  if (n > sink.max) {
    c.failure = "The file server sent more than was asked";
    return false;
  }
  std::string& buf = *sink.buffer;
  const std::uint64_t end = sink.offset + n;
  if (buf.size() < end) buf.resize(static_cast<std::size_t>(end));
  std::memcpy(buf.data() + sink.offset, body.data() + 9, n);
  r.type = sftp::FXP_DATA;
  r.id = id;
  r.delivered = n;
  return true;
}

}  // namespace

void feed_sftp(ChannelState& c, const void* data, std::size_t length) {
  if (c.failure) return;
  c.framer.feed(data, length);
  std::string_view body;
  std::string error;
  for (;;) {
    auto status = c.framer.next(body, error);
    if (status == sftp::Framer::Status::incomplete) break;
    if (status == sftp::Framer::Status::malformed) {
      c.failure = error;
      break;
    }
    if (!c.have_version) {
      auto v = sftp::decode_version(body);
      if (!v.ok()) {
        c.failure = v.error();
        break;
      }
      if (v.value().version < 3) {
        c.failure = "The file server speaks version " + std::to_string(v.value().version) +
                    " of the protocol; version 3 is needed";
        break;
      }
      c.version = std::move(v).value();
      c.have_version = true;
      continue;
    }
    sftp::Reply reply;
    std::uint32_t id = body.size() >= 5 ? be32(body.data() + 1) : 0;
    auto sink = body.size() >= 5 && static_cast<std::uint8_t>(body[0]) == sftp::FXP_DATA
                    ? c.sinks.find(id)
                    : c.sinks.end();
    if (sink != c.sinks.end()) {
      if (!deliver(c, body, id, sink->second, reply)) break;
      c.sinks.erase(sink);
    } else {
      auto r = sftp::decode_reply(body);
      if (!r.ok()) {
        c.failure = r.error();
        break;
      }
      reply = std::move(r).value();
      id = reply.id;
    }
    auto it = c.pending.find(id);
    if (it == c.pending.end()) {
      c.failure =
          "The file server answered a request that was never sent (id " + std::to_string(id) + ")";
      break;
    }
    c.sinks.erase(id);  // a sinked READ answered by EOF or an error
    if (it->second) it->second->push_back(std::move(reply));
    c.pending.erase(it);
  }
}

SessionLoop::SessionLoop(ssh_session session, int socket, Liveness liveness, RoundHook each_round)
    : session_(session), socket_(socket), liveness_(liveness), each_round_(std::move(each_round)) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw;
  }
}

SessionLoop::~SessionLoop() {
  shutdown();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SessionLoop::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void SessionLoop::shutdown() {
  {
    std::lock_guard lock(mutex);
    stop_ = true;
  }
  wake();
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

Result<std::shared_ptr<ChannelState>> SessionLoop::add_channel(ChannelState::Kind kind,
                                                               std::string command, bool pty) {
  auto c = std::make_shared<ChannelState>();
  c->kind = kind;
  c->command = std::move(command);
  c->pty = pty;
  {
    std::lock_guard lock(mutex);
    if (dead_) return Error{ErrorKind::ssh, *dead_};
    channels_.push_back(c);
  }
  wake();
  return c;
}

bool SessionLoop::ended() {
  std::lock_guard lock(mutex);
  return dead_.has_value() || stop_;
}

std::optional<std::string> SessionLoop::broken(const ChannelState& c) const {
  if (c.failure) return c.failure;
  if (dead_) return dead_;
  return std::nullopt;
}

void SessionLoop::fail_all(const std::string& text) {
  if (!dead_) dead_ = text;
  for (auto& c : channels_) {
    if (!c->failure) c->failure = text;
  }
}

void SessionLoop::free_channel(ChannelState& c) {
  if (c.channel) {
    ssh_remove_channel_callbacks(c.channel, &c.callbacks);
    ssh_channel_free(c.channel);
    c.channel = nullptr;
  }
  c.phase = ChannelState::Phase::ended;
}

void SessionLoop::pump(ChannelState& c) {
  std::size_t budget = WRITE_BUDGET;
  while (c.out_bytes > 0 && budget > 0) {
    std::string& front = c.out.front();
    std::size_t n = std::min({front.size() - c.out_offset, budget, std::size_t{256 * 1024}});
    int w = ssh_channel_write(c.channel, front.data() + c.out_offset, static_cast<uint32_t>(n));
    if (w == SSH_ERROR) {
      c.failure = std::string("Writing to the channel failed: ") + ssh_get_error(session_);
      return;
    }
    if (w <= 0) return;  // window closed; resumed when it opens
    std::size_t written = static_cast<std::size_t>(w);
    c.out_offset += written;
    c.out_bytes -= written;
    budget -= std::min(budget, written);
    if (c.out_offset == front.size()) {
      c.out.pop_front();
      c.out_offset = 0;
    }
    if (written < n) return;
  }
  if (c.out_bytes == 0 && c.eof_requested && !c.eof_sent) {
    if (ssh_channel_send_eof(c.channel) == SSH_OK) c.eof_sent = true;
  }
}

void SessionLoop::step(ChannelState& c) {
  using Phase = ChannelState::Phase;
  if (c.phase == Phase::ended) return;
  if (c.failure) {
    // A failed channel is closed at once; its owner sees the failure.
    free_channel(c);
    return;
  }
  auto fail = [&](const char* what) {
    c.failure = std::string(what) + ssh_get_error(session_);
    free_channel(c);
  };
  if (c.phase == Phase::opening) {
    if (!c.channel) {
      c.channel = ssh_channel_new(session_);
      if (!c.channel) return fail("Cannot make a channel: ");
      c.callbacks = {};
      c.callbacks.userdata = &c;
      c.callbacks.channel_data_function = on_data;
      c.callbacks.channel_eof_function = on_eof;
      c.callbacks.channel_close_function = on_close;
      c.callbacks.channel_exit_status_function = on_exit_status;
      c.callbacks.channel_exit_signal_function = on_exit_signal;
      c.callbacks.channel_write_wontblock_function = on_write_wontblock;
      ssh_callbacks_init(&c.callbacks);
      ssh_set_channel_callbacks(c.channel, &c.callbacks);
    }
    int rc = ssh_channel_open_session(c.channel);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) return fail("The server refused a new channel: ");
    c.phase = c.pty ? Phase::pty : Phase::starting;
  }
  if (c.phase == Phase::pty) {
    int rc = ssh_channel_request_pty_size(c.channel, "xterm", 80, 24);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) return fail("The server refused a pseudo-terminal: ");
    c.phase = Phase::starting;
  }
  if (c.phase == Phase::starting) {
    int rc = c.kind == ChannelState::Kind::exec
                 ? ssh_channel_request_exec(c.channel, c.command.c_str())
                 : ssh_channel_request_subsystem(c.channel, "sftp");
    if (rc == SSH_AGAIN) {
      // The request is on its way. The server handles a channel's messages
      // in order, so SFTP packets queued behind the subsystem request reach
      // the subsystem: the handshake and the first requests need no round
      // trip of their own.
      c.requested = true;
      if (c.kind == ChannelState::Kind::sftp) pump(c);
      return;
    }
    c.requested = true;
    if (rc != SSH_OK) {
      return fail(c.kind == ChannelState::Kind::exec ? "The server refused to run the command: "
                                                     : "The server refused the file session: ");
    }
    c.phase = Phase::open;
    c.started = true;
    ++c.progress;
  }
  if (c.phase == Phase::open) {
    if (c.output_cut && !c.close_sent) {
      // The reader has all it may keep; the command is hung up.
      c.close_sent = true;
      (void)ssh_channel_close(c.channel);
    }
    if (c.close_sent) return;  // nothing more goes out on a channel we closed
    if (c.remote_closed) {
      if (c.kind == ChannelState::Kind::sftp && !c.failure) {
        c.failure = "The file server ended the session";
      }
      return;
    }
    pump(c);
  }
}

// The loop thread's top: whatever goes wrong in a round fails the
// connection's work with its text; the thread then ends as on a close.
void SessionLoop::run() noexcept {
  std::string why;
  try {
    rounds();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  try {
    std::lock_guard lock(mutex);
    if (!why.empty()) fail_all("The connection failed on its own thread: " + why);
    finish();
  } catch (...) {
    // Only allocating the texts can fail here; waiters still see dead_.
    std::lock_guard lock(mutex);
    if (!dead_) dead_.emplace();
  }
  changed.notify_all();
}

void SessionLoop::rounds() {
  struct Event {
    ssh_event event;
    ssh_session session;
    ~Event() {
      if (!event) return;
      ssh_event_remove_session(event, session);
      ssh_event_free(event);
    }
  } watched{ssh_event_new(), session_};
  ssh_event event = watched.event;
  if (event) ssh_event_add_session(event, session_);
  std::unique_lock lock(mutex);
  if (!event) fail_all("Cannot watch the connection");
  using Clock = std::chrono::steady_clock;
  auto heard = Clock::now();  // the last byte from the server
  auto probed = heard;        // the last keep-alive sent
  while (!stop_ && !dead_) {
    pollfd fds[2] = {};
    fds[0].fd = ssh_get_fd(session_);
    fds[0].events = POLLIN;
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) fds[0].events |= POLLOUT;
    fds[1].fd = wake_fd_;
    fds[1].events = POLLIN;
    lock.unlock();
    int n = ::poll(fds, 2, static_cast<int>(LOOP_TICK.count()));
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
    }
    lock.lock();
    if (stop_) break;
    if (n < 0 && errno != EINTR) {
      fail_all("Cannot watch the connection");
      break;
    }
    const auto now = Clock::now();
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) heard = now;
    ssh_event_dopoll(event, 0);
    if (each_round_) each_round_();
    if (channels_.empty()) {
      // Nothing waits on the server: silence is fine.
      heard = probed = now;
    } else if (now - heard >= liveness_.lost_after) {
      fail_all("The connection to the server was lost: it answered nothing for " +
               std::to_string(liveness_.lost_after.count() / 1000) + " s");
      break;
    } else if (now - heard >= liveness_.probe_after && now - probed >= liveness_.probe_after) {
      // Any answer (OpenSSH refuses this request) counts as a sign of life.
      // libssh keeps one global request at a time: a call that finds the
      // previous answer only takes it in, so the second call makes sure a
      // request is out (and is a no-op while one is still unanswered).
      probed = now;
      ssh_send_keepalive(session_);
      ssh_send_keepalive(session_);
    }
    for (std::size_t i = 0; i < channels_.size();) {
      auto& c = *channels_[i];
      if (c.released) {
        free_channel(c);
        channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      step(c);
      ++i;
    }
    if (!ssh_is_connected(session_) ||
        (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      std::string why = ssh_get_error(session_);
      fail_all("The connection to the server was lost" +
               (why.empty() ? std::string() : ": " + why));
    }
    changed.notify_all();
  }
}

// Requires: mutex held. Fails what is left, releases every channel and the
// session, and closes the socket.
void SessionLoop::finish() {
  fail_all("The connection was closed");
  for (auto& c : channels_) {
    if (c->channel) ssh_remove_channel_callbacks(c->channel, &c->callbacks);
    c->channel = nullptr;  // ssh_free releases every channel of the session
    c->phase = ChannelState::Phase::ended;
  }
  channels_.clear();
  // libssh leaves a socket it was handed open on disconnect and free, but
  // closes it itself when the connection fails under it (and then forgets
  // it): closing it again here could close a descriptor that another thread
  // has opened since under the same number.
  const bool still_open = ssh_get_fd(session_) != SSH_INVALID_SOCKET;
  if (ssh_is_connected(session_)) ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  if (still_open) ::close(socket_);
}

}  // namespace quillmere::ssh::detail
