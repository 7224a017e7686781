#pragma once
// ConnectionWatch: the server's connections as they go from waiting for a
// request head to being served and back, with the bounds libmicrohttpd's
// idle time-out does not give: a whole head within a deadline, a body at a
// least pace, and room kept for new connections near the limit. It owns a
// duplicate descriptor of each watched socket and a thread that cuts the
// late ones with shutdown(), which libmicrohttpd then meets as the client's
// close; the duplicate keeps the number ours, so a cut never reaches a
// socket libmicrohttpd has closed and the kernel given out again.
// Every operation may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <thread>

#include "base/mutex.hpp"
#include "base/unique_fd.hpp"

namespace quillmere::web::detail {

struct WatchBounds {
  // From the moment a connection is ready for a request (accepted, or its
  // previous answer sent) to the end of that request's head.
  std::chrono::milliseconds head_deadline{30000};
  // A body still arriving brings at least `pace_bytes` in every
  // `pace_window`; time in which the server holds the body back (its
  // handler behind) does not count.
  std::size_t pace_bytes = 64 * 1024;
  std::chrono::milliseconds pace_window{10000};
  // Connections at once, and how many of them are kept for new ones: a
  // connection that starts while `limit - reserve` or more are open closes
  // the one that has waited longest for its request head.
  unsigned limit = 128;
  unsigned reserve = 8;
};

class ConnectionWatch {
 public:
  using Id = std::uint64_t;

  explicit ConnectionWatch(WatchBounds bounds);
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  // Stops the thread and closes the descriptors still held.
  ~ConnectionWatch();

  // A connection on libmicrohttpd's descriptor `fd` starts, waiting for its
  // first head. 0 when it cannot be watched (no descriptor left to
  // duplicate): it is cut at once.
  Id started(int fd) EXCLUDES(mutex_);
  // The connection is closed; its duplicate descriptor goes.
  void closed(Id id) EXCLUDES(mutex_);
  // Its request head is complete; a body follows or not.
  void head_done(Id id, bool body_follows) EXCLUDES(mutex_);
  // `size` more bytes of its body arrived.
  void body_arrived(Id id, std::size_t size) EXCLUDES(mutex_);
  // The server holds the body back from now until held_back(id, false).
  void held_back(Id id, bool held) EXCLUDES(mutex_);
  // The body is complete; the answer is being made.
  void body_done(Id id) EXCLUDES(mutex_);
  // The request is over; the connection waits for its next head.
  void request_done(Id id) EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { head, body, answer };
  struct Watched {
    base::UniqueFd fd;
    Phase phase = Phase::head;
    Clock::time_point since;  // of the phase
    bool cut = false;
    // For the body's pace: the bytes so far and the time held back, and
    // both as they were when the current window began.
    std::size_t bytes = 0;
    Clock::duration held{};
    bool holding = false;
    Clock::time_point holding_since;
    Clock::time_point window_start;
    std::size_t window_bytes = 0;
    Clock::duration window_held{};
  };

  void run() EXCLUDES(mutex_);
  void check(Clock::time_point now) REQUIRES(mutex_);
  void make_room() REQUIRES(mutex_);
  static void cut(Watched& w);
  Watched* find(Id id) REQUIRES(mutex_);

  // Fixed after construction
  const WatchBounds bounds_;
  base::Mutex mutex_;
  base::CondVar changed_;
  // Guarded by mutex_
  std::map<Id, Watched> watched_ GUARDED_BY(mutex_);
  Id next_id_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Last, so that it starts once the rest is in place.
  std::thread thread_;
};

}  // namespace quillmere::web::detail
