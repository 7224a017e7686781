#pragma once
// open_file_session and start_file_session: the SFTP version 3 client behind
// FileSession, driven by a connection's SessionLoop. Internal to src/ssh.
//
// Why our own client: libssh 0.10's SFTP API needs a blocking session (each
// call writes its request and waits for the reply on the session), while
// here one loop thread owns each connection and drives it non-blocking, so
// that many requests, a shell and a listing can share it without any one
// waiting for another. This client only encodes requests, matches replies
// by id and leaves the socket to the loop.
//
// Sizes and bounds: writes use the server's limits@openssh.com value when it
// offers one (at most 1 MiB), else 32 KiB; reads ask for READ_SIZE at most,
// whatever the server allows (see there); whole-file reads
// keep at least READ_AHEAD bytes requested and uploads at most WRITE_AHEAD
// bytes unacknowledged on each of their channels (see LANE_THRESHOLD),
// which also bounds an upload's memory. Every wait for
// the server is bounded by detail::WAIT_SFTP_REPLY (60 s without any reply).

#include <functional>
#include <memory>

#include "internal/session_loop.hpp"
#include "ssh/connection.hpp"

namespace quillmere::ssh::detail {

inline constexpr std::size_t DEFAULT_IO_SIZE = 32 * 1024;
inline constexpr std::size_t MAX_IO_SIZE = 1024 * 1024;
// OpenSSH's sftp-server answers one request at a time and its replies pass
// through a 64 KiB pipe to sshd: with 32 KiB READs the first bytes leave
// sooner and pipe and socket stay busy together. 50 downloads of 2 MiB on
// loopback took about a tenth less time than with the 255 KiB it allows.
inline constexpr std::size_t READ_SIZE = 32 * 1024;
inline constexpr std::size_t READ_AHEAD = 4 * 1024 * 1024;
inline constexpr std::size_t WRITE_AHEAD = 4 * 1024 * 1024;
// A file written past this many bytes is also written through lanes
// (further file sessions of the connection, at most MAX_LANES), each with
// WRITE_AHEAD of its own: an upload then holds at most
// (1 + MAX_LANES) x WRITE_AHEAD unacknowledged.
inline constexpr std::uint64_t LANE_THRESHOLD = 16 * 1024 * 1024;
// READDIRs kept in flight by a listing.
inline constexpr std::size_t READDIR_DEPTH = 128;
// A whole-file read reserves the size FSTAT gives up to this much.
inline constexpr std::uint64_t READ_RESERVE_LIMIT = 256 * 1024 * 1024;

// What one listing may hold; a test's peer makes do with smaller ones.
struct ListingBounds {
  std::size_t entries = MAX_LISTING_ENTRIES;
  std::size_t bytes = MAX_LISTING_BYTES;
};

base::Result<std::unique_ptr<FileSession>> open_file_session(
    const std::shared_ptr<SessionLoop>& loop);
// The same over a channel that `driver` moves (a test's peer): queues the
// handshake and waits until the channel's subsystem request went out.
base::Result<std::unique_ptr<FileSession>> open_file_session(std::shared_ptr<ChannelDriver> driver,
                                                             std::shared_ptr<ChannelState> channel,
                                                             ListingBounds bounds = {});

// A file session whose channel, subsystem request and handshake are on their
// way but that nobody has used: a connection keeps one ready so that a
// request's session need not wait for the server to start it. Destroying it
// releases the channel.
class SpareFileSession {
 public:
  // `claim` makes the session an ordinary one and tells whether it still
  // can be used, in one step, so the loop cannot take it away in between.
  SpareFileSession(std::unique_ptr<FileSession> session, std::function<bool()> claim)
      : session_(std::move(session)), claim_(std::move(claim)) {}
  // The session, from now on the caller's own; null when its channel was
  // refused, lost or given up to a waiting one.
  std::unique_ptr<FileSession> take() {
    if (!claim_()) return nullptr;
    return std::move(session_);
  }

 private:
  std::unique_ptr<FileSession> session_;
  std::function<bool()> claim_;
};

// Starts a file session without waiting for anything from the server.
base::Result<std::unique_ptr<SpareFileSession>> start_file_session(
    const std::shared_ptr<SessionLoop>& loop);

}  // namespace quillmere::ssh::detail
