#include "web/body.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "web/sessions.hpp"

namespace quillmere::web {
namespace {

// Browsers send a file name's '"', CR and LF as %22, %0D and %0A (HTML's
// multipart form encoding); every other byte, "%" included, comes as it is.
std::string decode_file_name(const std::string& sent) {
  std::string name;
  name.reserve(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == '%' && i + 2 < sent.size()) {
      const char high = sent[i + 1];
      const char low = static_cast<char>(sent[i + 2] | 0x20);  // either case
      const char decoded = high == '2' && low == '2'   ? '"'
                           : high == '0' && low == 'd' ? '\r'
                           : high == '0' && low == 'a' ? '\n'
                                                       : '\0';
      if (decoded != '\0') {
        name += decoded;
        i += 2;
        continue;
      }
    }
    name += sent[i];
  }
  return name;
}

}  // namespace

// The consumer is woken for a batch of file bytes, not for each piece
// (libmicrohttpd hands a body over in pieces of about 16 KiB): waking a
// thread costs more than handling a piece. A part's start, the end, and a
// full queue wake it at once.
constexpr std::size_t WAKE_BYTES = 256 * 1024;

bool BodyQueue::push(BodyEvent event, bool force) {
  base::MutexLock lock(mutex_);
  std::size_t size = event.data.size();
  if (!force) {
    while (!consumer_gone_ && !events_.empty() && bytes_ + size > bound_) {
      changed_.notify_all();
      changed_.wait(lock);
    }
  }
  if (consumer_gone_) return false;
  bytes_ += size;
  const bool now =
      event.kind != BodyEvent::Kind::data || bytes_ >= std::min(WAKE_BYTES, bound_ / 2);
  events_.push_back(std::move(event));
  if (now) changed_.notify_all();
  return true;
}

BodyEvent BodyQueue::pop() {
  base::MutexLock lock(mutex_);
  while (events_.empty() && !finished_) changed_.wait(lock);
  if (events_.empty()) {
    BodyEvent last;
    last.kind = aborted_ ? BodyEvent::Kind::aborted : BodyEvent::Kind::end;
    return last;
  }
  BodyEvent event = std::move(events_.front());
  events_.pop_front();
  bytes_ -= event.data.size();
  changed_.notify_all();
  return event;
}

void BodyQueue::finish(bool aborted) noexcept {
  base::MutexLock lock(mutex_);
  if (finished_) return;
  finished_ = true;
  aborted_ = aborted;
  changed_.notify_all();
}

void BodyQueue::close_consumer() {
  base::MutexLock lock(mutex_);
  consumer_gone_ = true;
  events_.clear();
  bytes_ = 0;
  changed_.notify_all();
}

bool BodyQueue::consumer_closed() {
  base::MutexLock lock(mutex_);
  return consumer_gone_;
}

BodyRequest::BodyRequest(RequestHead head, BodyQueue* body, SessionStore& sessions)
    : head_(std::move(head)), body_(body), sessions_(sessions) {
  body_over_ = body_ == nullptr;
}

std::optional<std::string> BodyRequest::query(const std::string& name) const {
  auto it = head_.query.find(name);
  if (it == head_.query.end()) return std::nullopt;
  return it->second;
}

BodyEvent BodyRequest::next_event() {
  if (lookahead_) {
    BodyEvent event = std::move(*lookahead_);
    lookahead_.reset();
    return event;
  }
  if (body_over_) {
    BodyEvent event;
    event.kind = aborted_ ? BodyEvent::Kind::aborted : BodyEvent::Kind::end;
    return event;
  }
  BodyEvent event = body_->pop();
  if (event.kind == BodyEvent::Kind::end || event.kind == BodyEvent::Kind::aborted) {
    body_over_ = true;
    aborted_ = event.kind == BodyEvent::Kind::aborted;
  }
  return event;
}

Piece BodyRequest::read_piece(std::string& piece) {
  piece.clear();
  if (!current_) return aborted_ ? Piece::aborted : Piece::end;
  BodyEvent event = next_event();
  switch (event.kind) {
    case BodyEvent::Kind::data:
      if (!current_->filename) current_value_ += event.data;
      piece = std::move(event.data);
      return Piece::data;
    case BodyEvent::Kind::part:
      lookahead_ = std::move(event);
      break;
    case BodyEvent::Kind::end:
      break;
    case BodyEvent::Kind::aborted:
      current_.reset();
      current_value_.clear();
      return Piece::aborted;
  }
  if (!current_->filename) fields_.emplace(current_->name, std::move(current_value_));
  current_value_.clear();
  current_.reset();
  return Piece::end;
}

std::optional<PartHead> BodyRequest::next_part() {
  std::string scratch;
  while (current_) {
    if (read_piece(scratch) == Piece::aborted) return std::nullopt;
  }
  for (;;) {
    BodyEvent event = next_event();
    if (event.kind == BodyEvent::Kind::part) {
      if (event.head.filename) event.head.filename = decode_file_name(*event.head.filename);
      current_ = event.head;
      return std::move(event.head);
    }
    if (event.kind != BodyEvent::Kind::data) return std::nullopt;
    // Content without a part start cannot happen; skip it all the same.
  }
}

std::optional<std::string> BodyRequest::form(const std::string& name) {
  if (auto it = fields_.find(name); it != fields_.end()) return it->second;
  // A field being read right now counts once it is read through.
  if (current_ && !current_->filename && current_->name == name) {
    std::string scratch;
    while (current_)
      if (read_piece(scratch) == Piece::aborted) throw BrokenBody();
    return fields_.find(name)->second;
  }
  while (auto part = next_part()) {
    if (part->filename || part->name != name) continue;
    std::string scratch;
    while (current_)
      if (read_piece(scratch) == Piece::aborted) throw BrokenBody();
    return fields_.find(name)->second;
  }
  // Absent only when the body ended whole.
  if (aborted_) throw BrokenBody();
  return std::nullopt;
}

std::string BodyRequest::issue_session_key() {
  if (head_.session_key) sessions_.forget(*head_.session_key);
  head_.session_key = sessions_.issue();
  cookie_change_ = CookieChange::set;
  return *head_.session_key;
}

void BodyRequest::flush_session() {
  if (head_.session_key) sessions_.forget(*head_.session_key);
  head_.session_key.reset();
  cookie_change_ = CookieChange::drop;
}

// Looks at the socket without taking anything from it: a hang-up, or an
// end of stream where the next request would be, means the browser left.
bool BodyRequest::client_gone() const {
  if (head_.client_fd < 0) return false;
  pollfd p{head_.client_fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) return true;
  char byte = 0;
  return ::recv(head_.client_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace quillmere::web
