#include "internal/connection_watch.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

namespace quillmere::web::detail {

namespace {

// How often the deadlines are looked at: a cut comes at most this late.
constexpr std::chrono::milliseconds TICK{100};

}  // namespace

ConnectionWatch::ConnectionWatch(WatchBounds bounds)
    : bounds_(bounds), thread_([this] { run(); }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

ConnectionWatch::Id ConnectionWatch::started(int fd) {
  base::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) {
    ::shutdown(fd, SHUT_RDWR);  // unwatched, it could be held for ever
    return 0;
  }
  base::MutexLock lock(mutex_);
  make_room();
  const Id id = next_id_++;
  Watched& w = watched_[id];
  w.fd = std::move(own);
  w.since = Clock::now();
  return id;
}

// Near the limit, the connection that has waited longest for its head goes:
// it has sent the least of anything, and a client that meant to be served
// would have sent its head by now. Ones being served stay.
void ConnectionWatch::make_room() {
  std::size_t open = 0;
  Watched* oldest = nullptr;
  for (auto& [id, w] : watched_) {
    if (w.cut) continue;
    ++open;
    if (w.phase == Phase::head && (!oldest || w.since < oldest->since)) oldest = &w;
  }
  const std::size_t room = bounds_.limit > bounds_.reserve ? bounds_.limit - bounds_.reserve : 0;
  if (open >= room && oldest) cut(*oldest);
}

void ConnectionWatch::closed(Id id) {
  base::MutexLock lock(mutex_);
  watched_.erase(id);
}

ConnectionWatch::Watched* ConnectionWatch::find(Id id) {
  auto it = watched_.find(id);
  return it == watched_.end() ? nullptr : &it->second;
}

void ConnectionWatch::head_done(Id id, bool body_follows) {
  base::MutexLock lock(mutex_);
  Watched* w = find(id);
  if (!w) return;
  const auto now = Clock::now();
  w->phase = body_follows ? Phase::body : Phase::answer;
  w->since = now;
  w->bytes = 0;
  w->held = {};
  w->holding = false;
  w->window_start = now;
  w->window_bytes = 0;
  w->window_held = {};
}

void ConnectionWatch::body_arrived(Id id, std::size_t size) {
  base::MutexLock lock(mutex_);
  if (Watched* w = find(id)) w->bytes += size;
}

void ConnectionWatch::held_back(Id id, bool held) {
  base::MutexLock lock(mutex_);
  Watched* w = find(id);
  if (!w || w->holding == held) return;
  const auto now = Clock::now();
  if (held)
    w->holding_since = now;
  else
    w->held += now - w->holding_since;
  w->holding = held;
}

void ConnectionWatch::body_done(Id id) {
  base::MutexLock lock(mutex_);
  if (Watched* w = find(id)) w->phase = Phase::answer;
}

void ConnectionWatch::request_done(Id id) {
  base::MutexLock lock(mutex_);
  Watched* w = find(id);
  if (!w) return;
  w->phase = Phase::head;
  w->since = Clock::now();
}

void ConnectionWatch::cut(Watched& w) {
  if (w.cut) return;
  w.cut = true;
  ::shutdown(w.fd.get(), SHUT_RDWR);
}

void ConnectionWatch::check(Clock::time_point now) {
  for (auto& [id, w] : watched_) {
    if (w.cut) continue;
    if (w.phase == Phase::head) {
      if (now - w.since >= bounds_.head_deadline) cut(w);
      continue;
    }
    if (w.phase != Phase::body) continue;
    const auto held = w.held + (w.holding ? now - w.holding_since : Clock::duration{});
    if (now - w.window_start - (held - w.window_held) < bounds_.pace_window) continue;
    if (w.bytes - w.window_bytes < bounds_.pace_bytes) {
      cut(w);
      continue;
    }
    w.window_start = now;
    w.window_bytes = w.bytes;
    w.window_held = held;
  }
}

void ConnectionWatch::run() {
  try {
    base::MutexLock lock(mutex_);
    while (!stopping_) {
      changed_.wait_until(lock, Clock::now() + TICK);
      if (!stopping_) check(Clock::now());
    }
  } catch (...) {
    // Nothing in the loop allocates; should it fail all the same, the
    // idle time-out still ends what the deadlines would have.
    std::fputs("quillmere: the connection watch stopped\n", stderr);
  }
}

}  // namespace quillmere::web::detail
