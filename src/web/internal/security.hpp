#pragma once
// Encodings and signing for the web layer: hex decoding, unpadded
// base64url, HMAC-SHA256 (libcrypto) and a constant-time comparison.
// Plain functions without shared state; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmere::web {

// Decodes lower- or upper-case hex (what base::to_hex writes, in either
// case); fails (bad_input) on odd length or other characters.
base::Result<std::string> from_hex(std::string_view hex);

// Base64 with the URL alphabet (A-Z a-z 0-9 - _) and no padding: text that
// needs no escaping in HTML, URLs or headers.
std::string to_base64url(std::string_view bytes);
// Decodes what to_base64url() writes; fails (bad_input) on any other
// character, on an impossible length or on unused low bits that are not zero.
base::Result<std::string> from_base64url(std::string_view text);

// HMAC-SHA256 of `message` under `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// True when both texts are equal; time depends on the length only.
bool same_bytes(std::string_view a, std::string_view b);

}  // namespace quillmere::web
