/*
 * Ties form tokens to a signed cookie without storing anything per cookie. new_cookie() joins a
 * random id to its HMAC tag; secret_of() checks that tag and derives the secret from the same id
 * and key. token_for() masks the secret and token_matches() unmasks it to compare. A cookie made
 * under another signing key yields no secret.
 */
#include "internal/anti_forgery.hpp"

#include "base/format.hpp"
#include "base/random.hpp"
#include "internal/security.hpp"

namespace quillmere::web {

namespace {
constexpr std::size_t ID_BYTES = 16;
constexpr std::size_t TAG_BYTES = 16;
// 128 bits of secret; a token is a fresh mask and the masked secret, 32
// bytes, written as 43 base64url characters (it is on every row's forms).
constexpr std::size_t SECRET_BYTES = 16;

std::string cookie_tag(std::string_view key, std::string_view id) {
  return hmac_sha256(key, std::string("csrf cookie\n").append(id)).substr(0, TAG_BYTES);
}
// The label differs from cookie_tag()'s because that tag is readable in the cookie; with equal
// labels it would be the secret itself.
std::string derive_secret(std::string_view key, std::string_view id) {
  return hmac_sha256(key, std::string("csrf secret\n").append(id)).substr(0, SECRET_BYTES);
}
}  // namespace

AntiForgery::AntiForgery(std::string signing_key) : key_(std::move(signing_key)) {}

std::string AntiForgery::new_cookie() const {
  std::string id = base::random_bytes(ID_BYTES);
  return base::to_hex(id + cookie_tag(key_, id));
}

std::optional<std::string> AntiForgery::secret_of(std::string_view cookie) const {
  const auto decoded = from_hex(cookie);
  // 32 bytes, so 64 hex digits; the substr() calls below rely on this length.
  if (!decoded.ok() || decoded.value().size() != ID_BYTES + TAG_BYTES) return std::nullopt;
  const std::string& raw = decoded.value();
  std::string id = raw.substr(0, ID_BYTES);
  if (!same_bytes(raw.substr(ID_BYTES), cookie_tag(key_, id))) return std::nullopt;
  return derive_secret(key_, id);
}

std::string AntiForgery::token_for(std::string_view secret) const {
  // A fresh mask makes tokens for one secret differ from call to call.
  std::string mask = base::random_bytes(secret.size());
  std::string masked(secret.size(), '\0');
  for (std::size_t i = 0; i < secret.size(); ++i)
    masked[i] = static_cast<char>(mask[i] ^ secret[i]);
  return to_base64url(mask + masked);
}

bool AntiForgery::token_matches(std::string_view token, std::string_view secret) const {
  if (secret.size() != SECRET_BYTES) return false;
  const auto decoded = from_base64url(token);
  if (!decoded.ok() || decoded.value().size() != 2 * SECRET_BYTES) return false;
  const std::string& raw = decoded.value();
  std::string unmasked(SECRET_BYTES, '\0');
  // XOR undoes itself: mask 0x5a over secret 0x0f was sent as 0x55, and 0x5a ^ 0x55 gives 0x0f.
  for (std::size_t i = 0; i < SECRET_BYTES; ++i)
    unmasked[i] = static_cast<char>(raw[i] ^ raw[SECRET_BYTES + i]);
  return same_bytes(unmasked, secret);
}

}  // namespace quillmere::web
