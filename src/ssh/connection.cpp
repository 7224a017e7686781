// The Connection that owns a SessionLoop, and Command on an exec channel.

#include "ssh/connection.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "internal/connection_impl.hpp"
#include "internal/file_session_impl.hpp"
#include "internal/session_loop.hpp"
#include "internal/tunnel.hpp"

namespace quillmere::ssh {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

using Clock = std::chrono::steady_clock;
using detail::ChannelState;
using detail::SessionLoop;

using base::seconds_text;

// One running command. Its state lives in the ChannelState shared with the session loop, so every
// access holds the channel's mutex. Methods that change something do so under the mutex, then
// unlock and wake the loop to act on it.
class CommandImpl final : public Command {
 public:
  CommandImpl(std::shared_ptr<SessionLoop> loop, std::shared_ptr<ChannelState> channel,
              std::optional<std::chrono::milliseconds> read_timeout)
      : loop_(std::move(loop)), c_(std::move(channel)), timeout_(read_timeout) {}

  // Gives the channel up without waiting for the command to end. This also runs when run_command
  // gives up on a command that did not start.
  ~CommandImpl() override {
    {
      base::MutexLock lock(c_->mutex());
      c_->release();
    }
    loop_->wake();
  }

  // Waits for the channel's exec request to be answered.
  Result<void> wait_started() {
    base::MutexLock lock(c_->mutex());
    auto deadline = Clock::now() + detail::WAIT_CHANNEL_START;
    // The deadline is fixed, so other wake-ups do not extend it. started() is tested again after a
    // time-out because the answer may have come just as the time ran out.
    while (!c_->started()) {
      if (auto& b = c_->failure()) return Error{ErrorKind::ssh, *b};
      if (c_->wait_until(lock, deadline) == std::cv_status::timeout && !c_->started()) {
        return Error{ErrorKind::timeout, "The server did not start the command within " +
                                             seconds_text(detail::WAIT_CHANNEL_START) + " s"};
      }
    }
    return {};
  }

  // Copies the data into the channel's queue and returns at once; flush_stdin is what waits for
  // the queue to empty. An empty piece queues nothing but still reports a failed channel or an
  // ended input.
  Result<void> write_stdin(std::string_view data) override {
    {
      base::MutexLock lock(c_->mutex());
      if (auto& b = c_->failure()) return Error{ErrorKind::ssh, *b};
      if (c_->input_ended()) return Error{ErrorKind::other, "Standard input is already ended"};
      if (!data.empty()) c_->queue(std::string(data));
    }
    loop_->wake();
    return {};
  }

  Result<void> flush_stdin() override {
    // Without a read time-out the flush is still bounded, unlike wait_for. The bound covers the
    // whole flush and is not renewed when part of the queue goes out.
    auto bound = timeout_ ? *timeout_ : std::chrono::milliseconds(detail::WAIT_STDIN_FLUSH);
    base::MutexLock lock(c_->mutex());
    auto deadline = Clock::now() + bound;
    // A channel closed by the server ends the wait with success even if bytes are still queued, so
    // success does not prove that the command took them all.
    while (c_->queued_bytes() > 0 && !c_->remote_closed()) {
      if (auto& b = c_->failure()) return Error{ErrorKind::ssh, *b};
      if (c_->wait_until(lock, deadline) == std::cv_status::timeout && c_->queued_bytes() > 0) {
        return Error{ErrorKind::timeout,
                     "The command did not take its input within " + seconds_text(bound) + " s"};
      }
    }
    return {};
  }

  Result<void> end_stdin() override {
    {
      base::MutexLock lock(c_->mutex());
      if (auto& b = c_->failure()) return Error{ErrorKind::ssh, *b};
      c_->end_input();
    }
    loop_->wake();
    return {};
  }

  // Gives the position of text in standard output, counted from the start of the output and not
  // from `from`, or nullopt when the command exits or the channel closes without it.
  Result<std::optional<std::size_t>> wait_exit_or_output(std::string_view text,
                                                         std::size_t from) override {
    std::optional<std::size_t> seen;
    auto r = wait_for([&]() REQUIRES(c_->mutex()) {
      // The text is looked for before the exit is considered, so output that arrived together with
      // the exit status is still found.
      const std::size_t at = c_->stdout_text().find(text, from);
      if (at != std::string::npos) seen = at;
      return seen || c_->exit_status().has_value() || c_->remote_closed();
    });
    if (!r.ok()) return r.error();
    return seen;
  }

  Result<std::string> read_stdout() override { return read_stream(false); }
  Result<std::string> read_stderr() override { return read_stream(true); }

  bool output_cut() const override {
    base::MutexLock lock(c_->mutex());
    return c_->output_cut();
  }

  // The failure, the termination and the release are set under one lock, so another thread sees
  // them together. Waits that then find the failure return its text as their error.
  void cancel() override {
    {
      base::MutexLock lock(c_->mutex());
      c_->fail("The command was cancelled");
      c_->terminate();
      c_->release();
    }
    loop_->wake();
  }

  Result<int> wait_exit_status() override {
    auto r = wait_for([&]() REQUIRES(c_->mutex()) {
      return c_->exit_status().has_value() || c_->remote_closed();
    });
    if (!r.ok()) return r.error();
    // wait_for has dropped its lock by now, so the status is read under a new one. It is missing
    // when the channel closed without reporting any, which is the error below.
    base::MutexLock lock(c_->mutex());
    if (auto& status = c_->exit_status()) return *status;
    return Error{ErrorKind::ssh, "The command ended without an exit status"};
  }

 private:
  // Waits for the end of the remote output before taking anything, so a caller gets the stream in
  // one piece, not as it arrives.
  Result<std::string> read_stream(bool err) {
    auto r = wait_for([&]() REQUIRES(c_->mutex()) { return c_->remote_eof(); });
    if (!r.ok()) return r.error();
    base::MutexLock lock(c_->mutex());
    return c_->take_output(err);
  }

  // Waits until done() holds (called with the mutex held). With a read
  // time-out, fails when nothing arrives from the server for that long;
  // without one, waits as long as the command runs (a lost or closed
  // connection still ends the wait).
  template <class Done>
  Result<void> wait_for(Done done) {
    base::MutexLock lock(c_->mutex());
    std::uint64_t seen = c_->progress();
    auto deadline = timeout_ ? Clock::now() + *timeout_ : Clock::time_point::max();
    // done() is tested before failure(), so a result that already arrived is still delivered when
    // the connection fails afterwards.
    while (!done()) {
      if (auto& b = c_->failure()) return Error{ErrorKind::ssh, *b};
      if (!timeout_) {
        c_->wait(lock);
        continue;
      }
      // The return value is not needed: the condition and the progress count are checked again
      // under the lock, so data arriving right at the deadline counts as progress and not as a
      // time-out.
      c_->wait_until(lock, deadline);
      if (done()) break;
      if (c_->progress() != seen) {
        seen = c_->progress();
        // The limit is on silence, not on total run time: with 10 s, progress seen at 8 s moves
        // the deadline to 18 s.
        deadline = Clock::now() + *timeout_;
      } else if (Clock::now() >= deadline) {
        return Error{ErrorKind::timeout,
                     "The command sent nothing for " + seconds_text(*timeout_) + " s"};
      }
    }
    return {};
  }

  // Fixed after construction
  std::shared_ptr<SessionLoop> loop_;
  std::shared_ptr<ChannelState> c_;
  std::optional<std::chrono::milliseconds> timeout_;
};

// A connection over one session loop. Commands and file sessions each get their own channel on
// that loop, and one spare file session is kept ready, handed out and replaced under spare_mutex_.
class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(std::shared_ptr<SessionLoop> loop, std::optional<std::string> new_host_key,
                 std::optional<std::string> banner, std::string user,
                 std::vector<std::unique_ptr<detail::Tunnel>> tunnels)
      : tunnels_(std::move(tunnels)),
        loop_(std::move(loop)),
        new_host_key_(std::move(new_host_key)),
        banner_(std::move(banner)),
        user_(std::move(user)) {}
  ~ConnectionImpl() override { close(); }

  Result<std::unique_ptr<Command>> run_command(
      std::string_view command, bool pty,
      std::optional<std::chrono::milliseconds> read_timeout) override {
    auto c = loop_->add_channel(ChannelState::Kind::exec, std::string(command), pty);
    if (!c.ok()) return c.error();
    // The command object takes over the channel before the wait, so the error return below
    // releases the channel through its destructor. read_timeout governs later waits only; the
    // start has its own limit.
    auto cmd = std::make_unique<CommandImpl>(loop_, std::move(c).value(), read_timeout);
    auto started = cmd->wait_started();
    if (!started.ok()) return started.error();
    return std::unique_ptr<Command>(std::move(cmd));
  }

  // Hands out the spare session when it is still good (it was never used by
  // anyone), and starts the next spare; otherwise opens one as usual.
  Result<std::unique_ptr<FileSession>> open_file_session() override {
    std::unique_ptr<detail::SpareFileSession> spare;
    {
      base::MutexLock lock(spare_mutex_);
      // Moving the spare out under the mutex keeps two concurrent callers from getting the same
      // session. The lock must end before prepare_spare, which takes the same mutex.
      spare = std::move(spare_);
    }
    prepare_spare();
    if (spare) {
      // An empty result means the spare can no longer be used, and a fresh session is opened
      // instead.
      if (auto session = spare->take()) return session;
    }
    return detail::open_file_session(loop_);
  }

  // Keeps one never-used file session ready (one idle sftp-server on the
  // server per connection at most). A failure to start it is not reported:
  // the next request opens its own session and meets the failure there.
  void prepare_spare() {
    base::MutexLock lock(spare_mutex_);
    // The mutex is held from this check until the spare is stored, so close() cannot slip in
    // between and leave a new spare behind on a connection being closed.
    if (spare_ || closed_) return;
    auto started = detail::start_file_session(loop_);
    if (started.ok()) spare_ = std::move(started).value();
  }

  // The destructor calls this again after an explicit close(), so every step, the loop's
  // shutdown() included, has to bear being repeated.
  void close() override {
    std::unique_ptr<detail::SpareFileSession> spare;
    {
      base::MutexLock lock(spare_mutex_);
      closed_ = true;
      spare = std::move(spare_);
    }
    // Ends the spare outside the mutex and before the shutdown, while the loop can still be told
    // to let its channel go.
    spare.reset();
    loop_->shutdown();
  }

  std::optional<std::string> new_host_key() const override { return new_host_key_; }
  std::optional<std::string> banner() const override { return banner_; }
  std::string user() const override { return user_; }
  bool lost() const override { return loop_->ended(); }

 private:
  // Fixed after construction
  // The jump hosts' tunnels the session rides on, first hop first; they
  // go after the loop, which close() has ended by then.
  std::vector<std::unique_ptr<detail::Tunnel>> tunnels_;
  std::shared_ptr<SessionLoop> loop_;
  std::optional<std::string> new_host_key_;
  std::optional<std::string> banner_;
  std::string user_;

  base::Mutex spare_mutex_;
  std::unique_ptr<detail::SpareFileSession> spare_ GUARDED_BY(spare_mutex_);
  bool closed_ GUARDED_BY(spare_mutex_) = false;
};

}  // namespace

std::shared_ptr<Connection> detail::make_connection(
    std::shared_ptr<SessionLoop> loop, std::optional<std::string> new_host_key,
    std::optional<std::string> banner, std::string user,
    std::vector<std::unique_ptr<detail::Tunnel>> tunnels) {
  auto connection =
      std::make_shared<ConnectionImpl>(std::move(loop), std::move(new_host_key), std::move(banner),
                                       std::move(user), std::move(tunnels));
  // Starts the first spare right away so that the first open_file_session may find one ready. The
  // handshake is only queued, its replies are not waited for, and a failure here does not fail the
  // connection.
  connection->prepare_spare();
  return connection;
}

}  // namespace quillmere::ssh
