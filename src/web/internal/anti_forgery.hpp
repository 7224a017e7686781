#pragma once
// Anti-forgery tokens: a per-browser secret kept in the "quillmere_csrf" cookie and
// masked tokens derived from it for pages, checked in constant time.
// The cookie value is a random id plus its HMAC under the signing key; the
// secret is derived from the id with the same key, so a new key (a restart
// with a random one) invalidates every earlier cookie and token.
// Immutable after construction; any thread may call it.

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::web {

class AntiForgery {
 public:
  explicit AntiForgery(std::string signing_key);

  // A fresh cookie value for a browser that has no valid one.
  std::string new_cookie() const;
  // The secret behind a cookie value, or nullopt when the value is not one
  // this key issued.
  std::optional<std::string> secret_of(std::string_view cookie) const;
  // A token for a page: differs on every call (random mask), 43 base64url
  // characters.
  std::string token_for(std::string_view secret) const;
  // Whether `token` was made by token_for() from `secret`.
  bool token_matches(std::string_view token, std::string_view secret) const;

 private:
  // Fixed after construction
  std::string key_;
};

}  // namespace quillmere::web
