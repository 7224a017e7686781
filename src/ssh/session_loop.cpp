// The per-connection loop: polls the socket and a wake-up eventfd, lets libssh
// process what arrived, and moves every channel forward.

#include "internal/session_loop.hpp"

#include <libssh/server.h>  // ssh_send_keepalive (client and server alike)
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillmere::ssh::detail {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// Upper bound on what one channel hands to libssh per round, so that a large
// upload does not hold the loop while commands wait.
constexpr std::size_t WRITE_BUDGET = 512 * 1024;
// The data of one packet as OpenSSH's sshd takes it (its session channels'
// maximum packet): queued pieces smaller than this are joined up to it.
constexpr std::size_t PACKET_DATA = 32 * 1024;

// The channel callbacks run on the loop thread inside libssh, mutex held
// (the analysis cannot see that through libssh: each says so). They take
// every byte (returning len), so libssh never buffers for us, and turn any
// failure into the channel's failure: nothing may unwind through libssh.

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
            void* userdata) noexcept {
  auto& c = *static_cast<ChannelState*>(userdata);
  c.mutex().assert_held();
  try {
    c.take_data(static_cast<const char*>(data), len, is_stderr != 0);
  } catch (const std::exception& e) {
    c.fail_quietly("Cannot take in what the server sent: ", e.what());
  } catch (...) {
    c.fail_quietly("Cannot take in what the server sent", "");
  }
  return static_cast<int>(len);
}

void on_eof(ssh_session, ssh_channel, void* userdata) noexcept {
  auto& c = *static_cast<ChannelState*>(userdata);
  c.mutex().assert_held();
  c.take_eof(false);
}

void on_close(ssh_session, ssh_channel, void* userdata) noexcept {
  auto& c = *static_cast<ChannelState*>(userdata);
  c.mutex().assert_held();
  c.take_eof(true);
}

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) noexcept {
  auto& c = *static_cast<ChannelState*>(userdata);
  c.mutex().assert_held();
  c.take_exit_status(status);
}

void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                    void* userdata) noexcept {
  auto& c = *static_cast<ChannelState*>(userdata);
  c.mutex().assert_held();
  c.take_exit_status(std::nullopt);
}

int on_write_wontblock(ssh_session, ssh_channel, uint32_t, void*) noexcept {
  // The loop retries queued bytes after every round; nothing to do here.
  return 0;
}

using sftp::read_u32;

}  // namespace

void ChannelState::release() {
  released_ = true;
  wake_all_now();
}

void ChannelState::queue(std::string bytes) {
  out_bytes_ += bytes.size();
  out_.push_back(std::move(bytes));
}

std::string ChannelState::take_output(bool err) {
  std::string& from = err ? stderr_data_ : stdout_data_;
  std::string out = std::move(from);
  from.clear();
  return out;
}

void ChannelState::drop_inbox(std::uint32_t id) {
  if (auto p = pending_.find(id); p != pending_.end()) p->second = nullptr;
}

std::optional<sftp::Reply> ChannelState::take_reply(Inbox& inbox) {
  if (inbox.replies_.empty()) return std::nullopt;
  sftp::Reply r = std::move(inbox.replies_.front());
  inbox.replies_.pop_front();
  return r;
}

void ChannelState::request_sent(bool accepted) {
  if (!requested_) changed_flag_ = true;
  requested_ = true;
  if (accepted) {
    started_ = true;
    heard();
  }
}

std::string ChannelState::take_queued() {
  std::string bytes;
  bytes.reserve(out_bytes_);
  std::size_t skip = out_offset_;  // only the first piece was partly taken
  for (auto& piece : out_) {
    bytes.append(piece, skip);
    skip = 0;
  }
  out_.clear();
  out_offset_ = 0;
  out_bytes_ = 0;
  changed_flag_ = true;
  return bytes;
}

void ChannelState::notify_changes() {
  std::vector<std::shared_ptr<Inbox>> inboxes;
  bool channel = false;
  collect_wakeups(inboxes, channel);
  for (auto& inbox : inboxes) inbox->arrived_.notify_one();
  if (channel) changed_.notify_all();
}

void ChannelState::fail(std::string text) {
  if (!failure_) failure_ = std::move(text);
  wake_all_now();
}

void ChannelState::fail_quietly(const char* what, const char* why) noexcept {
  try {
    fail(std::string(what) + why);
  } catch (...) {
    // No memory for the text: an empty failure still ends every wait.
    if (!failure_) failure_.emplace();
    wake_all_now();
  }
}

void ChannelState::wake_all_now() {
  changed_.notify_all();
  for (auto& [id, inbox] : pending_) {
    if (inbox) inbox->arrived_.notify_all();
  }
}

void ChannelState::collect_wakeups(std::vector<std::shared_ptr<Inbox>>& inboxes, bool& channel) {
  channel = changed_flag_;
  changed_flag_ = false;
  for (auto& inbox : ready_) inboxes.push_back(std::move(inbox));
  ready_.clear();
}

void ChannelState::take_data(const char* data, std::size_t len, bool is_stderr) {
  heard();
  received_ += len;
  if (released_ && failure_) return;
  if (kind == Kind::exec) {
    keep_output(data, len, is_stderr);
  } else if (!is_stderr) {
    feed_sftp(data, len);
  } else {
    stderr_data_.append(data, std::min(len, MAX_SFTP_STDERR - stderr_data_.size()));
  }
}

std::string ChannelState::ended_text(std::string_view banner) const {
  std::string text = "The file server ended the session";
  // sshd's reason, if it gave one, as one line of printable text.
  std::string reason;
  const std::string_view said = !stderr_data_.empty() ? std::string_view(stderr_data_)
                                : have_version_       ? ""
                                                      : banner;
  for (const char c : said) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      reason += c;
    } else if ((c == '\n' || c == '\t') && !reason.empty() && reason.back() != ' ') {
      reason += ' ';
    }
  }
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  if (!reason.empty()) text += ": " + sftp::cut_text(reason, MAX_SFTP_STDERR);
  return text;
}

void ChannelState::take_eof(bool closed) {
  heard();
  if (closed) ended_ = true;
  // A cancelled command's owner sees the cancel, not the end its TERM made.
  if (released_ && failure_) return;
  remote_eof_ = true;
  if (closed) remote_closed_ = true;
}

void ChannelState::take_exit_status(std::optional<int> status) {
  heard();
  ended_ = true;
  if (released_ && failure_) return;
  if (status) exit_status_ = status;
}

// Keeps what fits of MAX_COMMAND_OUTPUT; past it the streams end and step()
// closes the channel.
void ChannelState::keep_output(const char* data, std::size_t len, bool is_stderr) {
  if (output_cut_) return;
  const std::size_t keep = std::min(len, MAX_COMMAND_OUTPUT - output_bytes_);
  (is_stderr ? stderr_data_ : stdout_data_).append(data, keep);
  output_bytes_ += keep;
  if (keep < len) {
    output_cut_ = true;
    remote_eof_ = true;
  }
}

// A DATA reply for a READ with a sink: its bytes go straight into the
// sink's buffer. Gives false (with the channel failed) when the reply is bad.
bool ChannelState::deliver(std::string_view body, std::uint32_t id, const Sink& sink,
                           sftp::Reply& r) {
  // type, id, then the data as one string
  if (body.size() < 9 || read_u32(body.data() + 5) != body.size() - 9) {
    fail("The file server sent a malformed data reply");
    return false;
  }
  const std::uint32_t n = static_cast<std::uint32_t>(body.size() - 9);
  if (n > sink.max) {
    fail("The file server sent more than was asked");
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

void ChannelState::feed_sftp(const void* data, std::size_t length) {
  if (failure_) return;
  framer_.feed(data, length);
  if (!have_version_) {
    auto start = sftp::check_stream_start(framer_.pending());
    if (start.kind == sftp::StreamStart::Kind::undecided) return;
    if (start.kind == sftp::StreamStart::Kind::stray) return fail(std::move(start.text));
  }
  std::string_view body;
  std::string error;
  for (;;) {
    auto status = framer_.next(body, error);
    if (status == sftp::Framer::Status::incomplete) break;
    if (status == sftp::Framer::Status::malformed) {
      fail(error);
      break;
    }
    if (!have_version_) {
      auto v = sftp::decode_version(body);
      if (!v.ok()) {
        fail(v.error().text);
        break;
      }
      if (v.value().version < 3) {
        fail("The file server speaks version " + std::to_string(v.value().version) +
             " of the protocol; version 3 is needed");
        break;
      }
      version_ = std::move(v).value();
      have_version_ = true;
      continue;
    }
    sftp::Reply reply;
    std::uint32_t id = body.size() >= 5 ? read_u32(body.data() + 1) : 0;
    auto sink = body.size() >= 5 && static_cast<std::uint8_t>(body[0]) == sftp::FXP_DATA
                    ? sinks_.find(id)
                    : sinks_.end();
    if (sink != sinks_.end()) {
      if (!deliver(body, id, sink->second, reply)) break;
      sinks_.erase(sink);
    } else {
      auto r = sftp::decode_reply(body);
      if (!r.ok()) {
        fail(r.error().text);
        break;
      }
      reply = std::move(r).value();
      id = reply.id;
    }
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      fail("The file server answered a request that was never sent (id " + std::to_string(id) +
           ")");
      break;
    }
    sinks_.erase(id);  // a sinked READ answered by EOF or an error
    if (it->second) {
      it->second->replies_.push_back(std::move(reply));
      ready_.push_back(std::move(it->second));
    }
    pending_.erase(it);
  }
}

SessionLoop::SessionLoop(SessionPtr session, Liveness liveness, RoundHook each_round,
                         std::string login_banner)
    : session_(std::move(session)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      liveness_(liveness),
      each_round_(std::move(each_round)),
      login_banner_(std::move(login_banner)) {
  if (!wake_fd_.valid()) {
    throw std::system_error(errno, std::generic_category(), "Cannot make the loop's wake-up");
  }
  thread_ = std::thread([this] { run(); });
}

SessionLoop::~SessionLoop() { shutdown(); }

void SessionLoop::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

void SessionLoop::shutdown() {
  {
    base::MutexLock lock(mutex_);
    stop_ = true;
  }
  wake();
  base::MutexLock join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

Result<std::shared_ptr<ChannelState>> SessionLoop::add_channel(ChannelState::Kind kind,
                                                               std::string command, bool pty) {
  auto c = std::make_shared<ChannelState>(mutex_, kind, std::move(command), pty);
  {
    base::MutexLock lock(mutex_);
    if (dead_) return Error{ErrorKind::ssh, *dead_};
    // Behind the channels that wait already: the server's sessions go in
    // the order they were asked for.
    if (any_waiting()) c->phase_ = ChannelState::Phase::waiting;
    channels_.push_back(c);
  }
  wake();
  return c;
}

Result<std::shared_ptr<ChannelState>> SessionLoop::add_lane() {
  auto c = std::make_shared<ChannelState>(mutex_, ChannelState::Kind::sftp);
  {
    base::MutexLock lock(mutex_);
    if (dead_) return Error{ErrorKind::ssh, *dead_};
    if (lanes_ >= MAX_LANES || any_waiting()) {
      return Error{ErrorKind::other, "No session to spare for another lane"};
    }
    c->mutex().assert_held();  // the loop's own mutex
    c->lane_ = true;
    ++lanes_;
    channels_.push_back(c);
  }
  wake();
  return c;
}

bool SessionLoop::ended() {
  base::MutexLock lock(mutex_);
  return dead_.has_value() || stop_;
}

void SessionLoop::fail_all(const std::string& text) {
  if (!dead_) dead_ = text;
  for (auto& c : channels_) {
    c->mutex().assert_held();  // the loop's own mutex
    c->fail(text);
  }
}

void SessionLoop::free_channel(ChannelState& c) {
  if (c.lane_) {
    c.lane_ = false;
    --lanes_;
  }
  if (c.holds_session()) {
    ++closed_since_;
    last_closed_ = Clock::now();
  }
  if (c.channel_) {
    ssh_remove_channel_callbacks(c.channel_.get(), &c.callbacks_);
    c.channel_.reset();
  }
  c.phase_ = ChannelState::Phase::ended;
}

bool SessionLoop::ending(ChannelState& c) {
  using Phase = ChannelState::Phase;
  if (!c.terminate_ || c.kind != ChannelState::Kind::exec || c.phase_ != Phase::open ||
      !c.channel_ || c.close_sent_ || c.ended_) {
    return false;
  }
  // OpenSSH delivers a session's signal to the process group of its
  // command (killpg); a server that ignores the request still gets the
  // close below, and what writes on then meets a broken pipe.
  const auto now = Clock::now();
  if (c.signals_sent_ == 0) {
    (void)ssh_channel_request_send_signal(c.channel_.get(), "TERM");
    c.signals_sent_ = 1;
    c.term_sent_at_ = now;
    return true;
  }
  if (now - c.term_sent_at_ < TERM_GRACE) return true;
  if (c.signals_sent_ == 1) {
    (void)ssh_channel_request_send_signal(c.channel_.get(), "KILL");
    c.signals_sent_ = 2;
  }
  return false;
}

bool SessionLoop::open_answered(ChannelState& c) {
  if (!c.open_in_flight_ || !c.channel_) return true;
  // Freed before the server answered its open, the channel would be one the
  // server holds open and libssh no longer knows ("Server specified invalid
  // channel"): a session of the server's lost for good. So it is asked on
  // until the answer came, and then freed.
  c.open_in_flight_ = ssh_channel_open_session(c.channel_.get()) == SSH_AGAIN;
  return !c.open_in_flight_;
}

bool SessionLoop::any_waiting() {
  return std::any_of(channels_.begin(), channels_.end(), [](const auto& c) {
    c->mutex().assert_held();  // the loop's own mutex
    return c->phase_ == ChannelState::Phase::waiting && !c->released_ && !c->failure_;
  });
}

bool SessionLoop::refused_for_sessions(const ChannelState& c) {
  // libssh keeps the reason code of a refused open only in its error text:
  // "Channel opening failure: channel N error (CODE) ...". OpenSSH refuses
  // a session past MaxSessions with 2 ("open failed"); 1 (administratively
  // prohibited) and 4 (resource shortage) are other servers' ways.
  const std::string_view text = ssh_get_error(session_.get());
  const auto at = text.find("error (");
  if (at == std::string_view::npos || at + 8 >= text.size() || text[at + 8] != ')') return false;
  const char code = text[at + 7];
  if (code != '1' && code != '2' && code != '4') return false;
  if (Clock::now() - last_closed_ < CLOSED_RECENTLY) return true;
  return std::any_of(channels_.begin(), channels_.end(), [&](const auto& other) {
    other->mutex().assert_held();  // the loop's own mutex
    return other.get() != &c && other->holds_session();
  });
}

void SessionLoop::admit_waiting() {
  using Phase = ChannelState::Phase;
  bool waiting = false;
  bool opening = false;
  for (auto& c : channels_) {
    c->mutex().assert_held();  // the loop's own mutex
    if (c->released_ || c->failure_) continue;
    waiting = waiting || c->phase_ == Phase::waiting;
    opening = opening || (c->phase_ == Phase::opening && c->channel_);
  }
  if (!waiting) {
    closed_since_ = 0;
    return;
  }
  for (auto& c : channels_) {
    c->mutex().assert_held();
    if (c->spare_ && !c->failure_ && c->phase_ != Phase::ended) {
      c->fail("The spare file session gave its channel to a waiting request");
    }
    // A lane with nothing unanswered goes at once (its writer takes that
    // for a lane let go, not a failure); a busy one is asked to yield and
    // goes once its writes are answered.
    if (c->lane_ && !c->failure_ && c->phase_ != Phase::ended) {
      if (c->pending_.empty()) {
        c->fail("The lane gave its session to a waiting request");
      } else {
        c->yield_ = true;
      }
    }
  }
  std::size_t admit = closed_since_;
  closed_since_ = 0;
  if (admit == 0 && !opening && Clock::now() - last_refused_ >= RETRY_OPEN) admit = 1;
  for (auto& c : channels_) {
    c->mutex().assert_held();
    if (admit == 0) break;
    if (c->phase_ != Phase::waiting || c->released_ || c->failure_) continue;
    c->phase_ = Phase::opening;
    --admit;
  }
}

void SessionLoop::collect_wakeups() {
  for (auto& c : channels_) {
    c->mutex().assert_held();  // the loop's own mutex
    bool channel = false;
    c->collect_wakeups(woken_inboxes_, channel);
    if (channel) woken_channels_.push_back(c);
  }
}

void SessionLoop::notify_woken() {
  for (auto& inbox : woken_inboxes_) inbox->arrived_.notify_one();
  for (auto& c : woken_channels_) c->changed_.notify_all();
  woken_inboxes_.clear();
  woken_channels_.clear();
}

// Each ssh_channel_write is at least one packet, encrypted and sent on its
// own. So pieces smaller than PACKET_DATA (requests of 50 bytes, an upload's
// WRITE heads and the body's 16 KiB pieces) are joined up to it first: one
// packet for a file's 64 READs, which the server then takes in one read, and
// full packets for an upload. A larger piece is handed over as it is.
void SessionLoop::pump(ChannelState& c) {
  std::size_t budget = WRITE_BUDGET;
  while (c.out_bytes_ > 0 && budget > 0) {
    const std::string& front = c.out_.front();
    const char* data = front.data() + c.out_offset_;
    std::size_t n = std::min({front.size() - c.out_offset_, budget, std::size_t{256 * 1024}});
    if (n < PACKET_DATA && c.out_.size() > 1) {
      const std::size_t limit = std::min(PACKET_DATA, budget);
      joined_.assign(data, n);
      for (auto it = std::next(c.out_.begin()); it != c.out_.end() && joined_.size() < limit;
           ++it) {
        joined_.append(*it, 0, std::min(it->size(), limit - joined_.size()));
      }
      data = joined_.data();
      n = joined_.size();
    }
    int w = ssh_channel_write(c.channel_.get(), data, static_cast<uint32_t>(n));
    if (w == SSH_ERROR) {
      c.fail(std::string("Writing to the channel failed: ") + ssh_get_error(session_.get()));
      return;
    }
    if (w <= 0) return;  // window closed; resumed when it opens
    const std::size_t written = static_cast<std::size_t>(w);
    c.out_bytes_ -= written;
    c.changed_flag_ = true;  // a command's flush waits for its input to go
    budget -= std::min(budget, written);
    for (std::size_t left = written; left > 0;) {
      const std::size_t take = std::min(left, c.out_.front().size() - c.out_offset_);
      c.out_offset_ += take;
      left -= take;
      if (c.out_offset_ == c.out_.front().size()) {
        c.out_.pop_front();
        c.out_offset_ = 0;
      }
    }
    if (written < n) return;
  }
  if (c.out_bytes_ == 0 && c.eof_requested_ && !c.eof_sent_) {
    if (ssh_channel_send_eof(c.channel_.get()) == SSH_OK) c.eof_sent_ = true;
  }
}

void SessionLoop::widen_window(ChannelState& c) {
  if (c.kind != ChannelState::Kind::sftp || !c.channel_ || c.remote_closed_) return;
  if (c.widened_ && c.received_ - c.widened_at_ < FILE_CHANNEL_WINDOW / 2) return;
  // libssh 0.10 has no call that sets a channel's window; a read of that
  // many bytes grows it to that size (one WINDOW_ADJUST) before it takes
  // in what has arrived, without waiting (timeout 0). The callbacks have
  // taken every byte, so the read finds none of its own to copy; the
  // scratch buffer is there only because the call is given its size.
  if (!window_scratch_)
    window_scratch_ = std::make_unique_for_overwrite<char[]>(FILE_CHANNEL_WINDOW);
  (void)ssh_channel_read_timeout(c.channel_.get(), window_scratch_.get(), FILE_CHANNEL_WINDOW, 0,
                                 0);
  c.widened_ = true;
  c.widened_at_ = c.received_;
}

void SessionLoop::step(ChannelState& c) {
  using Phase = ChannelState::Phase;
  if (c.phase_ == Phase::ended) return;
  if (c.failure_) {
    // A failed channel is closed at once (once the server has answered its
    // open); its owner sees the failure.
    if (open_answered(c)) free_channel(c);
    return;
  }
  if (c.phase_ == Phase::waiting) return;
  if (c.phase_ == Phase::opening && !open_channel(c)) return;
  if (c.phase_ == Phase::pty && !request_pty(c)) return;
  if (c.phase_ == Phase::starting && !start_channel(c)) return;
  if (c.phase_ == Phase::open) serve_open(c);
}

void SessionLoop::fail_channel(ChannelState& c, const char* what) {
  c.fail(std::string(what) + ssh_get_error(session_.get()));
  free_channel(c);
}

bool SessionLoop::open_channel(ChannelState& c) {
  using Phase = ChannelState::Phase;
  if (!c.channel_) {
    if ((c.spare_ || c.lane_) && any_waiting()) {
      c.fail(c.lane_ ? "The lane gave its session to a waiting request"
                     : "The spare file session gave its channel to a waiting request");
      free_channel(c);
      return false;
    }
    c.channel_.reset(ssh_channel_new(session_.get()));
    if (!c.channel_) {
      fail_channel(c, "Cannot make a channel: ");
      return false;
    }
    c.callbacks_ = {};
    c.callbacks_.userdata = &c;
    c.callbacks_.channel_data_function = on_data;
    c.callbacks_.channel_eof_function = on_eof;
    c.callbacks_.channel_close_function = on_close;
    c.callbacks_.channel_exit_status_function = on_exit_status;
    c.callbacks_.channel_exit_signal_function = on_exit_signal;
    c.callbacks_.channel_write_wontblock_function = on_write_wontblock;
    ssh_callbacks_init(&c.callbacks_);
    ssh_set_channel_callbacks(c.channel_.get(), &c.callbacks_);
  }
  int rc = ssh_channel_open_session(c.channel_.get());
  c.open_in_flight_ = rc == SSH_AGAIN;
  if (rc == SSH_AGAIN) return false;
  if (rc != SSH_OK && !c.spare_ && !c.lane_ && refused_for_sessions(c)) {
    // Asked again once a session is free (admit_waiting).
    ssh_remove_channel_callbacks(c.channel_.get(), &c.callbacks_);
    c.channel_.reset();
    c.phase_ = Phase::waiting;
    last_refused_ = Clock::now();
    return false;
  }
  if (rc != SSH_OK) {
    fail_channel(c, "The server refused a new channel: ");
    return false;
  }
  c.phase_ = c.pty ? Phase::pty : Phase::starting;
  widen_window(c);  // ahead of the subsystem request, so before any reply
  return true;
}

bool SessionLoop::request_pty(ChannelState& c) {
  int rc = ssh_channel_request_pty_size(c.channel_.get(), "xterm", 80, 24);
  if (rc == SSH_AGAIN) return false;
  if (rc != SSH_OK) {
    fail_channel(c, "The server refused a pseudo-terminal: ");
    return false;
  }
  c.phase_ = ChannelState::Phase::starting;
  return true;
}

bool SessionLoop::start_channel(ChannelState& c) {
  int rc = c.kind == ChannelState::Kind::exec
               ? ssh_channel_request_exec(c.channel_.get(), c.command.c_str())
               : ssh_channel_request_subsystem(c.channel_.get(), "sftp");
  if (rc == SSH_AGAIN) {
    // The request is on its way. The server handles a channel's messages
    // in order, so SFTP packets queued behind the subsystem request reach
    // the subsystem: the handshake and the first requests need no round
    // trip of their own.
    c.request_sent(false);
    if (c.kind == ChannelState::Kind::sftp) pump(c);
    return false;
  }
  if (rc != SSH_OK) {
    c.request_sent(false);
    fail_channel(c, c.kind == ChannelState::Kind::exec ? "The server refused to run the command: "
                                                       : "The server refused the file session: ");
    return false;
  }
  c.phase_ = ChannelState::Phase::open;
  c.request_sent(true);
  return true;
}

void SessionLoop::serve_open(ChannelState& c) {
  if (c.output_cut_ && !c.close_sent_) {
    // The reader has all it may keep; the command is ended and hung up.
    c.terminate_ = true;
    if (ending(c)) return;
    c.close_sent_ = true;
    (void)ssh_channel_close(c.channel_.get());
  }
  if (c.close_sent_) return;  // nothing more goes out on a channel we closed
  if (c.remote_closed_) {
    if (c.kind == ChannelState::Kind::sftp && !c.failure_) c.fail(c.ended_text(login_banner_));
    return;
  }
  widen_window(c);
  pump(c);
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
    base::MutexLock lock(mutex_);
    if (!why.empty()) fail_all("The connection failed on its own thread: " + why);
    finish();
  } catch (...) {
    // Only allocating the texts can fail here: an empty failure still ends
    // every wait.
    base::MutexLock lock(mutex_);
    if (!dead_) dead_.emplace();
    for (auto& c : channels_) {
      c->mutex().assert_held();  // the loop's own mutex
      c->fail_quietly("", "");
    }
  }
  notify_woken();
}

void SessionLoop::rounds() {
  ssh_session session = session_.get();
  EventPtr event(ssh_event_new());
  if (event && ssh_event_add_session(event.get(), session) == SSH_OK) {
    event.get_deleter().watched = session;
  }
  base::MutexLock lock(mutex_);
  if (!event.get_deleter().watched) fail_all("Cannot watch the connection");
  auto heard = Clock::now();  // the last byte from the server
  auto probed = heard;        // the last keep-alive sent
  while (!stop_ && !dead_) {
    pollfd fds[2] = {};
    fds[0].fd = ssh_get_fd(session);
    fds[0].events = POLLIN;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) fds[0].events |= POLLOUT;
    fds[1].fd = wake_fd_.get();
    fds[1].events = POLLIN;
    const auto tick = any_waiting() ? RETRY_OPEN : LOOP_TICK;
    lock.unlock();
    notify_woken();
    int n = ::poll(fds, 2, static_cast<int>(tick.count()));
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_.get(), &v, sizeof v);
    }
    lock.lock();
    if (stop_) break;
    if (n < 0 && errno != EINTR) {
      fail_all("Cannot watch the connection");
      break;
    }
    const auto now = Clock::now();
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) heard = now;
    for (int read = 0; read < READS_PER_ROUND; ++read) {
      if (ssh_event_dopoll(event.get(), 0) != SSH_OK) break;
      int pending = 0;
      if (::ioctl(fds[0].fd, FIONREAD, &pending) != 0 || pending <= 0) break;
    }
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
      ssh_send_keepalive(session);
      ssh_send_keepalive(session);
    }
    admit_waiting();
    for (std::size_t i = 0; i < channels_.size();) {
      auto& c = *channels_[i];
      c.mutex().assert_held();  // the loop's own mutex
      if (c.released_ && ending(c)) {
        ++i;  // kept until its command has ended
        continue;
      }
      if (c.released_ && !open_answered(c)) {
        ++i;  // kept until the server has answered its open
        continue;
      }
      if (c.released_) {
        bool ignored = false;  // release() woke the channel's waiters
        c.collect_wakeups(woken_inboxes_, ignored);
        free_channel(c);
        channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      step(c);
      ++i;
    }
    if (!ssh_is_connected(session) || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      std::string why = ssh_get_error(session);
      fail_all("The connection to the server was lost" +
               (why.empty() ? std::string() : ": " + why));
    }
    collect_wakeups();
  }
}

// Fails what is left, releases every channel and the session (whose
// deleter closes the socket). The waiters it woke are notified by run().
void SessionLoop::finish() {
  fail_all("The connection was closed");
  collect_wakeups();
  for (auto& c : channels_) {
    if (c->channel_) {
      ssh_remove_channel_callbacks(c->channel_.get(), &c->callbacks_);
      (void)c->channel_.release();  // ssh_free releases every channel of the session
    }
    c->phase_ = ChannelState::Phase::ended;
  }
  channels_.clear();
  session_.reset();
}

}  // namespace quillmere::ssh::detail
