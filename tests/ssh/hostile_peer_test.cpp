// FileSession over an in-memory SFTP peer that answers as a broken or
// hostile server might: a listing without end, names no path can hold.
// OpenSSH's sftp-server does neither.

#include <gtest/gtest.h>

#include <functional>

#include "internal/file_session_impl.hpp"
#include "sftp_peer.hpp"

namespace quillmere::ssh::detail {

using base::ErrorKind;

namespace {

using namespace testing;

std::string names(std::uint32_t id, const std::vector<std::string>& list) {
  std::string out = "\x68" + u32(id) + u32(static_cast<std::uint32_t>(list.size()));
  for (const auto& n : list) out += str(n) + str("") + u32(0);
  return packet(out);
}

// Answers each request, in order, with what `answer(type, id)` gives; OPEN,
// OPENDIR and CLOSE are taken care of, everything else unknown to the script
// is "unsupported".
using Script = std::function<std::string(std::uint8_t type, std::uint32_t id)>;

std::shared_ptr<SftpPeer> scripted_peer(const Script& script) {
  return std::make_shared<SftpPeer>([script](const std::vector<std::string>& bodies) {
    std::string stream;
    for (const auto& body : bodies) {
      const auto type = static_cast<std::uint8_t>(body[0]);
      const std::uint32_t id = read_u32(std::string_view(body).substr(1));
      if (type == sftp::FXP_OPENDIR || type == sftp::FXP_OPEN) {
        stream += packet("\x66" + u32(id) + str("h"));
      } else if (type == sftp::FXP_CLOSE) {
        stream += status(id, sftp::FX_OK);
      } else {
        std::string answer = script(type, id);
        stream += answer.empty() ? status(id, 8) : answer;
      }
    }
    return stream;
  });
}

// A READDIR is answered with 100 more names of `length` bytes each, for
// ever; a STAT with a file's attributes.
Script endless_listing(std::size_t length) {
  auto next = std::make_shared<std::size_t>(0);
  return [next, length](std::uint8_t type, std::uint32_t id) -> std::string {
    if (type == sftp::FXP_STAT) {
      return packet("\x69" + u32(id) + u32(sftp::ATTR_PERMISSIONS) + u32(0100644));
    }
    if (type != sftp::FXP_READDIR) return "";
    std::vector<std::string> batch;
    for (int i = 0; i < 100; ++i) {
      std::string name = std::to_string((*next)++);
      name.resize(std::max(length, name.size()), 'x');
      batch.push_back(std::move(name));
    }
    return names(id, batch);
  };
}

TEST(HostilePeer, EndlessListingFailsAtItsBoundAndTheSessionGoesOn) {
  struct Case {
    std::size_t name_length;
    ListingBounds bounds;
    const char* says;
  };
  const Case cases[] = {
      {1, {5000, 1024 * 1024}, "more than 5000 entries"},
      {1000, {1'000'000, 200 * 1000}, "more than 200000 bytes of names"},
  };
  for (const auto& c : cases) {
    auto peer = scripted_peer(endless_listing(c.name_length));
    auto session = open_file_session(peer, peer->channel, c.bounds);
    ASSERT_TRUE(session.ok()) << session.error().text;
    auto listed = session.value()->list("/endless");
    ASSERT_FALSE(listed.ok()) << c.says;
    EXPECT_EQ(listed.error().kind, ErrorKind::too_large);
    EXPECT_NE(listed.error().text.find(c.says), std::string::npos) << listed.error().text;
    // The READDIRs still in flight are answered into nobody's inbox.
    auto st = session.value()->stat("/endless/0");
    EXPECT_TRUE(st.ok()) << st.error().text;
    session.value()->close();
  }
}

TEST(HostilePeer, NamesHoldingASlashOrNulAreLeftOut) {
  auto done = std::make_shared<bool>(false);
  auto peer = scripted_peer([done](std::uint8_t type, std::uint32_t id) {
    if (type != sftp::FXP_READDIR) return std::string();
    if (std::exchange(*done, true)) return status(id, sftp::FX_EOF);
    return names(id, {"a/b", std::string("c\0d", 3), "", "/", "ok", ".", "..", "also ok"});
  });
  auto session = open_file_session(peer, peer->channel);
  ASSERT_TRUE(session.ok()) << session.error().text;
  auto listed = session.value()->list("/odd");
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  std::vector<std::string> got;
  for (const auto& e : listed.value()) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "also ok"}));
  session.value()->close();
}

}  // namespace
}  // namespace quillmere::ssh::detail
