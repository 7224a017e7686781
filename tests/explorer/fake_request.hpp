#pragma once
// A Request for calling handlers directly: method, query, a body of ordered
// parts (fields and files), and a browser whose session key the handlers may
// issue and flush. The body goes through the server's own BodyRequest over a
// BodyQueue, so handlers meet the real streaming contract (form() reads up
// to the field it names; what it passes is gone for next_part()).
// One test thread per FakeRequest; a generated file part is fed by a thread
// of the FakeRequest's own, as the connection thread feeds a real body.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/body.hpp"
#include "web/http.hpp"
#include "web/sessions.hpp"

namespace quillmere::explorer::testing {

// What a browser keeps between requests: its session key.
struct FakeBrowser {
  std::optional<std::string> session_key;
  std::set<std::string>* store = nullptr;  // the server's known keys
};

class FakeRequest : public web::Request {
 public:
  struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content;
    std::uint64_t generated_size = 0;
    std::function<void(std::uint64_t, std::string&)> make;
  };

  FakeRequest(FakeBrowser& browser, std::string method, std::string path = "/")
      : browser_(browser), method_(std::move(method)), path_(std::move(path)) {}
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;
  ~FakeRequest() override {
    if (!feeder_.joinable()) return;
    queue_->close_consumer();
    feeder_.join();
  }

  // The builder; the body is fixed once a handler first reads it.
  FakeRequest& query_value(std::string name, std::string value) {
    query_[std::move(name)] = std::move(value);
    return *this;
  }
  FakeRequest& field(std::string name, std::string value) {
    parts_.push_back({std::move(name), std::nullopt, std::move(value), 0, {}});
    return *this;
  }
  FakeRequest& file(std::string name, std::string filename, std::string content) {
    parts_.push_back({std::move(name), std::move(filename), std::move(content), 0, {}});
    return *this;
  }
  // A file part of `size` bytes made piece by piece by `make(offset, piece)`
  // on the feeding thread, at most a piece or two ahead of the handler's
  // reading, so a large upload never sits in the test's memory either.
  FakeRequest& generated_file(std::string name, std::string filename, std::uint64_t size,
                              std::function<void(std::uint64_t, std::string&)> make) {
    parts_.push_back({std::move(name), std::move(filename), {}, size, std::move(make)});
    return *this;
  }

  const std::string& method() const override { return method_; }
  const std::string& path() const override { return path_; }
  std::optional<std::string> query(const std::string& name) const override {
    const auto it = query_.find(name);
    if (it == query_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> form(const std::string& name) override { return body().form(name); }
  std::optional<web::PartHead> next_part() override { return body().next_part(); }
  web::Piece read_piece(std::string& piece) override { return body().read_piece(piece); }
  bool body_broken() const override { return body_ && body_->body_broken(); }
  // The browser leaves once `gone` says so (the page's Cancel aborting the
  // request); never without one.
  FakeRequest& gone_when(std::function<bool()> gone) {
    gone_ = std::move(gone);
    return *this;
  }
  bool client_gone() const override { return gone_ && gone_(); }

  std::optional<std::string> session_key() const override {
    if (browser_.session_key && browser_.store && browser_.store->count(*browser_.session_key)) {
      return browser_.session_key;
    }
    return std::nullopt;
  }
  std::string issue_session_key() override {
    static int counter = 0;
    std::string key = "test-key-" + std::to_string(++counter);
    if (browser_.session_key && browser_.store) browser_.store->erase(*browser_.session_key);
    if (browser_.store) browser_.store->insert(key);
    browser_.session_key = key;
    return key;
  }
  void flush_session() override {
    if (browser_.session_key && browser_.store) browser_.store->erase(*browser_.session_key);
    browser_.session_key.reset();
  }

 private:
  std::function<bool()> gone_;
  static constexpr std::size_t PIECE = 64 * 1024;
  static constexpr std::size_t GENERATED_PIECE = 256 * 1024;

  // A file name as a browser sends it in a multipart head.
  static std::string browser_file_name(const std::string& name) {
    std::string sent;
    for (const char c : name) {
      if (c == '"')
        sent += "%22";
      else if (c == '\r')
        sent += "%0D";
      else if (c == '\n')
        sent += "%0A";
      else
        sent += c;
    }
    return sent;
  }

  // Queues the body's events as the connection thread does; `force` fills
  // the queue past its bound (a body known in full). Stops once the
  // consumer has gone.
  static void feed(web::BodyQueue& queue, const std::vector<Part>& parts, bool force) {
    const auto push_data = [&](std::string data) {
      web::BodyEvent event;
      event.kind = web::BodyEvent::Kind::data;
      event.data = std::move(data);
      return queue.push(std::move(event), force);
    };
    for (const Part& part : parts) {
      web::BodyEvent head;
      head.kind = web::BodyEvent::Kind::part;
      head.head =
          web::PartHead{part.name, part.filename ? std::optional(browser_file_name(*part.filename))
                                                 : std::nullopt};
      if (!queue.push(std::move(head), force)) return;
      if (part.make) {
        for (std::uint64_t offset = 0; offset < part.generated_size;) {
          std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(
                                GENERATED_PIECE, part.generated_size - offset)),
                            '\0');
          part.make(offset, piece);
          offset += piece.size();
          if (!push_data(std::move(piece))) return;
        }
        continue;
      }
      for (std::size_t at = 0; at < part.content.size(); at += PIECE) {
        if (!push_data(part.content.substr(at, PIECE))) return;
      }
    }
    queue.finish(false);
  }

  web::BodyRequest& body() {
    if (body_) return *body_;
    const bool generated =
        std::any_of(parts_.begin(), parts_.end(), [](const Part& p) { return bool(p.make); });
    // A bound of one generated piece keeps the feeding close to the reading.
    queue_ = std::make_unique<web::BodyQueue>(GENERATED_PIECE);
    if (generated) {
      feeder_ = std::thread([this] { feed(*queue_, parts_, false); });
    } else {
      feed(*queue_, parts_, true);
    }
    body_ = std::make_unique<web::BodyRequest>(web::RequestHead{method_, path_, -1, {}, {}},
                                               queue_.get(), unused_sessions_);
    return *body_;
  }

  FakeBrowser& browser_;
  std::string method_;
  std::string path_;
  std::map<std::string, std::string> query_;
  std::vector<Part> parts_;
  // The session methods above stand in for BodyRequest's.
  web::SessionStore unused_sessions_;
  std::unique_ptr<web::BodyQueue> queue_;
  std::unique_ptr<web::BodyRequest> body_;
  std::thread feeder_;
};

}  // namespace quillmere::explorer::testing
