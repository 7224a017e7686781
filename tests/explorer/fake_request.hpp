#pragma once
// A Request double for calling handlers directly: method, query, a body of
// ordered parts (fields and files), and a browser whose session key the
// handlers may issue and flush. One test thread per FakeRequest.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "web/http.hpp"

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
  // A file part of `size` bytes made piece by piece by `make(offset, piece)`,
  // so a large upload never sits in the test's memory either.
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
  std::optional<std::string> form(const std::string& name) override {
    while (next_part()) {
    }
    const auto it = fields_.find(name);
    if (it == fields_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<web::PartHead> next_part() override {
    if (current_ < parts_.size()) {
      const Part& p = parts_[current_];
      if (!p.filename && !fields_.count(p.name)) fields_[p.name] = p.content;
    }
    ++current_;
    offset_ = 0;
    if (current_ >= parts_.size()) {
      current_ = parts_.size();
      return std::nullopt;
    }
    return web::PartHead{parts_[current_].name, parts_[current_].filename};
  }
  web::Piece read_piece(std::string& piece) override {
    if (current_ >= parts_.size()) return web::Piece::end;
    Part& part = parts_[current_];
    if (part.make) {
      if (offset_ >= part.generated_size) return web::Piece::end;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(256 * 1024, part.generated_size - offset_));
      piece.resize(n);
      part.make(offset_, piece);
      offset_ += n;
      return web::Piece::data;
    }
    const std::string& c = part.content;
    if (offset_ >= c.size()) return web::Piece::end;
    const std::size_t n = std::min<std::size_t>(64 * 1024, c.size() - offset_);
    piece.assign(c, static_cast<std::size_t>(offset_), n);
    offset_ += n;
    return web::Piece::data;
  }
  std::optional<std::string> session_key() const override {
    if (browser_.session_key && browser_.store && browser_.store->count(*browser_.session_key)) {
      return browser_.session_key;
    }
    return std::nullopt;
  }
  std::string issue_session_key() override {
    static int counter = 0;
    const std::string key = "test-key-" + std::to_string(++counter);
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
  FakeBrowser& browser_;
  std::string method_;
  std::string path_;
  std::map<std::string, std::string> query_;
  std::vector<Part> parts_;
  std::size_t current_ = static_cast<std::size_t>(-1);
  std::uint64_t offset_ = 0;
  std::map<std::string, std::string> fields_;
};

}  // namespace quillmere::explorer::testing
