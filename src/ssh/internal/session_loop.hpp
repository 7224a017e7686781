#pragma once
// SessionLoop: the thread that alone drives one libssh session, and
// ChannelState, the per-channel state that request threads share with it.
// Internal to src/ssh.
//
// One mutex per connection, the loop's, guards all shared state; the
// compiler checks it (GUARDED_BY, REQUIRES: base/thread_annotations.hpp).
// Request threads reach it through their channel (ChannelState::mutex())
// and change a channel only through its named operations: queue bytes,
// register a request, add or remove a sink, drop an inbox, end the input,
// release. Each waiter has its own condition variable: a command or a
// channel's opener waits on its channel, an SFTP request on its inbox, and
// the loop wakes only the waiters whose state it changed, once per round and
// after letting the mutex go (a failure or a release wakes all of a
// channel's waiters at once). The loop thread calls libssh (holding the
// mutex, never while blocked in poll); libssh handles (session, channels)
// are touched by the loop thread only, once it runs.
//
// Bounds: the loop itself never waits longer than LOOP_TICK in poll; request
// threads choose their own bounds (see WAIT_* below).
//
// Sessions: a server allows a connection only so many session channels at
// once (OpenSSH's MaxSessions, 10 by default). A channel the server refuses
// while others of ours are open (or were just closed) was refused for want
// of a session: it waits, in the order channels were asked for, and is
// opened again once one of ours closes, or every RETRY_OPEN while none is
// on its way. Its owner's usual wait for the start bounds how long. The
// spare file session never waits and gives its channel up while another
// channel waits. So does a lane (a further file session that helps one
// upload write its file, see add_lane): a connection has at most MAX_LANES
// of them at once, none is started while a channel waits, and while one
// does, a lane with no request unanswered is closed, and a busy one is
// asked to yield (lane_should_yield): its writer sends it nothing more, so
// it is closed once its writes are answered.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "internal/handles.hpp"
#include "internal/sftp_codec.hpp"

namespace quillmere::ssh::detail {

inline constexpr std::chrono::milliseconds LOOP_TICK{200};
// libssh reads the socket 4 KiB at a time, one read for each of its polls.
// A loop round lets it read on while the socket holds more, up to this many
// times (256 KiB), before the channels are served: a download then costs a
// round of ours per 256 KiB and not per 4 KiB.
inline constexpr int READS_PER_ROUND = 64;
// Lanes a connection has open at most, whatever its uploads: with the
// spare file session and an upload's own, five of a stock server's ten
// sessions, so the page's other requests keep the rest.
inline constexpr std::size_t MAX_LANES = 3;
// How often a channel that waits for a session asks again while nothing
// else is on its way; and how long after one of ours closed a refusal still
// counts as for want of a session (the server frees the session once the
// program behind the channel has ended, a moment after the close).
inline constexpr std::chrono::milliseconds RETRY_OPEN{100};
inline constexpr std::chrono::milliseconds CLOSED_RECENTLY{3000};
// A command being ended gets TERM, then KILL once this has passed without
// its end; only then is its channel closed.
inline constexpr std::chrono::milliseconds TERM_GRACE{2000};
// Opening a channel and having its exec or subsystem request accepted.
inline constexpr std::chrono::seconds WAIT_CHANNEL_START{60};
// One SFTP reply (or, for pipelined transfers, progress of any reply).
inline constexpr std::chrono::seconds WAIT_SFTP_REPLY{60};
// Standard input of a command without a read time-out draining into the
// channel.
inline constexpr std::chrono::seconds WAIT_STDIN_FLUSH{60};

// The receive window of a file session's channel. libssh opens every
// channel with 64,000 bytes and keeps it between about 0.6 and 1.2 MB, so
// over a far link a 2 MiB download or a listing's 1.2 MB of names waited
// for several round trips of window adjustments; with this much the server
// may send a whole reply stream in one. Our channel callbacks take every
// byte as it comes, so the window bounds nothing we hold.
inline constexpr std::uint32_t FILE_CHANNEL_WINDOW = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// What an SFTP channel keeps of the server's standard error: sshd gives
// there why it ends a session before the file service starts (an expired
// password), and the failure then says so.
inline constexpr std::size_t MAX_SFTP_STDERR = 4096;
// What a connection keeps of the banner the server sent at login. sshd puts
// there what PAM said while the password was checked ("You are required to
// change your password immediately"); a file session that the server ends
// before it started tells that as its reason.
inline constexpr std::size_t MAX_LOGIN_BANNER = 4096;

// The replies one waiter expects, and the condition variable that wakes it
// alone. Its contents are guarded by the channel's mutex: only ChannelState
// (register_request, take_reply, wait_reply and the loop's side) touches them.
class Inbox {
 private:
  friend class ChannelState;
  friend class SessionLoop;
  std::deque<sftp::Reply> replies_;
  base::CondVar arrived_;
};

// Where the bytes of one READ's DATA reply go: straight into the reader's
// buffer at `offset` (grown when needed), at most `max` bytes. The reply
// then reaches the inbox with `delivered` set and no data of its own.
struct Sink {
  std::string* buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t max = 0;
};

// How the loop tells a silent server from a dead one: after `probe_after`
// without a byte from the server while a channel is in use, it sends a
// keep-alive request (whose answer is any byte at all); after `lost_after`
// of silence it declares the connection lost.
struct Liveness {
  std::chrono::milliseconds probe_after{15000};
  std::chrono::milliseconds lost_after{45000};
};

// Called by the loop thread once per round, mutex held; tests use it to make
// the loop fail. Whatever it throws fails the connection like any other
// failure on the loop thread.
using RoundHook = std::function<void()>;

class ChannelState {
 public:
  enum class Kind { exec, sftp };

  // `mutex` is the loop's, and outlives the channel's use.
  ChannelState(base::Mutex& mutex, Kind kind, std::string command = {}, bool pty = false)
      : kind(kind), command(std::move(command)), pty(pty), mutex_(mutex) {}
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  // Fixed after construction
  const Kind kind;
  const std::string command;  // exec only
  const bool pty;

  // The mutex that guards this channel's shared state: the loop's.
  base::Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  // ---- The owner's side (request threads), mutex held.

  // Waits for a change of this channel's state (started, output, exit,
  // failure, input taken) or the deadline.
  std::cv_status wait_until(base::MutexLock& lock, Clock::time_point deadline) REQUIRES(mutex_) {
    return changed_.wait_until(lock, deadline);
  }
  void wait(base::MutexLock& lock) REQUIRES(mutex_) { changed_.wait(lock); }

  // Why the channel (or the whole connection) can no longer be used.
  const std::optional<std::string>& failure() const REQUIRES(mutex_) { return failure_; }
  bool requested() const REQUIRES(mutex_) { return requested_; }
  bool started() const REQUIRES(mutex_) { return started_; }
  bool released() const REQUIRES(mutex_) { return released_; }
  // Lets the channel go: the loop frees it, and every waiter of it wakes.
  void release() REQUIRES(mutex_);
  // A spare channel (one kept ready for a request to come) never waits for
  // a session and gives its own up while another waits; claim() makes it
  // an ordinary channel once a request owns it.
  void mark_spare() REQUIRES(mutex_) { spare_ = true; }
  void claim() REQUIRES(mutex_) { spare_ = false; }
  // A lane (SessionLoop::add_lane): asked to let its session go because
  // another channel waits for one.
  bool lane_should_yield() const REQUIRES(mutex_) { return yield_; }
  // Exec channels: ends the command on the server before the channel goes
  // (the server's processes would otherwise run on, a silent one for ever):
  // the loop sends the signal TERM to its process group, KILL after
  // TERM_GRACE, and closes the channel once it ended. Also done when the
  // output is cut.
  void terminate() REQUIRES(mutex_) { terminate_ = true; }

  // Bytes for the channel (a command's input, SFTP packets), sent in order.
  void queue(std::string bytes) REQUIRES(mutex_);
  std::size_t queued_bytes() const REQUIRES(mutex_) { return out_bytes_; }
  // Sends end-of-file once the queued bytes are out.
  void end_input() REQUIRES(mutex_) { eof_requested_ = true; }
  bool input_ended() const REQUIRES(mutex_) { return eof_requested_; }

  // Exec channels: what the command sent and how it ended.
  const std::string& stdout_text() const REQUIRES(mutex_) { return stdout_data_; }
  // Takes (and clears) what arrived on standard output or error.
  std::string take_output(bool err) REQUIRES(mutex_);
  bool output_cut() const REQUIRES(mutex_) { return output_cut_; }
  bool remote_eof() const REQUIRES(mutex_) { return remote_eof_; }
  bool remote_closed() const REQUIRES(mutex_) { return remote_closed_; }
  const std::optional<int>& exit_status() const REQUIRES(mutex_) { return exit_status_; }
  // Counts every event from the server, for read time-outs.
  std::uint64_t progress() const REQUIRES(mutex_) { return progress_; }

  // SFTP channels. Queues the packet encode(packet, id) makes for a fresh
  // request id and routes that id's reply to `inbox` (null: discarded).
  template <class Encode>
  std::uint32_t register_request(Encode encode, std::shared_ptr<Inbox> inbox) REQUIRES(mutex_) {
    const std::uint32_t id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    std::string packet;
    encode(packet, id);
    queue(std::move(packet));
    pending_[id] = std::move(inbox);
    return id;
  }
  // The reply to `id`, if it comes, goes nowhere.
  void drop_inbox(std::uint32_t id) REQUIRES(mutex_);
  // The data of READ `id` goes into the sink's buffer; remove_sink before
  // that buffer goes away.
  void add_sink(std::uint32_t id, Sink sink) REQUIRES(mutex_) { sinks_[id] = sink; }
  void remove_sink(std::uint32_t id) REQUIRES(mutex_) { sinks_.erase(id); }
  // The oldest reply in `inbox`, if any.
  std::optional<sftp::Reply> take_reply(Inbox& inbox) REQUIRES(mutex_);
  // Waits for a reply in `inbox`, a failure, a release or the deadline.
  std::cv_status wait_reply(base::MutexLock& lock, Inbox& inbox, Clock::time_point deadline)
      REQUIRES(mutex_) {
    return inbox.arrived_.wait_until(lock, deadline);
  }
  // Requests sent and not answered yet; READs whose sink waits for data.
  std::size_t unanswered() const REQUIRES(mutex_) { return pending_.size(); }
  std::size_t sinks() const REQUIRES(mutex_) { return sinks_.size(); }
  bool have_version() const REQUIRES(mutex_) { return have_version_; }
  // The server's VERSION packet, once have_version().
  const sftp::Version& version() const REQUIRES(mutex_) { return version_; }

  // ---- The loop's side (loop thread, or a test standing in for it).

  // Takes bytes that arrived on an SFTP channel: the first packet must be
  // VERSION (of protocol version 3 or later; text ahead of it fails the
  // channel quoting that text, see sftp::check_stream_start), every later one a reply to a
  // pending id, which goes to that id's inbox (DATA for an id with a sink is
  // written into the sink). Anything else (a malformed packet, an unknown
  // id, more data than a sink asked for) fails the channel, which then
  // ignores all further bytes.
  void feed_sftp(const void* data, std::size_t length) REQUIRES(mutex_);
  // Fails the channel with `text` (the first failure stays) and wakes its
  // waiters.
  void fail(std::string text) REQUIRES(mutex_);
  // For a driver other than the loop (a test's peer): takes every byte
  // queued for the channel, and wakes at once the waiters that replies or
  // changes since the last call concern.
  std::string take_queued() REQUIRES(mutex_);
  // The exec or subsystem request went out; `accepted`: the server took it.
  void request_sent(bool accepted) REQUIRES(mutex_);
  void notify_changes() REQUIRES(mutex_);
  // fail() that cannot throw: without memory for the text, an empty failure.
  void fail_quietly(const char* what, const char* why) noexcept REQUIRES(mutex_);
  // What the channel callbacks hand over: data on standard output or error
  // (the SFTP stream is standard output), end-of-file or close, the exit
  // status (none for a signal).
  void take_data(const char* data, std::size_t len, bool is_stderr) REQUIRES(mutex_);
  void take_eof(bool closed) REQUIRES(mutex_);
  void take_exit_status(std::optional<int> status) REQUIRES(mutex_);
  // An SFTP channel's failure once the server closed it, with sshd's
  // reason: what it wrote on standard error, or else, when the file service
  // never started, the login's `banner`; as one line, cut at
  // MAX_SFTP_STDERR bytes.
  std::string ended_text(std::string_view banner) const REQUIRES(mutex_);

 private:
  friend class SessionLoop;
  // waiting: refused for want of a session, to be opened again.
  enum class Phase { waiting, opening, pty, starting, open, ended };
  bool holds_session() const {
    return phase_ == Phase::pty || phase_ == Phase::starting || phase_ == Phase::open;
  }

  void heard() REQUIRES(mutex_) {
    ++progress_;
    changed_flag_ = true;
  }
  void keep_output(const char* data, std::size_t len, bool is_stderr) REQUIRES(mutex_);
  bool deliver(std::string_view body, std::uint32_t id, const Sink& sink, sftp::Reply& r)
      REQUIRES(mutex_);
  // Hands the waiters to wake since the last call to `out` (the channel
  // itself, and the inboxes that got replies), to be notified once the
  // mutex is let go.
  void collect_wakeups(std::vector<std::shared_ptr<Inbox>>& inboxes, bool& channel)
      REQUIRES(mutex_);
  void wake_all_now() REQUIRES(mutex_);

  base::Mutex& mutex_;

  // Loop thread only
  ChannelPtr channel_;
  ssh_channel_callbacks_struct callbacks_{};
  Phase phase_ = Phase::opening;
  bool close_sent_ = false;      // closed by us after the output was cut
  int signals_sent_ = 0;         // TERM, then KILL (terminate)
  bool ended_ = false;           // the server sent the exit status or closed
  bool open_in_flight_ = false;  // the open went out, its answer has not come
  Clock::time_point term_sent_at_{};
  std::uint64_t received_ = 0;    // bytes the server sent on the channel
  std::uint64_t widened_at_ = 0;  // received_ when the window was last widened
  bool widened_ = false;

  // Waiters: the owner on changed_, SFTP requests on their inboxes.
  base::CondVar changed_;
  bool changed_flag_ GUARDED_BY(mutex_) = false;                  // changed_ is to be notified
  std::vector<std::shared_ptr<Inbox>> ready_ GUARDED_BY(mutex_);  // inboxes to notify

  bool requested_ GUARDED_BY(mutex_) = false;  // the exec or subsystem request was sent
  bool started_ GUARDED_BY(mutex_) = false;    // the exec or subsystem request was accepted
  bool released_ GUARDED_BY(mutex_) = false;   // the owner let go; the loop frees the channel
  bool spare_ GUARDED_BY(mutex_) = false;      // kept ready, not yet claimed by a request
  bool lane_ GUARDED_BY(mutex_) = false;       // counted among the loop's lanes until freed
  bool yield_ GUARDED_BY(mutex_) = false;      // a lane asked to let its session go
  bool terminate_ GUARDED_BY(mutex_) = false;  // end the command before the channel goes
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
  std::deque<std::string> out_ GUARDED_BY(mutex_);  // bytes not yet taken by the channel
  std::size_t out_offset_ GUARDED_BY(mutex_) = 0;   // consumed part of out_.front()
  std::size_t out_bytes_ GUARDED_BY(mutex_) = 0;    // bytes queued in out_
  bool eof_requested_ GUARDED_BY(mutex_) = false;
  bool eof_sent_ GUARDED_BY(mutex_) = false;
  std::string stdout_data_ GUARDED_BY(mutex_);
  std::string stderr_data_ GUARDED_BY(mutex_);
  std::size_t output_bytes_ GUARDED_BY(mutex_) = 0;  // kept of both, at most MAX_COMMAND_OUTPUT
  bool output_cut_ GUARDED_BY(mutex_) = false;       // more came: the rest was dropped, it closes
  bool remote_eof_ GUARDED_BY(mutex_) = false;
  bool remote_closed_ GUARDED_BY(mutex_) = false;
  std::optional<int> exit_status_ GUARDED_BY(mutex_);
  std::uint64_t progress_ GUARDED_BY(mutex_) = 0;

  // SFTP only
  sftp::Framer framer_ GUARDED_BY(mutex_);
  bool have_version_ GUARDED_BY(mutex_) = false;
  sftp::Version version_ GUARDED_BY(mutex_);
  std::uint32_t next_id_ GUARDED_BY(mutex_) = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<Inbox>> pending_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint32_t, Sink> sinks_ GUARDED_BY(mutex_);
};

// What moves a channel's bytes: the connection's SessionLoop, or a test's
// in-memory peer. wake() tells it that a channel has bytes queued or was
// released; callable from any thread, with or without the channel's mutex.
class ChannelDriver {
 public:
  virtual ~ChannelDriver() = default;
  virtual void wake() = 0;
};

class SessionLoop final : public ChannelDriver {
 public:
  // Takes over a connected, logged-in, non-blocking session (with its
  // socket). Throws std::system_error when the wake-up eventfd or the thread
  // cannot be made; the session is then freed.
  // `login_banner`: what the server sent at login (MAX_LOGIN_BANNER bytes
  // at most), for the failure of a file session the server ends.
  explicit SessionLoop(SessionPtr session, Liveness liveness = {}, RoundHook each_round = {},
                       std::string login_banner = {});
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // Adds a channel for the loop to open; fails when the connection has ended.
  base::Result<std::shared_ptr<ChannelState>> add_channel(ChannelState::Kind kind,
                                                          std::string command, bool pty)
      EXCLUDES(mutex_);
  // Adds an SFTP channel that helps an upload write its file (a lane):
  // fails at once, asking nothing of the server, when MAX_LANES are open or
  // a channel waits for a session. The server's refusal fails it too, it
  // never waits for a session; see "Sessions" above.
  base::Result<std::shared_ptr<ChannelState>> add_lane() EXCLUDES(mutex_);
  // Wakes the loop after state was changed; callable with or without the
  // mutex.
  void wake() override;
  // Ends the connection; idempotent; joins the loop thread.
  void shutdown() EXCLUDES(mutex_);
  // Whether the connection has ended (lost, or shut down).
  bool ended() EXCLUDES(mutex_);

 private:
  void run() noexcept EXCLUDES(mutex_);
  void rounds() EXCLUDES(mutex_);
  void finish() REQUIRES(mutex_);
  // Takes `c` as far through its phases as it can go without waiting.
  void step(ChannelState& c) REQUIRES(mutex_, c.mutex_);
  // The steps of a phase: each gives true once `c` has reached the next.
  // The channel is made and its open sent, or asked after again.
  bool open_channel(ChannelState& c) REQUIRES(mutex_, c.mutex_);
  bool request_pty(ChannelState& c) REQUIRES(mutex_, c.mutex_);
  // The exec or subsystem request.
  bool start_channel(ChannelState& c) REQUIRES(mutex_, c.mutex_);
  // An open channel: its input pumped, or its command ended and the
  // channel closed.
  void serve_open(ChannelState& c) REQUIRES(mutex_, c.mutex_);
  // Fails `c` with `what` and libssh's error text, and frees it.
  void fail_channel(ChannelState& c, const char* what) REQUIRES(mutex_, c.mutex_);
  // Whether the failed open of `c` was a refusal for want of a session.
  bool refused_for_sessions(const ChannelState& c) REQUIRES(mutex_);
  // Lets waiting channels ask again (see "Sessions" above), and has an
  // unclaimed spare give its session up while any waits.
  void admit_waiting() REQUIRES(mutex_);
  bool any_waiting() REQUIRES(mutex_);
  // Whether the server has answered the open of `c` (or none went out), so
  // that `c` may be freed; asks libssh again while it has not.
  bool open_answered(ChannelState& c) REQUIRES(c.mutex_);
  // For a channel whose command is to be ended (terminate): sends TERM,
  // then KILL, and tells whether the channel is still to be kept while the
  // command ends.
  bool ending(ChannelState& c) REQUIRES(c.mutex_);
  void pump(ChannelState& c) REQUIRES(c.mutex_);
  // File session channels: grants the server FILE_CHANNEL_WINDOW bytes of
  // receive window, again once half of it has arrived.
  void widen_window(ChannelState& c) REQUIRES(c.mutex_);
  void free_channel(ChannelState& c) REQUIRES(mutex_, c.mutex_);
  void fail_all(const std::string& text) REQUIRES(mutex_);
  // Notifies, after the mutex is let go, the waiters this round woke.
  void collect_wakeups() REQUIRES(mutex_);
  void notify_woken();

  // Fixed after construction; session_ is used by the loop thread only and
  // freed by it when the loop ends.
  SessionPtr session_;
  base::UniqueFd wake_fd_;
  Liveness liveness_;
  RoundHook each_round_;
  std::string login_banner_;

  base::Mutex mutex_;
  std::vector<std::shared_ptr<ChannelState>> channels_ GUARDED_BY(mutex_);
  std::optional<std::string> dead_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  // Sessions: ours closed since waiting channels were last let in, when the
  // last one closed, when the server last refused one for want of sessions.
  std::size_t closed_since_ GUARDED_BY(mutex_) = 0;
  Clock::time_point last_closed_ GUARDED_BY(mutex_){};
  Clock::time_point last_refused_ GUARDED_BY(mutex_){};
  std::size_t lanes_ GUARDED_BY(mutex_) = 0;  // lanes added and not yet freed

  // Loop thread only: the waiters to notify at the end of a round.
  std::vector<std::shared_ptr<Inbox>> woken_inboxes_;
  std::vector<std::shared_ptr<ChannelState>> woken_channels_;
  // Loop thread only: widen_window's buffer, never written, so its pages
  // are never touched (made for overwrite: not zeroed either).
  std::unique_ptr<char[]> window_scratch_;
  // Loop thread only: pump's small queued pieces joined into one packet.
  std::string joined_;

  base::Mutex join_mutex_;
  std::thread thread_ GUARDED_BY(join_mutex_);
};

// open_connection with the loop's liveness bounds chosen by the caller (the
// public one uses the defaults).
base::Result<std::shared_ptr<Connection>> open_connection(
    const std::string& host, int port, const std::string& user, const std::string& password,
    std::chrono::milliseconds timeout, Liveness liveness, RoundHook each_round = {});
base::Result<std::shared_ptr<Connection>> open_connection(const Login& login,
                                                          std::chrono::milliseconds timeout,
                                                          Liveness liveness,
                                                          RoundHook each_round = {});

}  // namespace quillmere::ssh::detail
