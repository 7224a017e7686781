/*
 * Converts raw bytes to and from text and does the keyed hashing and comparing of secrets. Both
 * decoders check their input and return a bad_input error instead of partial output; the encoder
 * and the HMAC take any bytes. The functions share no mutable state, and the OpenSSL setting below
 * is made once during static initialization.
 */
#include "internal/security.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

namespace quillmere::web {

namespace {

// Server threads run until the process ends and use libcrypto until then, so
// OpenSSL must not tear itself down at exit under them. Settled before main,
// ahead of any other first use (libcurl's included).
const bool openssl_kept_to_the_end = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

// Takes either case; -1 marks a non-digit, which from_hex turns into an error.
static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return base::Error{base::ErrorKind::bad_input, "hex of odd length"};
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Error{base::ErrorKind::bad_input, "not a hex digit"};
    // "4a" gives 4 * 16 + 10 = 74.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

namespace {
constexpr char BASE64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string to_base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int count = 0;
  // Unsigned, so a byte of 0x80 or more does not sign-extend over the bits still waiting.
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(BASE64URL[(bits >> count) & 63]);
    }
  }
  // Leftover bits are padded with zeros on the right, and no "=" follows: the byte 0x66 gives 25
  // (Z), then its last two bits, 10, become 32 (g).
  if (count > 0) out.push_back(BASE64URL[(bits << (6 - count)) & 63]);
  return out;
}

base::Result<std::string> from_base64url(std::string_view text) {
  // A lone last character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1)
    return base::Error{base::ErrorKind::bad_input, "no base64url text has this length"};
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = base64url_value(c);
    if (value < 0) return base::Error{base::ErrorKind::bad_input, "not a base64url character"};
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 255));
    }
  }
  // Leftover bits must be zero, so each byte string has one accepted spelling: "Zg" decodes to
  // 0x66, while "Zh" leaves 0001 and is refused.
  if ((bits & ((1u << count) - 1)) != 0)
    return base::Error{base::ErrorKind::bad_input, "base64url text with unused bits set"};
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  // The digest is 32 raw bytes that may include NUL, hence the explicit length.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Takes the same time wherever the bytes differ, unlike memcmp; it needs equal sizes.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmere::web
