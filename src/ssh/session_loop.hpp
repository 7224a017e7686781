#pragma once
// SessionLoop: the thread that alone drives one libssh session, and the
// per-channel state that request threads share with it. Internal to src/ssh.
//
// Every member marked "guarded by mutex" is read and written only while
// SessionLoop::mutex is held; request threads change that state (queue bytes,
// register SFTP requests, release channels) and wait on `changed`; the loop
// thread calls libssh (also while holding the mutex, never while blocked in
// poll) and notifies `changed` after every round. libssh handles (session,
// channels) are touched by the loop thread only, once it runs.
//
// Bounds: the loop itself never waits longer than LOOP_TICK in poll; request
// threads choose their own bounds (see WAIT_* below).

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ssh/error.hpp"
#include "ssh/sftp_codec.hpp"

namespace quillmere::ssh::detail {

inline constexpr std::chrono::milliseconds LOOP_TICK{200};
// Opening a channel and having its exec or subsystem request accepted.
inline constexpr std::chrono::seconds WAIT_CHANNEL_START{60};
// One SFTP reply (or, for pipelined transfers, progress of any reply).
inline constexpr std::chrono::seconds WAIT_SFTP_REPLY{60};
// Standard input of a command without a read time-out draining into the
// channel.
inline constexpr std::chrono::seconds WAIT_STDIN_FLUSH{60};

using Inbox = std::deque<sftp::Reply>;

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

struct ChannelState {
  enum class Kind { exec, sftp };
  enum class Phase { opening, pty, starting, open, ended };

  // Fixed after construction
  Kind kind = Kind::exec;
  std::string command;  // exec only
  bool pty = false;

  // Loop thread only
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  Phase phase = Phase::opening;
  bool close_sent = false;  // closed by us after the output was cut

  // Guarded by SessionLoop::mutex
  bool requested = false;              // the exec or subsystem request was sent
  bool started = false;                // the exec or subsystem request was accepted
  bool released = false;               // the owner let go; the loop frees the channel
  std::optional<std::string> failure;  // the channel (or connection) failed
  std::deque<std::string> out;         // bytes not yet taken by the channel
  std::size_t out_offset = 0;          // consumed part of out.front()
  std::size_t out_bytes = 0;           // bytes queued in out
  bool eof_requested = false;
  bool eof_sent = false;
  std::string stdout_data;
  std::string stderr_data;
  std::size_t output_bytes = 0;  // kept of both streams, at most MAX_COMMAND_OUTPUT
  bool output_cut = false;       // more came: the rest was dropped, the channel closes
  bool remote_eof = false;
  bool remote_closed = false;
  std::optional<int> exit_status;
  std::uint64_t progress = 0;  // counts every event from the server

  // SFTP only, guarded by SessionLoop::mutex
  sftp::Framer framer;
  bool have_version = false;
  sftp::Version version;
  std::uint32_t next_id = 1;
  // Replies go to the inbox registered for their id; a null inbox discards.
  std::unordered_map<std::uint32_t, std::shared_ptr<Inbox>> pending;
  // READs whose data is written in place; the owner removes its entries
  // before its buffer goes away.
  std::unordered_map<std::uint32_t, Sink> sinks;

  void queue(std::string bytes) {
    out_bytes += bytes.size();
    out.push_back(std::move(bytes));
  }
};

// Takes bytes that arrived on an SFTP channel: the first packet must be
// VERSION (of protocol version 3 or later), every later one a reply to a
// pending id, which goes to that id's inbox (DATA for an id with a sink is
// written into the sink). Anything else (a malformed packet, an unknown id,
// more data than a sink asked for) sets c.failure and ignores all further
// bytes. Requires: mutex held (the loop's data callback).
void feed_sftp(ChannelState& c, const void* data, std::size_t length);

class SessionLoop {
 public:
  // Takes over a connected, logged-in, non-blocking session and its socket
  // (closed at the end unless libssh closed it when the connection failed).
  // Throws std::system_error when the thread cannot be started; the session
  // and the socket then stay the caller's.
  SessionLoop(ssh_session session, int socket, Liveness liveness = {}, RoundHook each_round = {});
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // Adds a channel for the loop to open; fails when the connection has ended.
  Result<std::shared_ptr<ChannelState>> add_channel(ChannelState::Kind kind, std::string command,
                                                    bool pty);
  // Wakes the loop after state was changed; callable with or without mutex.
  void wake();
  // Ends the connection; idempotent; joins the loop thread.
  void shutdown();
  // Whether the connection has ended (lost, or shut down).
  bool ended();

  // The error text of a channel that can no longer be used, if any.
  // Requires: mutex held.
  std::optional<std::string> broken(const ChannelState& c) const;

  std::mutex mutex;
  std::condition_variable changed;

 private:
  void run() noexcept;
  void rounds();
  void finish();
  void step(ChannelState& c);
  void pump(ChannelState& c);
  void free_channel(ChannelState& c);
  void fail_all(const std::string& text);

  // Fixed after construction
  ssh_session session_;
  int socket_;
  int wake_fd_ = -1;
  Liveness liveness_;
  RoundHook each_round_;

  // Guarded by mutex
  std::vector<std::shared_ptr<ChannelState>> channels_;
  std::optional<std::string> dead_;
  bool stop_ = false;

  std::mutex join_mutex_;
  std::thread thread_;
};

// open_connection with the loop's liveness bounds chosen by the caller (the
// public one uses the defaults).
Result<std::shared_ptr<Connection>> open_connection(const std::string& host, int port,
                                                    const std::string& user,
                                                    const std::string& password,
                                                    std::chrono::milliseconds timeout,
                                                    Liveness liveness, RoundHook each_round = {});

}  // namespace quillmere::ssh::detail
