// FileSession and RemoteFile over our own SFTP v3 client (why our own:
// ssh/internal/file_session_impl.hpp). Request threads
// encode packets into the channel's queue and register an inbox for each
// request id; the loop thread decodes replies into those inboxes.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>

#include "internal/file_session_impl.hpp"

namespace quillmere::ssh::detail {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

using Clock = std::chrono::steady_clock;

const char* status_text(std::uint32_t code) {
  switch (code) {
    case sftp::FX_EOF:
      return "End of file";
    case sftp::FX_NO_SUCH_FILE:
      return "No such file";
    case sftp::FX_PERMISSION_DENIED:
      return "Permission denied";
    case sftp::FX_FAILURE:
      return "Failure";
    case 5:
      return "Bad message";
    case 8:
      return "Operation unsupported";
    default:
      return "Failure";
  }
}

Error status_error(const sftp::Reply& r, const std::string& what) {
  if (r.type != sftp::FXP_STATUS) {
    return Error{ErrorKind::ssh, what + ": the file server sent an unexpected reply"};
  }
  ErrorKind kind =
      r.status == sftp::FX_PERMISSION_DENIED ? ErrorKind::permission_denied : ErrorKind::other;
  return Error{kind, what + ": " + (r.message.empty() ? status_text(r.status) : r.message)};
}

// What a FileSession and its RemoteFiles share. Its methods marked REQUIRES
// run with the channel's mutex held (MutexLock lock(client.mutex())).
class Client {
 public:
  Client(std::shared_ptr<ChannelDriver> driver, std::shared_ptr<ChannelState> c)
      : channel(std::move(c)), driver_(std::move(driver)) {}

  // Fixed after construction
  const std::shared_ptr<ChannelState> channel;

  base::Mutex& mutex() const RETURN_CAPABILITY(channel->mutex()) { return channel->mutex(); }
  void wake() { driver_->wake(); }

  // Queues one request and routes its reply to inbox.
  template <class Encode>
  std::uint32_t send(Encode encode, std::shared_ptr<Inbox> inbox) REQUIRES(mutex()) {
    return channel->register_request(encode, std::move(inbox));
  }

  // The session's failure, if it can no longer be used.
  std::optional<Error> unusable() REQUIRES(mutex()) {
    if (channel->released()) return Error{ErrorKind::other, "The file session is closed"};
    if (auto& b = channel->failure()) return Error{ErrorKind::ssh, *b};
    return std::nullopt;
  }

  // Waits for the next reply in inbox.
  Result<sftp::Reply> next(base::MutexLock& lock, Inbox& inbox) REQUIRES(mutex()) {
    auto deadline = Clock::now() + WAIT_SFTP_REPLY;
    for (;;) {
      if (auto r = channel->take_reply(inbox)) return std::move(*r);
      if (auto e = unusable()) return *e;
      if (channel->wait_reply(lock, inbox, deadline) == std::cv_status::timeout) {
        if (auto r = channel->take_reply(inbox)) return std::move(*r);
        return Error{ErrorKind::timeout, "The file server did not answer within " +
                                             std::to_string(WAIT_SFTP_REPLY.count()) + " s"};
      }
    }
  }

  // One request, one reply.
  template <class Encode>
  Result<sftp::Reply> call(Encode encode) {
    auto inbox = std::make_shared<Inbox>();
    base::MutexLock lock(mutex());
    if (auto e = unusable()) return *e;
    send(encode, inbox);
    wake();
    return next(lock, *inbox);
  }

  // A request whose reply nobody waits for.
  template <class Encode>
  void send_and_forget(Encode encode) {
    {
      base::MutexLock lock(mutex());
      if (unusable()) return;
      send(encode, nullptr);
    }
    wake();
  }

  Result<void> expect_ok(const sftp::Reply& r, const std::string& what) {
    if (r.type == sftp::FXP_STATUS && r.status == sftp::FX_OK) return {};
    return status_error(r, what);
  }

  Result<std::string> open(const std::string& path, std::uint32_t flags, const std::string& what,
                           std::optional<std::uint32_t> permissions = std::nullopt) {
    auto r = call([&](std::string& out, std::uint32_t id) {
      sftp::encode_open(out, id, path, flags, permissions);
    });
    if (!r.ok()) return r.error();
    if (r.value().type != sftp::FXP_HANDLE) return status_error(r.value(), what);
    return std::move(r.value().data);
  }

  void close_handle_async(const std::string& handle) {
    send_and_forget([&](std::string& out, std::uint32_t id) {
      sftp::encode_handle_request(out, sftp::FXP_CLOSE, id, handle);
    });
  }

  void release() {
    {
      base::MutexLock lock(mutex());
      channel->release();
    }
    wake();
  }

  // Queues INIT and the limits request; a lane, whose writes take the sizes
  // of the file session it helps, asks for no limits.
  void start_handshake(bool ask_limits = true) REQUIRES(mutex()) {
    std::string init;
    sftp::encode_init(init);
    channel->queue(std::move(init));
    if (!ask_limits) return;
    limits_ = std::make_shared<Inbox>();
    // Asked before VERSION says whether the server knows the extension: one
    // that does not answers "unsupported" and the defaults stay.
    send([](std::string& out,
            std::uint32_t id) { sftp::encode_extended(out, id, sftp::LIMITS_EXTENSION); },
         limits_);
  }

  // Waits (once per session) for the limits reply and sizes reads and
  // writes by it.
  Result<void> await_sizes(base::MutexLock& lock) REQUIRES(mutex()) {
    if (!limits_) return {};
    auto r = next(lock, *limits_);
    if (!r.ok()) return r.error();
    limits_.reset();
    if (r.value().type != sftp::FXP_EXTENDED_REPLY) return {};
    auto limits = sftp::decode_limits(r.value().data);
    if (!limits.ok()) return {};
    auto clamp = [](std::uint64_t v) {
      return v == 0 ? DEFAULT_IO_SIZE
                    : static_cast<std::size_t>(std::min<std::uint64_t>(v, MAX_IO_SIZE));
    };
    read_size_ = std::min(clamp(limits.value().max_read), READ_SIZE);
    write_size_ = clamp(limits.value().max_write);
    // A WRITE packet adds its header and the handle to the data.
    if (auto p = limits.value().max_packet; p > 1024 && write_size_ > p - 1024) {
      write_size_ = static_cast<std::size_t>(p - 1024);
    }
    return {};
  }

  // The server's VERSION has come once the limits reply is in (VERSION
  // precedes every reply).
  Result<bool> has_extension(std::string_view name) {
    base::MutexLock lock(mutex());
    if (auto s = await_sizes(lock); !s.ok()) return s.error();
    if (!channel->have_version()) {
      if (auto e = unusable()) return *e;
      return false;
    }
    return channel->version().has_extension(name);
  }

  // Requires: await_sizes() done.
  std::size_t read_size() const REQUIRES(mutex()) { return read_size_; }
  std::size_t write_size() const REQUIRES(mutex()) { return write_size_; }

 private:
  // Fixed after construction
  std::shared_ptr<ChannelDriver> driver_;

  std::shared_ptr<Inbox> limits_ GUARDED_BY(mutex());  // until the limits reply is taken in
  std::size_t read_size_ GUARDED_BY(mutex()) = DEFAULT_IO_SIZE;
  std::size_t write_size_ GUARDED_BY(mutex()) = DEFAULT_IO_SIZE;
};

// WRITEs sent on one channel and not yet acknowledged.
struct Writes {
  std::map<std::uint32_t, std::size_t> in_flight;  // request id -> bytes
  std::size_t bytes = 0;
};

// One channel that writes a RemoteFile's bytes: the file session's own, or a
// lane, a further file session of the same connection with a handle of its
// own on the same file (see RemoteFileImpl::spread). Used by the file's
// owning thread only; the inboxes are reached through the lane's channel.
struct Lane {
  enum class State {
    opening,   // a lane whose OPEN has not been answered
    ready,     // takes writes
    yielding,  // asked to let its session go: takes no more writes
    closing,   // its CLOSE went out behind its last writes
    gone,      // released (or never opened)
  };

  Lane(std::shared_ptr<Client> c, std::string h, bool own)
      : client(std::move(c)), handle(std::move(h)), owns_channel(own) {}
  ~Lane() {
    if (owns_channel && state != State::gone) client->release();
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Lets a lane's channel go; its sftp-server then closes the handle.
  void release() REQUIRES(client->mutex()) {
    state = State::gone;
    client->channel->release();
    client->wake();
  }

  // Fixed after construction
  const std::shared_ptr<Client> client;
  const std::shared_ptr<Inbox> acks = std::make_shared<Inbox>();
  std::string handle;  // a lane's, once its OPEN is answered
  const bool owns_channel;

  State state = State::ready;
  std::shared_ptr<Inbox> opened;  // a lane's OPEN reply
  std::shared_ptr<Inbox> closed;  // its CLOSE reply, once sent
  Writes writes;
};

class RemoteFileImpl final : public RemoteFile {
 public:
  // `loop`: where lanes may be opened; null for none (a test's peer).
  RemoteFileImpl(std::shared_ptr<Client> client, std::string handle, std::string path,
                 std::shared_ptr<SessionLoop> loop)
      : client_(std::move(client)), path_(std::move(path)), loop_(std::move(loop)) {
    lanes_.push_back(std::make_unique<Lane>(client_, std::move(handle), false));
  }

  ~RemoteFileImpl() override {
    if (!closed_) client_->close_handle_async(handle());
    // The lanes' channels go with them: each sftp-server closes its handle.
  }

  // Pieces are gathered into WRITEs of at most the server's write size,
  // so a stream of small pieces costs few requests; a WRITE is its head
  // followed by the pieces themselves in the channel's queue, so an owned
  // piece is never copied on its way (write_owned). Each WRITE goes to the
  // lane with the fewest bytes unacknowledged, and waits only when that
  // lane holds WRITE_AHEAD. The last, partly filled WRITE goes out with the
  // next request about the file (attributes, close, named_by).
  Result<void> write(std::string_view piece) override {
    if (closed_) return Error{ErrorKind::other, "The file is already closed"};
    while (!piece.empty()) {
      if (auto e = learn_sizes(); !e.ok()) return e;
      const std::size_t n = std::min(piece.size(), gather_size_ - gathered_);
      if (auto e = gather(std::string(piece.substr(0, n))); !e.ok()) return e;
      piece.remove_prefix(n);
    }
    return {};
  }

  Result<void> write_owned(std::string&& piece) override {
    if (closed_) return Error{ErrorKind::other, "The file is already closed"};
    if (auto e = learn_sizes(); !e.ok()) return e;
    if (piece.size() > gather_size_) return write(std::string_view(piece));
    if (gathered_ + piece.size() > gather_size_) {
      if (auto e = send_gathered(); !e.ok()) return e;
    }
    return gather(std::move(piece));
  }

  Result<Attributes> attributes() override {
    auto r = after_writes([&](std::string& out, std::uint32_t id) {
      sftp::encode_handle_request(out, sftp::FXP_FSTAT, id, handle());
    });
    if (!r.ok()) return r.error();
    if (r.value().type != sftp::FXP_ATTRS) return status_error(r.value(), "Cannot stat " + path_);
    return r.value().attrs;
  }

  Result<void> set_owner(std::uint32_t uid, std::uint32_t gid) override {
    Attributes attrs;
    attrs.uid = uid;
    attrs.gid = gid;
    auto r = after_writes([&](std::string& out, std::uint32_t id) {
      sftp::encode_fsetstat(out, id, handle(), sftp::ATTR_UIDGID, attrs);
    });
    if (!r.ok()) return r.error();
    return client_->expect_ok(r.value(), "Cannot change the owner of " + path_);
  }

  Result<void> set_permissions(std::uint32_t mode) override {
    Attributes attrs;
    attrs.mode = mode & 07777;
    auto r = after_writes([&](std::string& out, std::uint32_t id) {
      sftp::encode_fsetstat(out, id, handle(), sftp::ATTR_PERMISSIONS, attrs);
    });
    if (!r.ok()) return r.error();
    return client_->expect_ok(r.value(), "Cannot change the mode of " + path_);
  }

  Result<bool> named_by(const std::string& path) override {
    if (closed_) return Error{ErrorKind::other, "The file is already closed"};
    if (auto e = send_gathered(); !e.ok()) return e.error();
    if (auto e = finish_lanes(); !e.ok()) return e.error();
    auto held = std::make_shared<Inbox>();
    auto named = std::make_shared<Inbox>();
    Lane& own = *lanes_.front();
    base::MutexLock lock(own.client->mutex());
    if (auto e = own.client->unusable()) return *e;
    const std::uint32_t held_id = own.client->send(
        [&](std::string& out, std::uint32_t id) {
          sftp::encode_handle_request(out, sftp::FXP_FSTAT, id, own.handle);
        },
        held);
    const std::uint32_t named_id = own.client->send(
        [&](std::string& out, std::uint32_t id) {
          sftp::encode_path_request(out, sftp::FXP_LSTAT, id, path);
        },
        named);
    own.client->wake();
    if (auto e = drain(lock, own, 0); !e.ok()) {
      own.client->channel->drop_inbox(held_id);
      own.client->channel->drop_inbox(named_id);
      return e.error();
    }
    auto h = own.client->next(lock, *held);
    if (!h.ok()) {
      own.client->channel->drop_inbox(named_id);
      return h.error();
    }
    auto n = own.client->next(lock, *named);
    if (!n.ok()) return n.error();
    if (h.value().type != sftp::FXP_ATTRS) return status_error(h.value(), "Cannot stat " + path_);
    // A name that leads nowhere, or nowhere this session may look, is not the file.
    if (n.value().type != sftp::FXP_ATTRS) return false;
    return same_attributes(h.value().attrs, n.value().attrs);
  }

  // The CLOSE goes out behind the last WRITEs instead of after their
  // acknowledgements: the server takes a handle's requests in order, so its
  // reply comes right after theirs. A write that failed is still reported
  // first; a server that closed the handle early fails the writes left, so
  // the file is never taken for whole.
  Result<void> close() override { return finish(std::nullopt); }

  Result<void> close_with_permissions(std::uint32_t mode) override { return finish(mode); }

  // Every CLOSE goes out before the first wait, so giving up costs one
  // round trip however many channels hold the file; a lane still opening
  // is waited for first, as its OPEN may yet give a handle.
  void discard() override {
    if (closed_) return;
    closed_ = true;
    pieces_.clear();
    gathered_ = 0;
    Lane& own = *lanes_.front();
    auto own_closed = std::make_shared<Inbox>();
    {
      base::MutexLock lock(own.client->mutex());
      if (!own.client->unusable()) {
        own.client->send(
            [&](std::string& out, std::uint32_t id) {
              sftp::encode_handle_request(out, sftp::FXP_CLOSE, id, own.handle);
            },
            own_closed);
        own.client->wake();
      } else {
        own_closed.reset();
      }
    }
    abandon_lanes();
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
      Lane& lane = *lanes_[i];
      base::MutexLock lock(lane.client->mutex());
      if (lane.state != Lane::State::opening) continue;
      auto r = lane.client->next(lock, *lane.opened);
      if (r.ok() && r.value().type == sftp::FXP_HANDLE) {
        lane.handle = std::move(r.value().data);
        send_close(lane);
      } else {
        lane.release();
      }
    }
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
      Lane& lane = *lanes_[i];
      base::MutexLock lock(lane.client->mutex());
      if (lane.state != Lane::State::closing) continue;
      (void)lane.client->next(lock, *lane.closed);
      lane.release();
    }
    lanes_.resize(1);
    if (own_closed) {
      base::MutexLock lock(own.client->mutex());
      (void)own.client->next(lock, *own_closed);
    }
  }

 private:
  const std::string& handle() const { return lanes_.front()->handle; }

  Result<void> learn_sizes() {
    base::MutexLock lock(client_->mutex());
    if (auto s = client_->await_sizes(lock); !s.ok()) return s;
    gather_size_ = client_->write_size();
    return {};
  }

  // Requires: the piece fits the WRITE being gathered.
  Result<void> gather(std::string piece) {
    gathered_ += piece.size();
    pieces_.push_back(std::move(piece));
    if (gathered_ == gather_size_) return send_gathered();
    return {};
  }

  // Sends the WRITE gathered so far, if any: on the lane with the fewest
  // bytes unacknowledged once it has room, its head and then its pieces in
  // one step, so nothing comes between them.
  Result<void> send_gathered() {
    if (gathered_ == 0) return {};
    const std::size_t n = gathered_;
    spread();
    for (;;) {
      Lane& lane = least_busy();
      base::MutexLock lock(lane.client->mutex());
      // The loop may have let a lane go since it was picked (another
      // channel waits for its session): the next pick is another.
      take_in(lane);
      if (lane.state != Lane::State::ready) continue;
      if (auto e = drain(lock, lane, WRITE_AHEAD - std::min(WRITE_AHEAD, n)); !e.ok()) {
        lock.unlock();
        abandon_lanes();
        return e;
      }
      lane.client->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_write_head(out, id, lane.handle, offset_, static_cast<std::uint32_t>(n));
            lane.writes.in_flight[id] = n;
          },
          lane.acks);
      for (auto& piece : pieces_) lane.client->channel->queue(std::move(piece));
      lane.writes.bytes += n;
      lock.unlock();
      lane.client->wake();
      break;
    }
    pieces_.clear();
    gathered_ = 0;
    offset_ += n;
    return {};
  }

  // close(), with an FSETSTAT of `permissions` just before the CLOSE when
  // given: both go out at once, so the mode costs no round trip of its own.
  Result<void> finish(std::optional<std::uint32_t> permissions) {
    if (closed_) return Error{ErrorKind::other, "The file is already closed"};
    auto lanes_done = send_gathered();
    if (lanes_done.ok()) lanes_done = finish_lanes();
    closed_ = true;
    auto closed_inbox = std::make_shared<Inbox>();
    auto mode_inbox = permissions ? std::make_shared<Inbox>() : nullptr;
    Result<void> written;
    Result<sftp::Reply> moded = Error{ErrorKind::other, "No reply"};
    Result<sftp::Reply> closed = Error{ErrorKind::other, "No reply"};
    Lane& own = *lanes_.front();
    {
      base::MutexLock lock(own.client->mutex());
      if (auto e = own.client->unusable()) return *e;
      if (permissions) {
        Attributes attrs;
        attrs.mode = *permissions & 07777;
        own.client->send(
            [&](std::string& out, std::uint32_t id) {
              sftp::encode_fsetstat(out, id, own.handle, sftp::ATTR_PERMISSIONS, attrs);
            },
            mode_inbox);
      }
      own.client->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_handle_request(out, sftp::FXP_CLOSE, id, own.handle);
          },
          closed_inbox);
      own.client->wake();
      written = drain(lock, own, 0);
      if (written.ok() && mode_inbox) moded = own.client->next(lock, *mode_inbox);
      if (written.ok() && (!mode_inbox || moded.ok()))
        closed = own.client->next(lock, *closed_inbox);
    }
    if (!lanes_done.ok()) return lanes_done;
    if (!written.ok()) return written;
    if (mode_inbox) {
      if (!moded.ok()) return moded.error();
      if (auto m = client_->expect_ok(moded.value(), "Cannot change the mode of " + path_); !m.ok())
        return m;
    }
    if (!closed.ok()) return closed.error();
    return client_->expect_ok(closed.value(), "Cannot close " + path_);
  }

  // One request about the handle, sent once every write is acknowledged;
  // a failed write is reported instead of its reply.
  template <class Encode>
  Result<sftp::Reply> after_writes(Encode encode) {
    if (closed_) return Error{ErrorKind::other, "The file is already closed"};
    if (auto e = send_gathered(); !e.ok()) return e.error();
    if (auto e = finish_lanes(); !e.ok()) return e.error();
    auto inbox = std::make_shared<Inbox>();
    Lane& own = *lanes_.front();
    base::MutexLock lock(own.client->mutex());
    if (auto e = own.client->unusable()) return *e;
    // Sent behind the WRITEs, not after their acknowledgements (the server
    // takes a channel's requests in order): no round trip of its own.
    const std::uint32_t id = own.client->send(encode, inbox);
    own.client->wake();
    if (auto e = drain(lock, own, 0); !e.ok()) {
      own.client->channel->drop_inbox(id);
      return e.error();
    }
    return own.client->next(lock, *inbox);
  }

  // Lanes. One SSH channel carries what the server's window allows (sshd
  // gives a session channel 2 MiB), about 20 MiB/s at 100 ms, whatever the
  // link could carry. So a file that reaches LANE_THRESHOLD bytes is also
  // written through up to MAX_LANES further file sessions of the
  // connection, each with a handle of its own on the same file, each WRITE
  // going to whichever channel has the fewest bytes unanswered. A lane
  // opens the file by name (SFTP v3 cannot hand a handle over), which is
  // safe only where no other account can put something else under that
  // name: so lanes start only once the folder proves to be the user's or
  // root's and either sticky (/tmp) or writable by its owner alone. The
  // checks (a STAT of the folder, an FSTAT for the file's owner) and the
  // lanes' openings go out without any wait; a lane the server refuses, or
  // that finds the file changed, is simply not used.
  void spread() {
    if (!loop_ || spread_done_) return;
    if (!folder_check_) {
      if (offset_ < LANE_THRESHOLD) return;
      const auto slash = path_.rfind('/');
      const std::string folder = slash == std::string::npos ? "."
                                 : slash == 0               ? "/"
                                                            : path_.substr(0, slash);
      folder_check_ = std::make_shared<Inbox>();
      owner_check_ = std::make_shared<Inbox>();
      base::MutexLock lock(client_->mutex());
      if (client_->unusable()) {
        spread_done_ = true;
        return;
      }
      client_->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_path_request(out, sftp::FXP_STAT, id, folder);
          },
          folder_check_);
      client_->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_handle_request(out, sftp::FXP_FSTAT, id, handle());
          },
          owner_check_);
      client_->wake();
      return;
    }
    if (!lanes_opened_) {
      std::optional<sftp::Reply> folder, owner;
      {
        base::MutexLock lock(client_->mutex());
        if (!folder_reply_) folder_reply_ = client_->channel->take_reply(*folder_check_);
        if (!owner_reply_) owner_reply_ = client_->channel->take_reply(*owner_check_);
        if (!folder_reply_ || !owner_reply_) {
          if (client_->unusable()) spread_done_ = true;
          return;
        }
      }
      lanes_opened_ = true;
      const auto& f = folder_reply_->attrs;
      const auto& o = owner_reply_->attrs;
      const bool fixed_names = folder_reply_->type == sftp::FXP_ATTRS &&
                               owner_reply_->type == sftp::FXP_ATTRS && f.is_dir() &&
                               (f.uid == 0 || f.uid == o.uid) &&
                               ((f.mode & 01000) != 0 || (f.mode & 022) == 0);
      if (!fixed_names) {
        spread_done_ = true;
        return;
      }
      for (std::size_t i = 0; i < MAX_LANES; ++i) {
        auto added = loop_->add_lane();
        if (!added.ok()) break;
        auto lane = std::make_unique<Lane>(
            std::make_shared<Client>(loop_, std::move(added).value()), std::string(), true);
        lane->state = Lane::State::opening;
        lane->opened = std::make_shared<Inbox>();
        {
          base::MutexLock lock(lane->client->mutex());
          lane->client->start_handshake(false);
          lane->client->send(
              [&](std::string& out, std::uint32_t id) {
                sftp::encode_open(out, id, path_, sftp::FXF_WRITE);
              },
              lane->opened);
        }
        lane->client->wake();
        lanes_.push_back(std::move(lane));
      }
      if (lanes_.size() == 1) spread_done_ = true;
      return;
    }
    // Lanes on their way: takes in their answers, and lets a lane asked to
    // yield go once its writes are answered.
    bool busy = false;
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
      Lane& lane = *lanes_[i];
      base::MutexLock lock(lane.client->mutex());
      take_in(lane);
      busy = busy || lane.state == Lane::State::opening;
    }
    if (!busy) spread_done_ = true;
  }

  // Moves a lane on without waiting: its handle, its acknowledgements, its
  // yield and close.
  void take_in(Lane& lane) REQUIRES(lane.client->mutex()) {
    using State = Lane::State;
    // The file session's own channel is moved on by drain(); its failure is
    // the file's.
    if (!lane.owns_channel || lane.state == State::gone) return;
    if (lane.state == State::opening) {
      if (auto r = lane.client->channel->take_reply(*lane.opened)) {
        if (r->type == sftp::FXP_HANDLE) {
          lane.handle = std::move(r->data);
          lane.state = State::ready;
        } else {
          lane.release();
        }
      } else if (lane.client->unusable()) {
        lane.release();
      }
      return;
    }
    while (auto r = lane.client->channel->take_reply(*lane.acks)) acknowledge(lane, *r);
    if (auto e = lane.client->unusable(); e && lane.state != State::closing) {
      // Writes unanswered on a lost lane are lost bytes; answered ones are
      // in the file.
      if (lane.writes.bytes > 0 && !error_) error_ = *e;
      lane.release();
      return;
    }
    if (lane.state == State::ready && lane.client->channel->lane_should_yield()) {
      lane.state = State::yielding;
    }
    if (lane.state == State::yielding && lane.writes.bytes == 0) send_close(lane);
    if (lane.state == State::closing) {
      if (auto r = lane.client->channel->take_reply(*lane.closed)) {
        if (!error_ && !(r->type == sftp::FXP_STATUS && r->status == sftp::FX_OK)) {
          error_ = status_error(*r, "Cannot write " + path_);
        }
        lane.release();
      } else if (lane.client->unusable()) {
        if (!error_) error_ = *lane.client->unusable();
        lane.release();
      }
    }
  }

  void send_close(Lane& lane) REQUIRES(lane.client->mutex()) {
    lane.closed = std::make_shared<Inbox>();
    lane.client->send(
        [&](std::string& out, std::uint32_t id) {
          sftp::encode_handle_request(out, sftp::FXP_CLOSE, id, lane.handle);
        },
        lane.closed);
    lane.client->wake();
    lane.state = Lane::State::closing;
  }

  // The lane that takes the next WRITE: of those taking writes, the one
  // with the fewest bytes unacknowledged (the file session's own on a tie).
  Lane& least_busy() {
    Lane* best = lanes_.front().get();
    if (lanes_.size() == 1) return *best;
    {
      base::MutexLock lock(best->client->mutex());
      while (auto r = best->client->channel->take_reply(*best->acks)) acknowledge(*best, *r);
    }
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
      Lane& lane = *lanes_[i];
      {
        base::MutexLock lock(lane.client->mutex());
        take_in(lane);
      }
      if (lane.state == Lane::State::ready && lane.writes.bytes < best->writes.bytes) best = &lane;
    }
    if (best == lanes_.front().get() || error_) return *lanes_.front();
    return *best;
  }

  // Ends every lane before a request that must come after all the writes:
  // each CLOSE goes out behind its lane's last WRITE, and once all are
  // answered the lanes' sessions are let go. Gives the first failure.
  Result<void> finish_lanes() {
    spread_done_ = true;
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
      Lane& lane = *lanes_[i];
      base::MutexLock lock(lane.client->mutex());
      if (lane.state == Lane::State::opening) {
        lane.release();
      } else if (lane.state == Lane::State::ready || lane.state == Lane::State::yielding) {
        send_close(lane);
      }
    }
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
      Lane& lane = *lanes_[i];
      base::MutexLock lock(lane.client->mutex());
      if (lane.state != Lane::State::closing) continue;
      if (auto e = drain(lock, lane, 0); !e.ok()) {
        lane.release();
        continue;
      }
      auto r = lane.client->next(lock, *lane.closed);
      if (!r.ok()) {
        if (!error_) error_ = r.error();
      } else if (!error_ &&
                 !(r.value().type == sftp::FXP_STATUS && r.value().status == sftp::FX_OK)) {
        error_ = status_error(r.value(), "Cannot write " + path_);
      }
      lane.release();
    }
    lanes_.resize(1);
    if (error_) return *error_;
    return {};
  }

  // After a failure: no lane takes another write, and each one's CLOSE
  // goes out at once, behind its last WRITE; discard() waits for them.
  void abandon_lanes() {
    spread_done_ = true;
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
      Lane& lane = *lanes_[i];
      base::MutexLock lock(lane.client->mutex());
      if (lane.state == Lane::State::ready || lane.state == Lane::State::yielding) {
        send_close(lane);
      }
    }
  }

  // Takes in a lane's acknowledgements until at most `limit` bytes are
  // unacknowledged; gives the first failed write, if any.
  Result<void> drain(base::MutexLock& lock, Lane& lane, std::size_t limit)
      REQUIRES(lane.client->mutex()) {
    for (;;) {
      while (auto r = lane.client->channel->take_reply(*lane.acks)) acknowledge(lane, *r);
      if (error_) return *error_;
      if (lane.writes.bytes <= limit) return {};
      auto r = lane.client->next(lock, *lane.acks);
      if (!r.ok()) {
        error_ = r.error();
        return *error_;
      }
      acknowledge(lane, r.value());
    }
  }

  void acknowledge(Lane& lane, const sftp::Reply& r) {
    auto it = lane.writes.in_flight.find(r.id);
    if (it != lane.writes.in_flight.end()) {
      lane.writes.bytes -= it->second;
      lane.writes.in_flight.erase(it);
    }
    if (!error_ && !(r.type == sftp::FXP_STATUS && r.status == sftp::FX_OK)) {
      error_ = status_error(r, "Cannot write " + path_);
    }
  }

  // Fixed after construction
  std::shared_ptr<Client> client_;
  std::string path_;
  std::shared_ptr<SessionLoop> loop_;

  // Used by the owning thread only (the inboxes are reached through their
  // channels). lanes_.front() is the file session's own channel and handle.
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::uint64_t offset_ = 0;                   // where the WRITE being gathered goes
  std::vector<std::string> pieces_;            // its data so far
  std::size_t gathered_ = 0;                   // bytes in pieces_
  std::size_t gather_size_ = DEFAULT_IO_SIZE;  // its data when full
  std::optional<Error> error_;
  bool closed_ = false;
  std::shared_ptr<Inbox> folder_check_;
  std::shared_ptr<Inbox> owner_check_;
  std::optional<sftp::Reply> folder_reply_;
  std::optional<sftp::Reply> owner_reply_;
  bool lanes_opened_ = false;
  bool spread_done_ = false;  // no lane to open or wait for any more
};

// FileSession::learn_new_file_mode's requests and what came of them. Used by
// the session's owning thread only (the inboxes are reached through the
// channel).
struct ModeProbe {
  std::string path;
  std::shared_ptr<Inbox> opened;
  std::shared_ptr<Inbox> stat;
  std::shared_ptr<Inbox> removed;  // set once the REMOVE is sent
  bool answered = false;
  std::optional<std::uint32_t> mode;
};

class FileSessionImpl final : public FileSession {
 public:
  // `loop`: where an upload's lanes may be opened; null for none.
  FileSessionImpl(std::shared_ptr<Client> client, ListingBounds bounds,
                  std::shared_ptr<SessionLoop> loop = nullptr)
      : client_(std::move(client)), bounds_(bounds), loop_(std::move(loop)) {}
  ~FileSessionImpl() override { close(); }

  Result<std::vector<DirEntry>> list(const std::string& path) override {
    return list_into(
        path, [](const DirEntry&) {}, [] {});
  }

  // The link stats go out while later batches of names are still coming;
  // those of likely links with the first READDIRs.
  Result<Listing> list_with_link_targets(
      const std::string& path, const std::vector<std::string>& likely_links,
      const std::function<std::string(const std::string&)>& stat_path) override {
    auto inbox = std::make_shared<Inbox>();
    std::unordered_map<std::uint32_t, std::size_t> asked;  // STAT id -> link number
    std::unordered_map<std::string, std::uint32_t> ahead;  // likely link -> its STAT's id
    std::size_t links = 0;
    auto send_stat = [&](const std::string& name) REQUIRES(client_->mutex()) {
      const std::string target = stat_path(name);
      return client_->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_path_request(out, sftp::FXP_STAT, id, target);
          },
          inbox);
    };
    auto listed = list_into(
        path,
        [&](const DirEntry& entry) REQUIRES(client_->mutex()) {
          if (!entry.attrs.is_link()) return;
          auto it = ahead.find(entry.name);
          if (it != ahead.end()) {
            asked[it->second] = links++;
            ahead.erase(it);
            return;
          }
          asked[send_stat(entry.name)] = links++;
        },
        [&]() REQUIRES(client_->mutex()) {
          for (const auto& name : likely_links)
            if (!ahead.contains(name)) ahead.emplace(name, send_stat(name));
        });
    Listing out;
    out.link_targets.assign(links, Result<Attributes>(Error{ErrorKind::other, "No reply"}));
    base::MutexLock lock(client_->mutex());
    // The stats of names that are not links now end in nobody's inbox.
    for (auto& [name, id] : ahead) client_->channel->drop_inbox(id);
    if (!listed.ok()) {
      for (auto& [id, n] : asked) client_->channel->drop_inbox(id);
      return listed.error();
    }
    while (!asked.empty()) {
      auto r = client_->next(lock, *inbox);
      if (!r.ok()) {
        for (auto& [id, n] : asked) out.link_targets[n] = r.error();
        break;
      }
      auto it = asked.find(r.value().id);
      if (it == asked.end()) continue;
      const std::size_t n = it->second;
      asked.erase(it);
      if (r.value().type == sftp::FXP_ATTRS) {
        out.link_targets[n] = r.value().attrs;
      } else {
        out.link_targets[n] = status_error(r.value(), "Cannot stat a link's target");
      }
    }
    out.entries = std::move(listed).value();
    return out;
  }

  Result<Attributes> stat(const std::string& path) override {
    auto r = client_->call([&](std::string& out, std::uint32_t id) {
      sftp::encode_path_request(out, sftp::FXP_STAT, id, path);
    });
    if (!r.ok()) return r.error();
    if (r.value().type != sftp::FXP_ATTRS) return status_error(r.value(), "Cannot stat " + path);
    return r.value().attrs;
  }

  Result<Attributes> link_stat(const std::string& path) override {
    auto r = client_->call([&](std::string& out, std::uint32_t id) {
      sftp::encode_path_request(out, sftp::FXP_LSTAT, id, path);
    });
    if (!r.ok()) return r.error();
    if (r.value().type != sftp::FXP_ATTRS) return status_error(r.value(), "Cannot stat " + path);
    return r.value().attrs;
  }

  Result<std::string> real_path(const std::string& path) override {
    const std::string what = "Cannot resolve " + path;
    auto r = client_->call([&](std::string& out, std::uint32_t id) {
      sftp::encode_path_request(out, sftp::FXP_REALPATH, id, path);
    });
    if (!r.ok()) return r.error();
    if (r.value().type != sftp::FXP_NAME) return status_error(r.value(), what);
    const auto& names = r.value().names;
    if (names.size() != 1 || names[0].filename.empty() || names[0].filename[0] != '/' ||
        names[0].filename.find('\0') != std::string::npos) {
      return Error{ErrorKind::ssh, what + ": the file server did not name one absolute path"};
    }
    return names[0].filename;
  }

  std::vector<Result<Attributes>> stat_many(const std::vector<std::string>& paths) override {
    std::vector<Result<Attributes>> out(paths.size(),
                                        Result<Attributes>(Error{ErrorKind::other, "No reply"}));
    if (paths.empty()) return out;
    auto inbox = std::make_shared<Inbox>();
    std::map<std::uint32_t, std::size_t> index;
    base::MutexLock lock(client_->mutex());
    if (auto e = client_->unusable()) {
      for (auto& r : out) r = *e;
      return out;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::uint32_t id = client_->send(
          [&](std::string& o, std::uint32_t id) {
            sftp::encode_path_request(o, sftp::FXP_STAT, id, paths[i]);
          },
          inbox);
      index[id] = i;
    }
    client_->wake();
    for (std::size_t got = 0; got < paths.size(); ++got) {
      auto r = client_->next(lock, *inbox);
      if (!r.ok()) {
        for (auto& [id, i] : index) out[i] = r.error();
        break;
      }
      auto it = index.find(r.value().id);
      if (it == index.end()) continue;
      std::size_t i = it->second;
      index.erase(it);
      if (r.value().type == sftp::FXP_ATTRS) {
        out[i] = r.value().attrs;
      } else {
        out[i] = status_error(r.value(), "Cannot stat " + paths[i]);
      }
    }
    return out;
  }

  Result<std::string> read_file(const std::string& path, std::uint64_t max_size) override {
    const std::string what = "Cannot read " + path;
    auto handle = client_->open(path, sftp::FXF_READ, what);
    if (!handle.ok()) return handle.error();
    const std::string h = std::move(handle).value();
    auto result = read_all(h, what, max_size);
    if (!result.ok()) {
      client_->close_handle_async(h);
      return result;
    }
    client_->close_handle_async(h);
    return result;
  }

  Result<std::optional<std::string>> read_file_within(const std::string& path,
                                                      std::uint64_t limit) override {
    auto stat_inbox = std::make_shared<Inbox>();
    auto open_inbox = std::make_shared<Inbox>();
    Result<sftp::Reply> st = Error{ErrorKind::other, "No reply"};
    Result<sftp::Reply> opened = Error{ErrorKind::other, "No reply"};
    {
      base::MutexLock lock(client_->mutex());
      if (auto e = client_->unusable()) return *e;
      client_->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_path_request(out, sftp::FXP_STAT, id, path);
          },
          stat_inbox);
      client_->send([&](std::string& out,
                        std::uint32_t id) { sftp::encode_open(out, id, path, sftp::FXF_READ); },
                    open_inbox);
      client_->wake();
      st = client_->next(lock, *stat_inbox);
      if (st.ok()) opened = client_->next(lock, *open_inbox);
    }
    if (!st.ok()) return st.error();
    if (!opened.ok()) return opened.error();
    const bool have_handle = opened.value().type == sftp::FXP_HANDLE;
    const std::string handle = have_handle ? std::move(opened.value().data) : std::string();
    if (st.value().type != sftp::FXP_ATTRS || st.value().attrs.size > limit) {
      if (have_handle) client_->close_handle_async(handle);
      if (st.value().type != sftp::FXP_ATTRS)
        return status_error(st.value(), "Cannot stat " + path);
      return std::optional<std::string>();
    }
    const std::string what = "Cannot read " + path;
    if (!have_handle) return status_error(opened.value(), what);
    auto result = read_all(handle, what, limit, st.value().attrs.size);
    client_->close_handle_async(handle);
    if (!result.ok()) return result.error();
    return std::optional<std::string>(std::move(result).value());
  }

  Result<std::unique_ptr<RemoteFile>> open_for_write(const std::string& path) override {
    return open_writer(path, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_TRUNC);
  }

  Result<std::unique_ptr<RemoteFile>> create_exclusive(
      const std::string& path, std::optional<std::uint32_t> permissions) override {
    return open_writer(path, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_EXCL, permissions);
  }

  void learn_new_file_mode(const std::string& probe_path) override {
    if (probe_) return;
    probe_.emplace();
    probe_->path = probe_path;
    {
      base::MutexLock lock(client_->mutex());
      if (client_->unusable()) {
        probe_->answered = true;
        return;
      }
      probe_->opened = std::make_shared<Inbox>();
      probe_->stat = std::make_shared<Inbox>();
      client_->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_open(out, id, probe_path,
                              sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_EXCL);
          },
          probe_->opened);
      // Handled after the OPEN (the server takes a channel's requests in
      // order); a server that took it first finds no file, and no mode is
      // claimed.
      client_->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_path_request(out, sftp::FXP_LSTAT, id, probe_path);
          },
          probe_->stat);
    }
    client_->wake();
  }

  std::optional<std::uint32_t> new_file_mode() override {
    if (!probe_) return std::nullopt;
    take_probe();
    return probe_->mode;
  }

  Result<void> set_owner(const std::string& path, std::uint32_t uid, std::uint32_t gid) override {
    Attributes attrs;
    attrs.uid = uid;
    attrs.gid = gid;
    return simple(
        [&](std::string& out, std::uint32_t id) {
          sftp::encode_setstat(out, id, path, sftp::ATTR_UIDGID, attrs);
        },
        "Cannot change the owner of " + path);
  }

  Result<void> set_permissions(const std::string& path, std::uint32_t mode) override {
    Attributes attrs;
    attrs.mode = mode & 07777;
    return simple(
        [&](std::string& out, std::uint32_t id) {
          sftp::encode_setstat(out, id, path, sftp::ATTR_PERMISSIONS, attrs);
        },
        "Cannot change the mode of " + path);
  }

  Result<void> make_directory(const std::string& path) override {
    return simple([&](std::string& out, std::uint32_t id) { sftp::encode_mkdir(out, id, path); },
                  "Cannot make the folder " + path);
  }

  Result<void> remove(const std::string& path) override {
    return simple(
        [&](std::string& out, std::uint32_t id) {
          sftp::encode_path_request(out, sftp::FXP_REMOVE, id, path);
        },
        "Cannot remove " + path);
  }

  Result<void> remove_directory(const std::string& path) override {
    return simple(
        [&](std::string& out, std::uint32_t id) {
          sftp::encode_path_request(out, sftp::FXP_RMDIR, id, path);
        },
        "Cannot remove the folder " + path);
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    return simple(
        [&](std::string& out, std::uint32_t id) { sftp::encode_rename(out, id, from, to); },
        "Cannot rename " + from + " to " + to);
  }

  Result<bool> has_extension(std::string_view name) override {
    return client_->has_extension(name);
  }

  Result<void> posix_rename(const std::string& from, const std::string& to) override {
    return simple(
        [&](std::string& out, std::uint32_t id) {
          sftp::encode_extended(out, id, sftp::POSIX_RENAME_EXTENSION, from, to);
        },
        "Cannot rename " + from + " to " + to);
  }

  Result<std::optional<std::uint64_t>> free_space(const std::string& path) override {
    auto offered = client_->has_extension(sftp::STATVFS_EXTENSION);
    if (!offered.ok()) return offered.error();
    if (!offered.value()) return std::optional<std::uint64_t>();
    const std::string what = "Cannot tell the free space of " + path;
    auto r = client_->call([&](std::string& out, std::uint32_t id) {
      sftp::encode_extended(out, id, sftp::STATVFS_EXTENSION, path);
    });
    if (!r.ok()) return r.error();
    if (r.value().type != sftp::FXP_EXTENDED_REPLY) return status_error(r.value(), what);
    auto stats = sftp::decode_statvfs(r.value().data);
    if (!stats.ok()) return stats.error();
    const auto& f = stats.value();
    const std::uint64_t unit = f.frsize != 0 ? f.frsize : f.bsize;
    // A server's figures past what 64 bits hold are taken as that much.
    if (unit != 0 && f.bavail > UINT64_MAX / unit) return std::optional<std::uint64_t>(UINT64_MAX);
    return std::optional<std::uint64_t>(f.bavail * unit);
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    try {
      if (probe_) {
        take_probe();
        if (probe_->removed) {
          base::MutexLock lock(client_->mutex());
          (void)client_->next(lock, *probe_->removed);
        }
      }
    } catch (...) {
      // Out of memory: the probe file may stay; the session ends all the same.
    }
    client_->release();
  }

 private:
  // Takes in the probe's OPEN and LSTAT replies (once). A file the OPEN made
  // is ours: its handle is closed and the file removed, the REMOVE's reply
  // left for close(), so nothing here waits for a round trip of its own.
  void take_probe() {
    if (probe_->answered) return;
    probe_->answered = true;
    {
      base::MutexLock lock(client_->mutex());
      auto opened = client_->next(lock, *probe_->opened);
      if (!opened.ok() || opened.value().type != sftp::FXP_HANDLE) return;
      auto st = client_->next(lock, *probe_->stat);
      client_->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_handle_request(out, sftp::FXP_CLOSE, id, opened.value().data);
          },
          nullptr);
      probe_->removed = std::make_shared<Inbox>();
      client_->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_path_request(out, sftp::FXP_REMOVE, id, probe_->path);
          },
          probe_->removed);
      if (st.ok() && st.value().type == sftp::FXP_ATTRS && st.value().attrs.is_regular()) {
        probe_->mode = st.value().attrs.mode & 07777;
      }
    }
    client_->wake();
  }

  // Keeps READDIR_DEPTH READDIRs in flight on the handle. Each reply is the
  // next batch of names, so the batches are joined in request order (matched
  // by id, whatever order they arrive in); the first end-of-file or error in
  // that order ends the listing and later replies are discarded.
  // `on_entry` sees each entry as it is added, and `after_first_readdirs`
  // runs once the first READDIRs are queued (what it sends goes in their
  // flight, behind them), both with the channel's mutex held.
  template <class OnEntry, class AfterFirstReaddirs>
  Result<std::vector<DirEntry>> list_into(const std::string& path, OnEntry on_entry,
                                          AfterFirstReaddirs after_first_readdirs) {
    const std::string what = "Cannot list " + path;
    auto opened = client_->call([&](std::string& out, std::uint32_t id) {
      sftp::encode_path_request(out, sftp::FXP_OPENDIR, id, path);
    });
    if (!opened.ok()) return opened.error();
    if (opened.value().type != sftp::FXP_HANDLE) return status_error(opened.value(), what);
    const std::string handle = std::move(opened.value().data);

    auto inbox = std::make_shared<Inbox>();
    std::deque<std::uint32_t> order;                       // ids in flight, in request order
    std::unordered_map<std::uint32_t, sftp::Reply> early;  // arrived ahead of order
    std::vector<DirEntry> entries;
    std::size_t bytes = 0;  // of the names kept, owners and groups included
    std::optional<Error> failed;
    {
      base::MutexLock lock(client_->mutex());
      auto ask = [&]() REQUIRES(client_->mutex()) {
        order.push_back(client_->send(
            [&](std::string& out, std::uint32_t id) {
              sftp::encode_handle_request(out, sftp::FXP_READDIR, id, handle);
            },
            inbox));
      };
      for (std::size_t i = 0; i < READDIR_DEPTH; ++i) ask();
      after_first_readdirs();
      client_->wake();
      while (!order.empty()) {
        auto it = early.find(order.front());
        if (it == early.end()) {
          auto r = client_->next(lock, *inbox);
          if (!r.ok()) {
            failed = r.error();
            break;
          }
          const std::uint32_t id = r.value().id;
          early.emplace(id, std::move(r).value());
          continue;
        }
        sftp::Reply reply = std::move(it->second);
        early.erase(it);
        order.pop_front();
        if (reply.type == sftp::FXP_STATUS && reply.status == sftp::FX_EOF) break;
        if (reply.type != sftp::FXP_NAME) {
          failed = status_error(reply, what);
          break;
        }
        for (auto& n : reply.names) {
          if (n.filename == "." || n.filename == "..") continue;
          if (n.filename.empty() ||
              n.filename.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
            continue;
          }
          auto names = sftp::owner_names(n.longname);
          bytes += n.filename.size() + names.owner.size() + names.group.size();
          if (entries.size() >= bounds_.entries || bytes > bounds_.bytes) {
            failed = Error{ErrorKind::too_large,
                           what + ": the file server sent more than " +
                               (entries.size() >= bounds_.entries
                                    ? std::to_string(bounds_.entries) + " entries"
                                    : std::to_string(bounds_.bytes) + " bytes of names")};
            break;
          }
          entries.push_back(DirEntry{std::move(n.filename), n.attrs, std::move(names.owner),
                                     std::move(names.group)});
          on_entry(entries.back());
        }
        if (failed) break;
        ask();
        client_->wake();
      }
      // Requests still in flight end in nobody's inbox.
      for (std::uint32_t id : order) client_->channel->drop_inbox(id);
    }
    client_->close_handle_async(handle);
    if (failed) return *failed;
    return entries;
  }

  template <class Encode>
  Result<void> simple(Encode encode, const std::string& what) {
    auto r = client_->call(encode);
    if (!r.ok()) return r.error();
    return client_->expect_ok(r.value(), what);
  }

  Result<std::unique_ptr<RemoteFile>> open_writer(
      const std::string& path, std::uint32_t flags,
      std::optional<std::uint32_t> permissions = std::nullopt) {
    auto handle = client_->open(path, flags, "Cannot open " + path + " for writing", permissions);
    if (!handle.ok()) return handle.error();
    return std::unique_ptr<RemoteFile>(
        std::make_unique<RemoteFileImpl>(client_, std::move(handle).value(), path, loop_));
  }

  // Reads with many requests in flight, the data of each reply written by
  // the loop thread straight into the result (no copy in between); FSTAT
  // goes out with the first READs so the result is sized once. A short read
  // asks again for the rest, and the first end-of-file marks where the file
  // ends. Nothing is asked past max_size + 1 bytes: the one byte more tells
  // a file of exactly max_size bytes from a larger one.
  //
  // `expected_size`, the size a STAT gave just before, replaces the FSTAT:
  // one READ then ends at that size and the next starts there, and nothing
  // further is asked, so a file that still has that size comes whole, its
  // end found, in one flight of READs. It is only a guess: a READ at or past
  // it that brings data means the file grew, and the reading goes on as
  // without one; a file that shrank ends in a short read asked again.
  Result<std::string> read_all(const std::string& handle, const std::string& what,
                               std::uint64_t max_size,
                               std::optional<std::uint64_t> expected_size = std::nullopt) {
    const std::uint64_t limit = max_size == UINT64_MAX ? max_size : max_size + 1;
    auto inbox = std::make_shared<Inbox>();
    auto fstat_inbox = std::make_shared<Inbox>();
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> asked;
    std::uint64_t next_offset = 0;
    std::uint64_t end = UINT64_MAX;
    std::string data;
    auto& c = *client_->channel;
    base::MutexLock lock(client_->mutex());
    // Declared after the lock, so it runs while the lock is still held: no
    // sink may point at `data` once this returns.
    struct Unsink {
      ChannelState& c;
      std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>>& asked;
      ~Unsink() {
        c.mutex().assert_held();  // `lock` ends after this
        for (auto& [id, range] : asked) c.remove_sink(id);
      }
    } unsink{c, asked};
    if (auto s = client_->await_sizes(lock); !s.ok()) return s.error();
    const std::size_t chunk = client_->read_size();
    const std::size_t want = std::max<std::size_t>(2, READ_AHEAD / chunk);
    if (auto e = client_->unusable()) return *e;
    // Where the READs stop for now; no limit without a guess.
    std::uint64_t expect = expected_size.value_or(UINT64_MAX);
    bool sized = false;
    if (expected_size) {
      sized = true;
      if (expect <= READ_RESERVE_LIMIT) {
        data.reserve(static_cast<std::size_t>(std::min(expect, limit)));
      }
    } else {
      client_->send(
          [&](std::string& out, std::uint32_t id) {
            sftp::encode_handle_request(out, sftp::FXP_FSTAT, id, handle);
          },
          fstat_inbox);
    }
    auto ask = [&](std::uint64_t off, std::uint32_t len) REQUIRES(client_->mutex()) {
      std::uint32_t id = client_->send(
          [&](std::string& out, std::uint32_t id) { sftp::encode_read(out, id, handle, off, len); },
          inbox);
      asked[id] = {off, len};
      client_->channel->add_sink(id, Sink{&data, off, len});
    };
    for (;;) {
      bool sent = false;
      while (asked.size() < want && next_offset < std::min(end, limit) && next_offset <= expect) {
        std::uint64_t len = std::min<std::uint64_t>(chunk, limit - next_offset);
        if (next_offset < expect) len = std::min(len, expect - next_offset);
        ask(next_offset, static_cast<std::uint32_t>(len));
        next_offset += len;
        sent = true;
      }
      if (sent) client_->wake();
      if (auto fstat = sized ? std::nullopt : client_->channel->take_reply(*fstat_inbox)) {
        sized = true;
        const auto& st = *fstat;
        // Only a hint: a file may change while it is read.
        if (st.type == sftp::FXP_ATTRS && st.attrs.size <= READ_RESERVE_LIMIT) {
          data.reserve(static_cast<std::size_t>(std::min(st.attrs.size, limit)));
        }
      }
      if (asked.empty()) break;
      auto r = client_->next(lock, *inbox);
      if (!r.ok()) return r.error();
      auto& reply = r.value();
      auto it = asked.find(reply.id);
      if (it == asked.end()) continue;
      auto [off, len] = it->second;
      asked.erase(it);
      if (reply.type == sftp::FXP_DATA) {
        const std::uint32_t got = reply.delivered;
        if (got == 0) {
          end = std::min(end, off);
          continue;
        }
        std::uint64_t stop = off + got;
        if (stop > expect) expect = UINT64_MAX;  // it grew: read on
        if (got < len && stop < end) {
          ask(stop, len - got);
          client_->wake();
        }
      } else if (reply.type == sftp::FXP_STATUS && reply.status == sftp::FX_EOF) {
        end = std::min(end, off);
      } else {
        return status_error(reply, what);
      }
    }
    if (end < data.size()) data.resize(static_cast<std::size_t>(end));
    if (data.size() > max_size) {
      return Error{ErrorKind::too_large,
                   what + ": it holds more than " + std::to_string(max_size) + " bytes"};
    }
    return data;
  }

  std::shared_ptr<Client> client_;
  const ListingBounds bounds_;
  const std::shared_ptr<SessionLoop> loop_;
  bool closed_ = false;
  std::optional<ModeProbe> probe_;
};

}  // namespace

// Returns once the channel is open and the subsystem request is on its way;
// INIT, the limits request and whatever the caller sends next follow it
// without waiting, so a refused subsystem or a wrong version shows up as the
// failure of the first operation.
namespace {

Result<std::unique_ptr<FileSession>> start_session(std::shared_ptr<ChannelDriver> driver,
                                                   std::shared_ptr<ChannelState> channel,
                                                   ListingBounds bounds,
                                                   std::shared_ptr<SessionLoop> loop) {
  auto client = std::make_shared<Client>(std::move(driver), std::move(channel));
  auto session =
      std::make_unique<FileSessionImpl>(client, bounds, std::move(loop));  // releases on failure
  {
    base::MutexLock lock(client->mutex());
    client->start_handshake();
    client->wake();
    auto deadline = Clock::now() + WAIT_CHANNEL_START;
    while (!client->channel->requested()) {
      if (auto e = client->unusable()) return *e;
      if (client->channel->wait_until(lock, deadline) == std::cv_status::timeout &&
          !client->channel->requested()) {
        return Error{ErrorKind::timeout, "The server did not start the file session in time"};
      }
    }
  }
  return std::unique_ptr<FileSession>(std::move(session));
}

}  // namespace

Result<std::unique_ptr<FileSession>> open_file_session(const std::shared_ptr<SessionLoop>& loop) {
  auto added = loop->add_channel(ChannelState::Kind::sftp, {}, false);
  if (!added.ok()) return added.error();
  return start_session(loop, std::move(added).value(), ListingBounds{}, loop);
}

Result<std::unique_ptr<FileSession>> open_file_session(std::shared_ptr<ChannelDriver> driver,
                                                       std::shared_ptr<ChannelState> channel,
                                                       ListingBounds bounds) {
  return start_session(std::move(driver), std::move(channel), bounds, nullptr);
}

Result<std::unique_ptr<SpareFileSession>> start_file_session(
    const std::shared_ptr<SessionLoop>& loop) {
  auto added = loop->add_channel(ChannelState::Kind::sftp, {}, false);
  if (!added.ok()) return added.error();
  auto client = std::make_shared<Client>(loop, std::move(added).value());
  {
    base::MutexLock lock(client->mutex());
    client->channel->mark_spare();
    client->start_handshake();
  }
  client->wake();
  return std::make_unique<SpareFileSession>(
      std::make_unique<FileSessionImpl>(client, ListingBounds{}, loop), [client] {
        base::MutexLock lock(client->mutex());
        client->channel->claim();
        return !client->unusable().has_value();
      });
}

}  // namespace quillmere::ssh::detail

namespace quillmere::ssh {

bool same_attributes(const Attributes& a, const Attributes& b) {
  return a.mode == b.mode && a.size == b.size && a.uid == b.uid && a.gid == b.gid &&
         a.atime == b.atime && a.mtime == b.mtime;
}

}  // namespace quillmere::ssh
