// How replies arriving on an SFTP channel reach the requests waiting for
// them, and how a hostile server fails the session instead of the program.

#include <gtest/gtest.h>

#include "ssh/session_loop.hpp"

namespace quillmere::ssh::detail {
namespace {

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string packet(const std::string& body) {
  return u32(static_cast<std::uint32_t>(body.size())) + body;
}
std::string version() { return packet("\x02" + u32(3)); }
std::string status(std::uint32_t id, std::uint32_t code) {
  return packet("\x65" + u32(id) + u32(code) + u32(0) + u32(0));
}

void feed(ChannelState& c, const std::string& bytes) { feed_sftp(c, bytes.data(), bytes.size()); }

TEST(SftpDispatch, RepliesReachTheirOwnInboxInAnyOrder) {
  ChannelState c;
  c.kind = ChannelState::Kind::sftp;
  auto a = std::make_shared<Inbox>();
  auto b = std::make_shared<Inbox>();
  c.pending[1] = a;
  c.pending[2] = b;
  c.pending[3] = nullptr;  // discarded
  // Split mid-packet to show that partial packets wait for the rest.
  std::string stream = version() + status(2, 0) + status(3, 0) + status(1, 3);
  feed(c, stream.substr(0, 7));
  EXPECT_FALSE(c.have_version);
  feed(c, stream.substr(7));
  ASSERT_FALSE(c.failure) << *c.failure;
  EXPECT_TRUE(c.have_version);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(a->front().status, 3u);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ(b->front().id, 2u);
  EXPECT_TRUE(c.pending.empty());
}

TEST(SftpDispatch, HostileStreamsFailTheSession) {
  const std::string cases[] = {
      version() + status(99, 0),                         // an id never sent
      version() + status(1, 0) + status(1, 0),           // the same id twice
      status(1, 0),                                      // no VERSION first
      version() + u32(0xFFFFFFF0),                       // a huge length
      version() + packet("\x68" + u32(1) + u32(50000)),  // a name count with no names
  };
  for (const auto& stream : cases) {
    ChannelState c;
    c.kind = ChannelState::Kind::sftp;
    auto inbox = std::make_shared<Inbox>();
    c.pending[1] = inbox;
    feed(c, stream);
    EXPECT_TRUE(c.failure.has_value()) << testing::PrintToString(stream);
    // Nothing more is taken in once the session has failed.
    feed(c, status(1, 0));
    EXPECT_LE(inbox->size(), 1u);
  }
}

std::string data(std::uint32_t id, const std::string& bytes) {
  return packet("\x67" + u32(id) + u32(static_cast<std::uint32_t>(bytes.size())) + bytes);
}

TEST(SftpDispatch, DataForASinkIsWrittenInPlace) {
  ChannelState c;
  c.kind = ChannelState::Kind::sftp;
  std::string buffer = "..........";
  auto inbox = std::make_shared<Inbox>();
  c.pending[1] = inbox;
  c.pending[2] = inbox;
  c.pending[3] = inbox;
  c.sinks[1] = Sink{&buffer, 2, 4};
  c.sinks[2] = Sink{&buffer, 8, 4};  // past the end: the buffer grows
  c.sinks[3] = Sink{&buffer, 12, 4};
  feed(c, version() + data(1, "abcd") + data(2, "xyz") + status(3, 1));
  ASSERT_FALSE(c.failure) << *c.failure;
  EXPECT_EQ(buffer, std::string("..abcd..xyz"));
  ASSERT_EQ(inbox->size(), 3u);
  EXPECT_EQ((*inbox)[0].delivered, 4u);
  EXPECT_TRUE((*inbox)[0].data.empty());
  EXPECT_EQ((*inbox)[1].delivered, 3u);
  EXPECT_EQ((*inbox)[2].type, 101);  // EOF, and its sink is gone too
  EXPECT_TRUE(c.sinks.empty());
  EXPECT_TRUE(c.pending.empty());
}

TEST(SftpDispatch, BadDataForASinkOrAnOldVersionFailsTheSession) {
  struct Case {
    std::string stream;
    const char* why;
  } cases[] = {
      {version() + data(1, "toolong"), "more than was asked"},
      {version() + packet("\x67" + u32(1) + u32(9) + "abc"), "malformed"},
      {packet("\x02" + u32(2)), "version 3 is needed"},
  };
  for (const auto& k : cases) {
    ChannelState c;
    c.kind = ChannelState::Kind::sftp;
    std::string buffer;
    c.pending[1] = std::make_shared<Inbox>();
    c.sinks[1] = Sink{&buffer, 0, 4};
    feed(c, k.stream);
    ASSERT_TRUE(c.failure.has_value()) << k.why;
    EXPECT_NE(c.failure->find(k.why), std::string::npos) << *c.failure;
    EXPECT_TRUE(buffer.empty());
  }
}

}  // namespace
}  // namespace quillmere::ssh::detail
