#pragma once
// Streaming of a request body from the connection thread to the handler:
// BodyQueue carries form events (part starts, content pieces, the end or a
// break-off) with a byte bound, so the connection thread waits while the
// handler is behind and no body is ever held whole. BodyRequest is the
// Request a handler sees; it pulls from the queue.
// BodyQueue: one producer (connection thread) and one consumer (the handler's
// thread). BodyRequest: only the thread that runs the handler.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "web/http.hpp"

namespace quillmere::web {

struct BodyEvent {
  enum class Kind { part, data, end, aborted };
  Kind kind = Kind::end;
  PartHead head;     // for part
  std::string data;  // for data
};

class BodyQueue {
 public:
  explicit BodyQueue(std::size_t byte_bound) : bound_(byte_bound) {}

  // Waits while the queued bytes would pass the bound, unless the consumer
  // has gone (then drops the event and returns false). `force` skips the wait.
  bool push(BodyEvent event, bool force = false) EXCLUDES(mutex_);
  // Waits for the next event; once the queue is empty after finish(), an
  // end or aborted event.
  BodyEvent pop() EXCLUDES(mutex_);
  // The producer is done: the body ended whole, or (`aborted`) it broke.
  // Allocates nothing; a first call decides, later ones change nothing.
  void finish(bool aborted) noexcept EXCLUDES(mutex_);
  // The consumer will take nothing more; wakes a waiting producer.
  void close_consumer() EXCLUDES(mutex_);
  bool consumer_closed() EXCLUDES(mutex_);

 private:
  // Fixed after construction
  const std::size_t bound_;
  base::Mutex mutex_;
  base::CondVar changed_;
  // Guarded by mutex_
  std::deque<BodyEvent> events_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
  bool consumer_gone_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  bool aborted_ GUARDED_BY(mutex_) = false;
};

// What the pipeline knows about the request when the handler starts.
struct RequestHead {
  std::string method;
  std::string path;
  int client_fd = -1;                        // the browser's socket; the server owns it
  std::map<std::string, std::string> query;  // first of repeated names
  std::optional<std::string> session_key;    // only when the store holds it
};

class SessionStore;

class BodyRequest final : public Request {
 public:
  // `body` is null for a request without a form body.
  BodyRequest(RequestHead head, BodyQueue* body, SessionStore& sessions);

  const std::string& method() const override { return head_.method; }
  const std::string& path() const override { return head_.path; }
  std::optional<std::string> query(const std::string& name) const override;
  std::optional<std::string> form(const std::string& name) override;
  std::optional<PartHead> next_part() override;
  Piece read_piece(std::string& piece) override;
  bool body_broken() const override { return aborted_; }
  std::optional<std::string> session_key() const override { return head_.session_key; }
  std::string issue_session_key() override;
  void flush_session() override;
  bool client_gone() const override;

  // For the server after the handler: what the answer must do to the cookie.
  enum class CookieChange { none, set, drop };
  CookieChange cookie_change() const { return cookie_change_; }

 private:
  BodyEvent next_event();

  RequestHead head_;
  BodyQueue* body_;
  SessionStore& sessions_;
  CookieChange cookie_change_ = CookieChange::none;

  std::optional<BodyEvent> lookahead_;
  bool body_over_ = false;  // end or aborted taken
  bool aborted_ = false;
  std::optional<PartHead> current_;            // part whose content is being read
  std::string current_value_;                  // a plain field's content so far
  std::map<std::string, std::string> fields_;  // finished plain fields
};

}  // namespace quillmere::web
