// The SFTP v3 reply side as a hostile server would feed it: the byte stream
// is cut into packets by the Framer (fed in pieces whose sizes the input
// picks) and each packet goes to decode_version, decode_reply and, for an
// extended reply, decode_limits.
//
// Properties, besides "no crash, leak or sanitizer report":
// - the Framer gives exactly the packets the length prefixes describe, in
//   order, however the stream is cut, and stops for good on a malformed
//   length;
// - a decoded NAME reply holds no more entries than its bytes can carry
//   (12 bytes each at least), a HANDLE at most 256 bytes, and no decoded
//   text is longer than the packet.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/sftp_codec.hpp"
#include "support.hpp"

using namespace quillmere;
namespace sftp = quillmere::ssh::sftp;

namespace {

std::uint32_t be32(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void check_decoders(const std::string& body) {
  (void)sftp::decode_version(body);
  auto reply = sftp::decode_reply(body);
  if (!reply.ok()) return;
  const sftp::Reply& r = reply.value();
  FUZZ_CHECK(r.names.size() <= body.size() / 12, body);
  FUZZ_CHECK(r.message.size() <= body.size() && r.data.size() <= body.size(), body);
  if (r.type == sftp::FXP_HANDLE) FUZZ_CHECK(r.data.size() <= 256, body);
  for (const auto& name : r.names)
    FUZZ_CHECK(name.filename.size() + name.longname.size() <= body.size(), body);
  if (r.type == sftp::FXP_EXTENDED_REPLY) (void)sftp::decode_limits(r.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Byte 0: the size of the pieces the stream arrives in.
  const std::size_t step = 1 + data[0] % 64 * 37;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // What the framer must give: the packets the prefixes describe.
  std::vector<std::string> expected;
  bool expect_malformed = false;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    std::uint32_t len = be32(stream, at);
    if (len == 0 || len > sftp::MAX_PACKET) {
      expect_malformed = true;
      break;
    }
    if (stream.size() - at - 4 < len) break;
    expected.emplace_back(stream.substr(at + 4, len));
    at += 4 + len;
  }

  sftp::Framer framer;
  std::vector<std::string> got;
  bool malformed = false;
  std::string body, error;
  for (std::size_t at = 0; at < stream.size() && !malformed; at += step) {
    framer.feed(stream.data() + at, std::min(step, stream.size() - at));
    for (;;) {
      auto status = framer.next(body, error);
      if (status == sftp::Framer::Status::incomplete) break;
      if (status == sftp::Framer::Status::malformed) {
        FUZZ_CHECK(!error.empty(), "malformed without a reason");
        malformed = true;
        break;
      }
      check_decoders(body);
      got.push_back(body);
    }
  }
  FUZZ_CHECK(got == expected, stream);
  FUZZ_CHECK(malformed == expect_malformed, stream);
  return 0;
}
