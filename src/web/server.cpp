// The libmicrohttpd side of the server: one Exchange per request carries it
// through the pipeline, feeds its form body to the handler's thread and turns
// the handler's Answer into the HTTP answer. Everything here runs on MHD's
// connection threads, except run_handler(), which runs on a worker thread
// for requests that have a body.

#include "web/server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "base/format.hpp"
#include "base/mutex.hpp"
#include "base/random.hpp"
#include "internal/anti_forgery.hpp"
#include "internal/connection_watch.hpp"
#include "internal/peer_owner.hpp"
#include "internal/pipeline.hpp"
#include "web/body.hpp"
#include "web/render.hpp"
#include "web/sessions.hpp"

namespace quillmere::web {

namespace {

constexpr std::size_t QUEUE_BOUND = 4 * 1024 * 1024;
// Form fields that arrive before the anti-forgery field wait for it; past
// this much the request is refused rather than held in memory.
constexpr std::size_t PENDING_BOUND = 8 * 1024 * 1024;
constexpr std::size_t POST_BUFFER = 64 * 1024;
// The plain fields of one body (URL-encoded ones, multipart parts without a
// file name), the anti-forgery field among them: how many, and their names
// and values together. A field with a bound of its own (field_bounds) adds
// only its name to the total. Past either the request is answered 413;
// file parts are not counted and stream as they come.
constexpr std::size_t FIELD_COUNT_BOUND = 16 * 1024;
constexpr std::size_t FIELD_TOTAL_BOUND = 1024 * 1024;
constexpr const char* SESSION_COOKIE = "quillmere_session";
constexpr const char* CSRF_COOKIE = "quillmere_csrf";
constexpr const char* CSRF_FIELD = "csrf_token";
constexpr const char* CSRF_HEADER = "X-CSRF-Token";
constexpr const char* COOKIE_ATTRIBUTES = "; HttpOnly; SameSite=Lax; Path=/";

detail::WatchBounds watch_bounds(const ServerConfig& config) {
  detail::WatchBounds bounds;
  bounds.head_deadline = config.head_deadline;
  bounds.pace_bytes = config.body_pace_bytes;
  bounds.pace_window = config.body_pace_window;
  bounds.limit = config.connection_limit;
  bounds.reserve = config.reserved_connections;
  return bounds;
}

// The peer the accept check last let in on sock_diag's word. The accept
// check and the notice of a started connection run on the daemon's
// listening thread, one after the other; a connection that does not match
// (had they not) is only asked again, on its own thread.
class AcceptedPeer {
 public:
  void set(const sockaddr_in& peer) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    peer_ = peer;
    set_ = true;
  }
  // Whether `peer` is the one set last; forgets it either way.
  bool take(const sockaddr* peer) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    const bool same = set_ && peer && peer->sa_family == AF_INET &&
                      std::memcmp(&reinterpret_cast<const sockaddr_in*>(peer)->sin_addr,
                                  &peer_.sin_addr, sizeof peer_.sin_addr) == 0 &&
                      reinterpret_cast<const sockaddr_in*>(peer)->sin_port == peer_.sin_port;
    set_ = false;
    return same;
  }

 private:
  base::Mutex mutex_;
  // Guarded by mutex_
  sockaddr_in peer_ GUARDED_BY(mutex_){};
  bool set_ GUARDED_BY(mutex_) = false;
};

// What the server keeps of one TCP connection (libmicrohttpd's socket
// context): made when it starts and freed when it closes, both on the
// listening thread; `owner_known` is set before the connection's own
// thread starts and then read and set by that thread alone.
struct ConnectionNote {
  detail::ConnectionWatch::Id id = 0;
  bool owner_known = false;
};

struct ServerState {
  explicit ServerState(ServerConfig c)
      : config(std::move(c)),
        forgery(config.secret_key.empty() ? base::random_bytes(32) : config.secret_key),
        watch(watch_bounds(config)) {
    config.secret_key.clear();
    // Each page is parsed once, its partials from the same set; one that
    // does not parse stays empty and every answer with it becomes a 500.
    for (const auto& [name, text] : config.pages) {
      auto parsed = Template::parse(text, &config.pages);
      if (parsed.ok()) {
        pages.emplace(name, std::move(parsed).value());
      } else {
        std::fprintf(stderr, "quillmere: page %s does not parse %s\n", name.c_str(),
                     parsed.error().text.c_str());
        pages.emplace(name, std::nullopt);
      }
    }
  }
  ServerConfig config;
  sockaddr_in listening{};  // our end of every connection
  std::map<std::string, std::optional<Template>> pages;
  SessionStore sessions;
  AntiForgery forgery;
  AcceptedPeer accepted;
  detail::ConnectionWatch watch;
};

struct PostProcessorDeleter {
  void operator()(MHD_PostProcessor* pp) const { MHD_destroy_post_processor(pp); }
};
struct ResponseDeleter {
  void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

std::string fixed_body(int status) {
  switch (status) {
    case 400:
      return "Bad request\n";
    case 403:
      return "Forbidden\n";
    case 404:
      return "Not found\n";
    case 413:
      return "Request too large\n";
    case 415:
      return "Unsupported media type\n";
    default:
      return "Server error\n";
  }
}

Answer fixed_answer(int status) { return Answer::text(status, fixed_body(status)); }

// libmicrohttpd's release of a response body that build_response handed it.
void free_body(void* body) noexcept { delete static_cast<std::string*>(body); }

bool header_name_ok(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

std::optional<std::string> header(MHD_Connection* c, const char* name) {
  const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> cookie(MHD_Connection* c, const char* name) {
  const char* value = nullptr;
  size_t size = 0;
  if (MHD_lookup_connection_value_n(c, MHD_COOKIE_KIND, name, std::strlen(name), &value, &size) !=
          MHD_YES ||
      !value)
    return std::nullopt;
  return std::string(value, size);
}

class Exchange {
 public:
  Exchange(ServerState& state, MHD_Connection* connection)
      : state_(state), connection_(connection) {}
  ~Exchange() {
    finish_worker(true);
    // Destroying the post processor hands it buffered bytes to on_post_data;
    // with the exchange over they are dropped, while the members they would
    // touch are still alive.
    phase_ = Phase::discarding;
    post_.reset();
  }

  // The first call, with the request head complete.
  MHD_Result begin(const char* url, const char* method);
  // A piece of the body.
  void feed(const char* data, size_t size);
  // The body is complete, as far as the HTTP layer knows.
  MHD_Result conclude();
  // The request ended; after a break-off the handler must learn of it.
  void abandon() { finish_worker(true); }

 private:
  enum class Phase { awaiting_token, streaming, discarding };

  // Sends `answer`; one from a handler carries the cookie changes too.
  MHD_Result queue(Answer answer, bool from_handler);
  void render_into(Answer& answer, const std::string& nonce);
  std::vector<std::string> cookies_to_set() EXCLUDES(mutex_);
  MHD_Result refuse(int status) { return queue(fixed_answer(status), false); }
  // The body is broken (malformed, or a field past its bound): the handler
  // sees it aborted, nothing more of it is read, and `status` is the answer.
  void break_body(int status) noexcept;
  std::size_t bound_of(const std::string& field) const;
  // Runs the handler; notes the session cookie it leaves.
  Answer run_handler(BodyQueue* body) EXCLUDES(mutex_);
  void start_worker();
  // Waits for the worker, if one runs, to end.
  void finish_worker(bool aborted) EXCLUDES(mutex_);
  // The worker's answer, once finish_worker() has returned.
  Answer take_answer() EXCLUDES(mutex_);

  static MHD_Result on_post_data(void* cls, MHD_ValueKind, const char* key, const char* filename,
                                 const char*, const char*, const char* data, uint64_t off,
                                 size_t size) noexcept;
  MHD_Result take_post_data(const char* key, const char* filename, const char* data, uint64_t off,
                            size_t size);
  void on_event(BodyEvent event);
  void settle_token();

  ServerState& state_;
  MHD_Connection* connection_;
  RequestHead head_;
  const Route* route_ = nullptr;
  std::optional<std::string> csrf_secret_;
  std::string new_csrf_cookie_;  // set when the browser lacked a valid one

  Phase phase_ = Phase::discarding;
  bool bodyless_ = false;  // accepted without a body: the handler runs in conclude()
  int refusal_ = 0;        // the answer's status once decided without a handler
  bool broken_ = false;    // break_body() ran
  std::unique_ptr<MHD_PostProcessor, PostProcessorDeleter> post_;

  // Where the post processor is: the part being delivered.
  bool in_part_ = false;
  std::string part_name_;
  std::optional<std::string> part_filename_;
  uint64_t part_bytes_ = 0;
  bool part_counts_in_total_ = false;  // a plain field without a bound of its own
  // The plain fields so far: their number, and the bytes counted in the total.
  std::size_t fields_ = 0;
  std::size_t field_bytes_ = 0;
  // Before the token is checked: events held back, and the token's text.
  std::vector<BodyEvent> pending_;
  std::size_t pending_bytes_ = 0;
  bool reading_token_ = false;
  std::string token_;

  BodyQueue queue_{QUEUE_BOUND};
  std::thread worker_;
  base::Mutex mutex_;
  base::CondVar done_changed_;
  // Guarded by mutex_: what the handler made, handed over by the worker
  bool done_ GUARDED_BY(mutex_) = false;
  Answer answer_ GUARDED_BY(mutex_);
  BodyRequest::CookieChange cookie_change_ GUARDED_BY(mutex_) = BodyRequest::CookieChange::none;
  std::optional<std::string> session_after_ GUARDED_BY(mutex_);
};

MHD_Result Exchange::begin(const char* url, const char* method) {
  head_.method = method;
  head_.path = url;
  if (const auto* info = MHD_get_connection_info(connection_, MHD_CONNECTION_INFO_CONNECTION_FD))
    head_.client_fd = info->connect_fd;

  struct HeadCheck {
    bool bad_header = false;
    int hosts = 0;
  } check;
  MHD_get_connection_values_n(
      connection_, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
         size_t value_size) noexcept -> MHD_Result {
        auto* check = static_cast<HeadCheck*>(cls);
        if (has_line_break_or_nul(std::string_view(key, key_size)) ||
            (value && has_line_break_or_nul(std::string_view(value, value_size))))
          check->bad_header = true;
        if (key_size == 4 && strncasecmp(key, "Host", 4) == 0) ++check->hosts;
        return MHD_YES;
      },
      &check);
  // Two Host headers name no one host: which one a proxy or a check reads
  // would be a guess.
  if (check.bad_header || check.hosts > 1 || has_line_break_or_nul(head_.path)) return refuse(400);
  if (!host_allowed(header(connection_, "Host"))) return refuse(400);
  if (header(connection_, "Content-Encoding")) return refuse(415);
  if (auto origin = header(connection_, "Origin");
      origin && !origin_is_ours(*origin, state_.config.port))
    return refuse(403);
  if (auto site = header(connection_, "Sec-Fetch-Site"); site && *site == "cross-site")
    return refuse(403);

  if (auto key = cookie(connection_, SESSION_COOKIE); key && state_.sessions.holds(*key))
    head_.session_key = std::move(key);
  if (auto value = cookie(connection_, CSRF_COOKIE))
    csrf_secret_ = state_.forgery.secret_of(*value);
  if (!csrf_secret_) {
    new_csrf_cookie_ = state_.forgery.new_cookie();
    csrf_secret_ = state_.forgery.secret_of(new_csrf_cookie_);
  }
  struct QueryReader {
    std::map<std::string, std::string>* query;
    bool failed = false;
  } reader{&head_.query};
  MHD_get_connection_values_n(
      connection_, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
         size_t value_size) noexcept -> MHD_Result {
        auto* reader = static_cast<QueryReader*>(cls);
        try {
          reader->query->emplace(std::string(key, key_size),
                                 value ? std::string(value, value_size) : std::string());
          return MHD_YES;
        } catch (...) {
          reader->failed = true;
          return MHD_NO;
        }
      },
      &reader);
  if (reader.failed) return refuse(500);
  route_ = find_route(state_.config.routes, head_.path);

  // The methods exempt from the anti-forgery check carry no form: a body
  // sent with one is read past and never parsed, so no field of it reaches
  // a handler without a token.
  auto length = header(connection_, "Content-Length");
  bool has_body = !method_is_safe(head_.method) &&
                  ((length && *length != "0") || header(connection_, "Transfer-Encoding"));
  if (has_body)
    post_.reset(MHD_create_post_processor(connection_, POST_BUFFER, &Exchange::on_post_data, this));

  bool token_ok = method_is_safe(head_.method);
  if (!token_ok) {
    if (auto sent = header(connection_, CSRF_HEADER)) {
      if (!state_.forgery.token_matches(*sent, *csrf_secret_)) return refuse(403);
      token_ok = true;
    } else if (!post_) {
      return refuse(403);
    }
  }
  if (token_ok) {
    if (!route_) return refuse(404);
    // A body that is no form this server can read (another type, a
    // boundary libmicrohttpd cannot use) would reach the handler as a form
    // without fields.
    if (has_body && !post_) return refuse(415);
    if (!has_body) {
      // Answered in the next callback: an answer queued in this first one
      // makes libmicrohttpd close the connection after it.
      bodyless_ = true;
      return MHD_YES;
    }
    start_worker();
    return MHD_YES;
  }
  phase_ = Phase::awaiting_token;
  return MHD_YES;
}

void Exchange::feed(const char* data, size_t size) {
  if (phase_ == Phase::discarding || !post_) return;
  if (MHD_post_process(post_.get(), data, size) != MHD_YES)
    break_body(phase_ == Phase::awaiting_token ? 403 : 400);
}

void Exchange::break_body(int status) noexcept {
  if (broken_ || phase_ == Phase::discarding) {
    if (!refusal_) refusal_ = status;
    return;
  }
  broken_ = true;
  refusal_ = status;
  if (phase_ == Phase::streaming) queue_.finish(true);
  pending_.clear();
  phase_ = Phase::discarding;
}

std::size_t Exchange::bound_of(const std::string& field) const {
  auto own = state_.config.field_bounds.find(field);
  return own != state_.config.field_bounds.end() ? own->second : state_.config.field_bound;
}

MHD_Result Exchange::conclude() {
  if (bodyless_) return queue(run_handler(nullptr), true);
  // The post processor keeps the end of a body (a URL-encoded last value,
  // bytes that might begin a boundary) until it is destroyed; that flush
  // belongs to the body, and its verdict says whether the body was whole:
  // a multipart body without its closing boundary is not, nor a URL-encoded
  // one cut inside a name or an escape.
  if (post_) {
    const bool reading = phase_ != Phase::discarding;
    const bool whole = MHD_destroy_post_processor(post_.release()) == MHD_YES;
    if (reading && !whole) break_body(phase_ == Phase::awaiting_token ? 403 : 400);
  }
  if (phase_ == Phase::awaiting_token) {
    if (reading_token_) settle_token();
    if (phase_ == Phase::awaiting_token) {  // the body had no token
      phase_ = Phase::discarding;
      refusal_ = 403;
    }
  }
  if (!worker_.joinable()) return refuse(refusal_ ? refusal_ : 500);
  queue_.finish(broken_);
  finish_worker(false);
  // A broken body is answered as such, whatever the handler made of it;
  // session changes it made still go out, so the browser matches the store.
  if (broken_) return queue(fixed_answer(refusal_), true);
  return queue(take_answer(), true);
}

MHD_Result Exchange::on_post_data(void* cls, MHD_ValueKind, const char* key, const char* filename,
                                  const char*, const char*, const char* data, uint64_t off,
                                  size_t size) noexcept {
  auto* self = static_cast<Exchange*>(cls);
  try {
    return self->take_post_data(key, filename, data, off, size);
  } catch (...) {  // no memory for the piece: the body cannot be taken
    self->break_body(500);
    return MHD_NO;
  }
}

MHD_Result Exchange::take_post_data(const char* key, const char* filename, const char* data,
                                    uint64_t off, size_t size) {
  Exchange* self = this;
  // A multipart part without a name (no or a broken Content-Disposition)
  // comes with a null key; it is a field named "".
  const char* name = key ? key : "";
  std::optional<std::string> file;
  if (filename) file = filename;
  // MHD starts each part at offset 0; an empty first call may precede the
  // first content of the same part.
  bool new_part = off == 0 && (!self->in_part_ || self->part_bytes_ > 0 ||
                               self->part_name_ != name || self->part_filename_ != file);
  if (new_part) {
    if (self->reading_token_) self->settle_token();
    self->in_part_ = true;
    self->part_name_ = name;
    self->part_filename_ = file;
    self->part_bytes_ = 0;
    if (!file) {
      self->part_counts_in_total_ = !state_.config.field_bounds.contains(self->part_name_);
      self->field_bytes_ += self->part_name_.size();
      if (++self->fields_ > FIELD_COUNT_BOUND || self->field_bytes_ > FIELD_TOTAL_BOUND) {
        self->break_body(413);
        return MHD_NO;
      }
    }
    if (self->phase_ == Phase::awaiting_token) {
      if (file) {  // a file ahead of the token: refused before any byte moves
        self->phase_ = Phase::discarding;
        self->refusal_ = 403;
        return MHD_YES;
      }
      self->reading_token_ = self->part_name_ == CSRF_FIELD;
    }
    BodyEvent event;
    event.kind = BodyEvent::Kind::part;
    event.head = PartHead{self->part_name_, self->part_filename_};
    self->on_event(std::move(event));
  }
  if (size > 0) {
    if (!file && self->phase_ != Phase::discarding &&
        self->part_bytes_ + size > self->bound_of(self->part_name_)) {
      self->break_body(413);
      return MHD_NO;
    }
    if (!file && self->part_counts_in_total_) {
      self->field_bytes_ += size;
      if (self->field_bytes_ > FIELD_TOTAL_BOUND) {
        self->break_body(413);
        return MHD_NO;
      }
    }
    self->part_bytes_ += size;
    if (self->reading_token_) self->token_.append(data, size);
    BodyEvent event;
    event.kind = BodyEvent::Kind::data;
    event.data.assign(data, size);
    self->on_event(std::move(event));
  }
  return MHD_YES;
}

void Exchange::on_event(BodyEvent event) {
  switch (phase_) {
    case Phase::awaiting_token:
      pending_bytes_ += event.data.size() + 64;
      pending_.push_back(std::move(event));
      if (pending_bytes_ > PENDING_BOUND) {
        pending_.clear();
        phase_ = Phase::discarding;
        refusal_ = 403;
      }
      break;
    case Phase::streaming:
      // False once the handler has answered: the rest is not needed.
      if (!queue_.push(std::move(event))) phase_ = Phase::discarding;
      break;
    case Phase::discarding:
      break;
  }
}

// The token field is complete: it decides the request.
void Exchange::settle_token() {
  reading_token_ = false;
  if (phase_ != Phase::awaiting_token) return;
  std::vector<BodyEvent> held = std::move(pending_);
  pending_.clear();
  phase_ = Phase::discarding;
  if (!state_.forgery.token_matches(token_, *csrf_secret_)) {
    refusal_ = 403;
    return;
  }
  if (!route_) {
    refusal_ = 404;
    return;
  }
  start_worker();
  for (auto& event : held) queue_.push(std::move(event), true);
}

void Exchange::start_worker() {
  phase_ = Phase::streaming;
  worker_ = std::thread([this] {
    Answer answer;
    try {
      answer = run_handler(&queue_);
    } catch (...) {  // no memory even to start the handler
      answer.status = 500;
    }
    queue_.close_consumer();
    base::MutexLock lock(mutex_);
    answer_ = std::move(answer);
    done_ = true;
    done_changed_.notify_all();
  });
}

void Exchange::finish_worker(bool aborted) {
  if (!worker_.joinable()) return;
  if (aborted) queue_.finish(true);
  {
    base::MutexLock lock(mutex_);
    while (!done_) done_changed_.wait(lock);
  }
  worker_.join();
}

Answer Exchange::take_answer() {
  base::MutexLock lock(mutex_);
  return std::move(answer_);
}

Answer Exchange::run_handler(BodyQueue* body) {
  BodyRequest request(head_, body, state_.sessions);
  Answer answer;
  try {
    answer = route_->handler(request);
  } catch (const BrokenBody&) {
    answer = fixed_answer(400);  // the server answers the broken body itself
  } catch (...) {
    answer = fixed_answer(500);
  }
  base::MutexLock lock(mutex_);
  cookie_change_ = request.cookie_change();
  session_after_ = request.session_key();
  return answer;
}

// A page answer becomes its HTML: the handler's context with the token and
// nonce the server sets. A page that is missing, does not parse or does not
// render is a 500.
void Exchange::render_into(Answer& answer, const std::string& nonce) {
  if (answer.page.empty()) return;
  auto page = state_.pages.find(answer.page);
  std::optional<std::string> html;
  if (page != state_.pages.end() && page->second) {
    nlohmann::json context =
        answer.context.is_object() ? std::move(answer.context) : nlohmann::json::object();
    context["csrf_token"] = state_.forgery.token_for(*csrf_secret_);
    context["csp_nonce"] = nonce;
    try {
      html = page->second->render(context);
    } catch (...) {
    }
  }
  if (!html) {
    answer = fixed_answer(500);
    return;
  }
  answer.body = std::move(*html);
  if (answer.content_type.empty()) answer.content_type = "text/html; charset=utf-8";
}

// The cookies a handler's answer carries: the session cookie as the handler
// left it, and a new anti-forgery cookie when the browser had none valid.
std::vector<std::string> Exchange::cookies_to_set() {
  std::vector<std::string> cookies;
  base::MutexLock lock(mutex_);
  if (cookie_change_ == BodyRequest::CookieChange::set && session_after_)
    cookies.push_back(std::string(SESSION_COOKIE) + "=" + *session_after_ + COOKIE_ATTRIBUTES +
                      "; Max-Age=" + std::to_string(SESSION_LIFETIME.count()));
  else if (cookie_change_ == BodyRequest::CookieChange::drop)
    cookies.push_back(std::string(SESSION_COOKIE) + "=" + COOKIE_ATTRIBUTES +
                      "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  if (!new_csrf_cookie_.empty())
    cookies.push_back(std::string(CSRF_COOKIE) + "=" + new_csrf_cookie_ + COOKIE_ATTRIBUTES +
                      "; Max-Age=31449600");
  return cookies;
}

// The HTTP response for `answer`: its body, the protective headers, its own
// headers (no-store unless it says otherwise) and `cookies`; null when a
// header could break the response apart or libmicrohttpd refuses one.
// The body moves into the response, which frees it (a listing page is a
// megabyte: no copy).
ResponsePtr build_response(Answer& answer, const std::string& nonce,
                           const std::vector<std::string>& cookies) {
  for (const auto& [name, value] : answer.headers)
    if (!header_name_ok(name) || has_line_break_or_nul(value)) return nullptr;
  if (has_line_break_or_nul(answer.content_type)) return nullptr;
  auto body = std::make_unique<std::string>(std::move(answer.body));
  ResponsePtr response(MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), &free_body, body.get()));
  if (!response) return nullptr;
  static_cast<void>(body.release());  // the response owns it now
  auto add = [&](const std::string& name, const std::string& value) {
    return MHD_add_response_header(response.get(), name.c_str(), value.c_str()) == MHD_YES;
  };
  bool ok = true;
  for (const auto& [name, value] : protective_headers(nonce)) ok = ok && add(name, value);
  if (!answer.content_type.empty()) ok = ok && add("Content-Type", answer.content_type);
  bool has_cache_control = false;
  for (const auto& [name, value] : answer.headers) {
    ok = ok && add(name, value);
    if (strcasecmp(name.c_str(), "Cache-Control") == 0) has_cache_control = true;
  }
  if (!has_cache_control) ok = ok && add("Cache-Control", "no-store");
  for (const auto& line : cookies) ok = ok && add("Set-Cookie", line);
  if (!ok) return nullptr;
  return response;
}

MHD_Result Exchange::queue(Answer answer, bool from_handler) {
  const std::string nonce = base::to_hex(base::random_bytes(16));
  render_into(answer, nonce);
  const std::vector<std::string> cookies =
      from_handler ? cookies_to_set() : std::vector<std::string>{};
  int status = answer.status;
  ResponsePtr response = build_response(answer, nonce, cookies);
  if (!response) {
    // A handler's answer that cannot be sent as given; session cookie
    // changes still go out with the refusal.
    status = 500;
    Answer refusal = fixed_answer(500);
    response = build_response(refusal, nonce, cookies);
  }
  if (!response) return MHD_NO;
  return MHD_queue_response(connection_, static_cast<unsigned int>(status), response.get());
}

ConnectionNote* note_of(MHD_Connection* connection) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<ConnectionNote*>(info->socket_context) : nullptr;
}

// The owner of a connection that the accept check could not settle, asked
// on the connection's own thread, where reading /proc holds up no one else.
bool owner_is_us(const ServerState& state, MHD_Connection* connection) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET) return false;
  const auto ends =
      make_tcp_ends(info->client_addr, sizeof(sockaddr_in),
                    reinterpret_cast<const sockaddr*>(&state.listening), sizeof state.listening);
  if (!ends.ok()) return false;
  const auto owner = peer_owner(ends.value());
  return owner && *owner == ::geteuid();
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size,
                      void** con_cls) noexcept {
  auto* state = static_cast<ServerState*>(cls);
  try {
    ConnectionNote* note = note_of(connection);
    if (!note) return MHD_NO;
    if (*con_cls == nullptr) {
      // Nothing of the request is looked at before its owner is known.
      if (!note->owner_known) {
        if (!owner_is_us(*state, connection)) return MHD_NO;
        note->owner_known = true;
      }
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
      const bool body_follows =
          (length && std::strcmp(length, "0") != 0) ||
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding");
      state->watch.head_done(note->id, body_follows);
      auto* exchange = new Exchange(*state, connection);
      *con_cls = exchange;
      return exchange->begin(url, method);
    }
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (*upload_data_size > 0) {
      state->watch.body_arrived(note->id, *upload_data_size);
      // Feeding waits while the handler is behind: the body's pace is not
      // the client's then.
      state->watch.held_back(note->id, true);
      exchange->feed(upload_data, *upload_data_size);
      state->watch.held_back(note->id, false);
      *upload_data_size = 0;
      return MHD_YES;
    }
    state->watch.body_done(note->id);
    return exchange->conclude();
  } catch (...) {
    return MHD_NO;  // MHD closes the connection
  }
}

void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                  MHD_RequestTerminationCode) noexcept {
  auto* state = static_cast<ServerState*>(cls);
  if (ConnectionNote* note = note_of(connection)) state->watch.request_done(note->id);
  auto* exchange = static_cast<Exchange*>(*con_cls);
  if (!exchange) return;
  *con_cls = nullptr;
  // The handler learns of the end before the exchange goes.
  exchange->abandon();
  delete exchange;
}

// A connection's start and end, on the daemon's listening thread: the
// watch takes it in and lets it go.
void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) noexcept {
  auto* state = static_cast<ServerState*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* note = static_cast<ConnectionNote*>(*socket_context);
    *socket_context = nullptr;
    if (!note) return;
    state->watch.closed(note->id);
    delete note;
    return;
  }
  const auto* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  const auto* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  std::unique_ptr<ConnectionNote> note(new (std::nothrow) ConnectionNote);
  if (!fd || !note) {
    // Without a note its requests are refused (on_request), and unwatched
    // it must not stay: it is closed now.
    if (fd) ::shutdown(fd->connect_fd, SHUT_RDWR);
    return;
  }
  note->owner_known = state->accepted.take(peer ? peer->client_addr : nullptr);
  note->id = state->watch.started(fd->connect_fd);
  *socket_context = note.release();  // freed at MHD_CONNECTION_NOTIFY_CLOSED
}

// Only the account that runs the program gets in: a connection whose peer
// socket another uid owns, or that sock_diag says no process holds (a
// client that already left), is closed before a byte of it is read. Runs
// on the daemon's listening thread, which every connection waits for: one
// netlink question and no more. When sock_diag cannot answer at all, the
// connection is let in unsettled and its own thread asks by /proc before
// its first request is looked at (on_request).
MHD_Result accept_own_account(void* cls, const sockaddr* peer, socklen_t peer_length) noexcept {
  auto* state = static_cast<ServerState*>(cls);
  const auto ends =
      make_tcp_ends(peer, peer_length, reinterpret_cast<const sockaddr*>(&state->listening),
                    sizeof state->listening);
  if (!ends.ok()) return MHD_NO;
  const auto answer = ask_sock_diag(ends.value());
  if (!answer.ok()) return MHD_YES;  // settled on the connection's thread
  if (answer.value() != ::geteuid()) return MHD_NO;
  sockaddr_in settled{};
  std::memcpy(&settled, peer, sizeof settled);
  state->accepted.set(settled);
  return MHD_YES;
}

}  // namespace

// The daemon and the state its callbacks share. The daemon is declared last,
// so it stops (and its connection threads end) before the state goes.
class Server::Daemon {
 public:
  explicit Daemon(ServerConfig config) : state_(std::move(config)) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  base::Result<void> listen(const sockaddr_in& address) {
    state_.listening = address;
    prepare_peer_owner();
    daemon_.reset(MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0,
        &accept_own_account, &state_, &on_request, &state_, MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, &state_, MHD_OPTION_NOTIFY_CONNECTION,
        &on_connection, &state_, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned int>(state_.config.connection_timeout.count()),
        MHD_OPTION_CONNECTION_LIMIT, state_.config.connection_limit, MHD_OPTION_END));
    if (!daemon_)
      return base::Error{base::ErrorKind::os, "cannot listen on " + where(state_.config) +
                                                  " (the port is taken or cannot be bound)"};
    return {};
  }

  static std::string where(const ServerConfig& config) {
    return config.address + ":" + std::to_string(config.port);
  }

 private:
  struct DaemonDeleter {
    void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
  };
  ServerState state_;
  std::unique_ptr<MHD_Daemon, DaemonDeleter> daemon_;
};

base::Result<std::unique_ptr<Server>> Server::start(ServerConfig config) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(config.port));
  if (config.port <= 0 || config.port > 65535 ||
      inet_pton(AF_INET, config.address.c_str(), &address.sin_addr) != 1)
    return base::Error{base::ErrorKind::os, "cannot listen on " + Daemon::where(config) +
                                                ": not an IPv4 address and port"};
  auto daemon = std::make_unique<Daemon>(std::move(config));
  if (auto listening = daemon->listen(address); !listening.ok()) return listening.error();
  return std::unique_ptr<Server>(new Server(std::move(daemon)));
}

Server::Server(std::unique_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

Server::~Server() = default;

}  // namespace quillmere::web
