// How replies arriving on an SFTP channel reach the requests waiting for
// them, and how a hostile server fails the session instead of the program.

#include <gtest/gtest.h>

#include "internal/session_loop.hpp"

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

// An SFTP channel with the loop's mutex held, as the loop holds it when it
// feeds the channel; tests register requests as the owner would.
struct Channel {
  base::Mutex mutex;
  ChannelState c{mutex, ChannelState::Kind::sftp};
  base::MutexLock lock{c.mutex()};

  // Registers the next request id (1, 2, ...) with `inbox`.
  std::uint32_t expect(std::shared_ptr<Inbox> inbox) REQUIRES(c.mutex()) {
    return c.register_request([](std::string&, std::uint32_t) {}, std::move(inbox));
  }
  void feed(const std::string& bytes) REQUIRES(c.mutex()) {
    c.feed_sftp(bytes.data(), bytes.size());
  }
  std::vector<sftp::Reply> replies(Inbox& inbox) REQUIRES(c.mutex()) {
    std::vector<sftp::Reply> out;
    while (auto r = c.take_reply(inbox)) out.push_back(std::move(*r));
    return out;
  }
};

TEST(SftpDispatch, RepliesReachTheirOwnInboxInAnyOrder) {
  Channel ch;
  ch.c.mutex().assert_held();
  auto a = std::make_shared<Inbox>();
  auto b = std::make_shared<Inbox>();
  ASSERT_EQ(ch.expect(a), 1u);
  ASSERT_EQ(ch.expect(b), 2u);
  ASSERT_EQ(ch.expect(nullptr), 3u);  // discarded
  // Split mid-packet to show that partial packets wait for the rest.
  std::string stream = version() + status(2, 0) + status(3, 0) + status(1, 3);
  ch.feed(stream.substr(0, 7));
  EXPECT_FALSE(ch.c.have_version());
  ch.feed(stream.substr(7));
  ASSERT_FALSE(ch.c.failure()) << *ch.c.failure();
  EXPECT_TRUE(ch.c.have_version());
  auto got_a = ch.replies(*a);
  ASSERT_EQ(got_a.size(), 1u);
  EXPECT_EQ(got_a[0].status, 3u);
  auto got_b = ch.replies(*b);
  ASSERT_EQ(got_b.size(), 1u);
  EXPECT_EQ(got_b[0].id, 2u);
  EXPECT_EQ(ch.c.unanswered(), 0u);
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
    Channel ch;
    ch.c.mutex().assert_held();
    auto inbox = std::make_shared<Inbox>();
    ch.expect(inbox);
    ch.feed(stream);
    EXPECT_TRUE(ch.c.failure().has_value()) << testing::PrintToString(stream);
    // Nothing more is taken in once the session has failed.
    ch.feed(status(1, 0));
    EXPECT_LE(ch.replies(*inbox).size(), 1u);
  }
}

std::string data(std::uint32_t id, const std::string& bytes) {
  return packet("\x67" + u32(id) + u32(static_cast<std::uint32_t>(bytes.size())) + bytes);
}

TEST(SftpDispatch, DataForASinkIsWrittenInPlace) {
  Channel ch;
  ch.c.mutex().assert_held();
  std::string buffer = "..........";
  auto inbox = std::make_shared<Inbox>();
  for (int i = 0; i < 3; ++i) ch.expect(inbox);
  ch.c.add_sink(1, Sink{&buffer, 2, 4});
  ch.c.add_sink(2, Sink{&buffer, 8, 4});  // past the end: the buffer grows
  ch.c.add_sink(3, Sink{&buffer, 12, 4});
  ch.feed(version() + data(1, "abcd") + data(2, "xyz") + status(3, 1));
  ASSERT_FALSE(ch.c.failure()) << *ch.c.failure();
  EXPECT_EQ(buffer, std::string("..abcd..xyz"));
  auto got = ch.replies(*inbox);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].delivered, 4u);
  EXPECT_TRUE(got[0].data.empty());
  EXPECT_EQ(got[1].delivered, 3u);
  EXPECT_EQ(got[2].type, 101);  // EOF, and its sink is gone too
  EXPECT_EQ(ch.c.sinks(), 0u);
  EXPECT_EQ(ch.c.unanswered(), 0u);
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
    Channel ch;
    ch.c.mutex().assert_held();
    std::string buffer;
    ch.expect(std::make_shared<Inbox>());
    ch.c.add_sink(1, Sink{&buffer, 0, 4});
    ch.feed(k.stream);
    ASSERT_TRUE(ch.c.failure().has_value()) << k.why;
    EXPECT_NE(ch.c.failure()->find(k.why), std::string::npos) << *ch.c.failure();
    EXPECT_TRUE(buffer.empty());
  }
}

// A start-up file that prints ahead of the file service: the failure quotes
// it (a bounded, printable part) instead of reading it as a packet's length.
TEST(SftpDispatch, TextAheadOfTheVersionIsQuotedInTheFailure) {
  const std::string advice =
      " before the file service started; remove output from your shell's start-up files for "
      "non-interactive logins.";
  const std::string long_line(1000, 'A');
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {{"Welcome to the lab\n" + version()},
       "The remote shell printed \"Welcome to the lab\"" + advice},
      {{"We", "lcome to", " the lab", "\r\n" + version()},
       "The remote shell printed \"Welcome to the lab\"" + advice},
      {{"\n  Grüß \xc3", "\xa9\tnext\n"}, "The remote shell printed \"Grüß é\"" + advice},
      {{long_line}, "The remote shell printed \"" + long_line.substr(0, 197) + "...\"" + advice},
      {{std::string(70 * 1024, '\n')},  // white space alone, past what a VERSION holds
       "The file server did not start with its version; the remote shell may print something at "
       "login: remove output from your shell's start-up files for non-interactive logins."},
      {{std::string("\xff\xff\xff\xff\x01", 5)},
       "The file server did not start with its version; the remote shell may print something at "
       "login: remove output from your shell's start-up files for non-interactive logins."},
  };
  for (const auto& k : cases) {
    Channel ch;
    ch.c.mutex().assert_held();
    ch.expect(std::make_shared<Inbox>());
    for (std::size_t i = 0; i < k.pieces.size(); ++i) {
      EXPECT_FALSE(ch.c.failure().has_value()) << "after piece " << i << ": " << *ch.c.failure();
      ch.feed(k.pieces[i]);
    }
    ASSERT_TRUE(ch.c.failure().has_value()) << k.want;
    EXPECT_EQ(*ch.c.failure(), k.want);
    EXPECT_FALSE(ch.c.have_version());
  }
}

}  // namespace
}  // namespace quillmere::ssh::detail
