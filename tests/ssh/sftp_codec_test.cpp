/*
 * Checks the SFTP codec byte by byte, with no server and no connection. Small helpers build the
 * expected bytes on their own, so a mistake shared by encoder and decoder cannot cancel itself
 * out. Encoders append a whole packet, length in front, to the string they are given, which is why
 * tests clear it between requests. Decoders take a packet's body without that length; the Framer
 * is what cuts bodies out of a byte stream. Bad input has to come back as a failed result or a
 * malformed status.
 */
#include "internal/sftp_codec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quillmere::ssh::sftp {
namespace {

// Four bytes, highest first: 0x01020304 gives 01 02 03 04. Built from single chars because a C
// string would end at the first zero byte.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// The protocol's string: a four-byte length and then the bytes, with no terminator, so str("/a b")
// takes 8 bytes.
std::string str(std::string_view s) {
  return u32(static_cast<std::uint32_t>(s.size())) + std::string(s);
}
// A reply as decode_reply wants it, type and id first and no packet length in front.
std::string body(std::uint8_t type, std::uint32_t id, const std::string& rest) {
  return std::string(1, static_cast<char>(type)) + u32(id) + rest;
}

TEST(SftpEncode, RequestsHaveTheVersion3Layout) {
  std::string out;
  encode_open(out, 7, "/a b", FXF_WRITE | FXF_CREAT | FXF_EXCL);
  // The length does not count its own four bytes: type 1, id 4, path 8, open flags 4 and attribute
  // flags 4 make 21. The flags are 0x02 | 0x08 | 0x20 = 0x2a, and the final zero says that no
  // attributes follow.
  EXPECT_EQ(out, u32(1 + 4 + 8 + 4 + 4) + "\x03" + u32(7) + str("/a b") + u32(0x2a) + u32(0));

  out.clear();
  encode_open(out, 7, "/a", FXF_WRITE, 0600);
  // With a mode the attributes grow to 8 bytes: the flag for permissions, then the mode.
  EXPECT_EQ(out, u32(1 + 4 + 6 + 4 + 8) + "\x03" + u32(7) + str("/a") + u32(0x02) + u32(0x04) +
                     u32(0600));

  out.clear();
  // The flags pick what is written and the protocol sets the order: uid 5 and gid 6 go before the
  // mode, although the mode is the first field of the struct.
  encode_setstat(out, 3, "/s", ATTR_UIDGID | ATTR_PERMISSIONS, Attributes{0640, 0, 5, 6, 0});
  EXPECT_EQ(out, u32(1 + 4 + 6 + 4 + 8 + 4) + "\x09" + u32(3) + str("/s") + u32(0x06) + u32(5) +
                     u32(6) + u32(0640));

  // FSETSTAT: the same attributes after a handle instead of a path.
  out.clear();
  encode_fsetstat(out, 3, "hd", ATTR_PERMISSIONS, Attributes{0100644, 0, 5, 6, 0});
  // uid and gid are filled in but not flagged, so they must not be sent. The file type bits in the
  // mode go out as they are.
  EXPECT_EQ(out, u32(1 + 4 + 6 + 4 + 4) + "\x0a" + u32(3) + str("hd") + u32(0x04) + u32(0100644));

  out.clear();
  encode_extended(out, 5, "statvfs@openssh.com", "/v");
  EXPECT_EQ(out, u32(1 + 4 + 23 + 6) + "\xc8" + u32(5) + str("statvfs@openssh.com") + str("/v"));

  out.clear();
  encode_rename(out, 9, "/x", "/y");
  EXPECT_EQ(out, u32(1 + 4 + 6 + 6) + "\x12" + u32(9) + str("/x") + str("/y"));

  out.clear();
  encode_write(out, 1, "h", 0x0102030405060708ull, "data");
  // Every byte of the offset differs, so a swapped half or a reversed order would show.
  EXPECT_EQ(out, u32(1 + 4 + 5 + 8 + 8) + "\x06" + u32(1) + str("h") +
                     std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + str("data"));

  // The head alone, the data sent behind it: the same bytes, whatever the
  // handle's length.
  for (const std::string handle : {"h", "", "handle-of-sixteen"}) {
    const std::string data = std::string(300, 'q') + "end";
    std::string whole, head;
    encode_write(whole, 0x01020304, handle, 77, data);
    // The head must already count the data it does not hold, both in the packet's length and in
    // the data's own. With 303 bytes that length needs more than one byte.
    encode_write_head(head, 0x01020304, handle, 77, static_cast<std::uint32_t>(data.size()));
    EXPECT_EQ(head + data, whole) << handle;
  }

  out.clear();
  encode_mkdir(out, 2, "/d");
  EXPECT_EQ(out, u32(1 + 4 + 6 + 4) + "\x0e" + u32(2) + str("/d") + u32(0));

  // One path and nothing else, each under its own type number.
  for (const auto& [type, byte] : {std::pair{FXP_RMDIR, '\x0f'}, std::pair{FXP_REALPATH, '\x10'},
                                   std::pair{FXP_REMOVE, '\x0d'}, std::pair{FXP_LSTAT, '\x07'}}) {
    out.clear();
    encode_path_request(out, type, 4, "/p");
    EXPECT_EQ(out, u32(1 + 4 + 6) + byte + u32(4) + str("/p")) << int{byte};
  }

  out.clear();
  encode_init(out);
  // INIT has no id: the protocol version stands where other requests have theirs, so the length is
  // 1 + 4 = 5.
  EXPECT_EQ(out, u32(5) + "\x01" + u32(3));
}

TEST(SftpDecode, RepliesOfEveryKind) {
  auto status = decode_reply(body(FXP_STATUS, 4, u32(3) + str("Permission denied") + str("en")));
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_EQ(status.value().id, 4u);
  EXPECT_EQ(status.value().status, FX_PERMISSION_DENIED);
  EXPECT_EQ(status.value().message, "Permission denied");

  // A status may end right after its code; the missing message and language are no error.
  auto bare = decode_reply(body(FXP_STATUS, 5, u32(0)));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value().status, FX_OK);

  // Flagged fields follow in a fixed order: size as two halves with the high one first, uid, gid,
  // mode, access time, modification time. The times differ so that a swap is noticed.
  std::string attrs = u32(ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME) + u32(0) +
                      u32(1234) + u32(1000) + u32(100) + u32(0100644) + u32(1) + u32(1700000000);
  auto a = decode_reply(body(FXP_ATTRS, 6, attrs));
  ASSERT_TRUE(a.ok()) << a.error().text;
  EXPECT_EQ(a.value().attrs.size, 1234u);
  EXPECT_EQ(a.value().attrs.uid, 1000u);
  EXPECT_EQ(a.value().attrs.gid, 100u);
  EXPECT_EQ(a.value().attrs.mode, 0100644u);
  EXPECT_EQ(a.value().attrs.mtime, 1700000000);
  EXPECT_EQ(a.value().attrs.atime, 1);

  // Each entry is a name, a long name and attributes whose length depends on their flags. The
  // second entry is found only if the first one's attributes were measured rightly.
  std::string names = u32(2) + str("a") + str("-rw a") + u32(ATTR_SIZE) + u32(0) + u32(5) +
                      str("b") + str("") + u32(0);
  auto n = decode_reply(body(FXP_NAME, 7, names));
  ASSERT_TRUE(n.ok()) << n.error().text;
  ASSERT_EQ(n.value().names.size(), 2u);
  EXPECT_EQ(n.value().names[0].filename, "a");
  EXPECT_EQ(n.value().names[0].attrs.size, 5u);
  EXPECT_EQ(n.value().names[1].filename, "b");
  EXPECT_EQ(n.value().names[1].attrs.size, 0u);

  // The length rules, not the zero byte: all three bytes have to arrive.
  auto d = decode_reply(body(FXP_DATA, 8, str(std::string("x\0y", 3))));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().data, std::string("x\0y", 3));

  auto limits = decode_reply(
      body(FXP_EXTENDED_REPLY, 9,
           u32(0) + u32(262144) + u32(0) + u32(261120) + u32(0) + u32(261120) + u32(0) + u32(0)));
  ASSERT_TRUE(limits.ok());
  auto l = decode_limits(limits.value().data);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.value().max_packet, 262144u);
  EXPECT_EQ(l.value().max_read, 261120u);
  EXPECT_EQ(l.value().max_write, 261120u);

  // statvfs@openssh.com: eleven 64-bit fields in statvfs(3)'s order.
  std::string figures;
  // Each figure is put in the low half of its field. They all differ, so a field read from the
  // wrong place gives a wrong number.
  for (std::uint32_t v : {4096u, 1024u, 1000u, 300u, 200u, 50u, 40u, 30u, 7u, 1u, 255u}) {
    figures += u32(0) + u32(v);
  }
  auto vfs = decode_reply(body(FXP_EXTENDED_REPLY, 10, figures));
  ASSERT_TRUE(vfs.ok());
  auto f = decode_statvfs(vfs.value().data);
  ASSERT_TRUE(f.ok()) << f.error().text;
  EXPECT_EQ(f.value().bsize, 4096u);
  EXPECT_EQ(f.value().frsize, 1024u);
  EXPECT_EQ(f.value().bfree, 300u);
  EXPECT_EQ(f.value().bavail, 200u);
  EXPECT_EQ(f.value().namemax, 255u);
}

TEST(SftpOwnerNames, TakesTheThirdAndFourthFieldsOfAnLsStyleLongName) {
  // One character over the bound. The name is not shortened: owner and group both come back empty,
  // as for any line that does not fit.
  const std::string long_owner(MAX_OWNER_NAME + 1, 'o');
  const struct {
    std::string longname, owner, group;
  } cases[] = {
      {"-rw-r--r--    1 alice    staff        12 Jan  1 00:00 a.txt", "alice", "staff"},
      {"drwxr-xr-x+  12 1001     1001       4096 Dec 21  2026 with acl", "1001", "1001"},
      {"lrwxrwxrwx 1 www-data www-data 7 Mar 3 10:00 l -> target", "www-data", "www-data"},
      {"a.txt", "", ""},                       // a server that sends the bare name
      {"", "", ""},                            // or nothing
      {"-rw-r--r-- x alice staff 1", "", ""},  // the link count is not a number
      {"-rw-r--r-- 1 alice", "", ""},          // too few fields
      {"-rw-r--r-- 1 " + long_owner + " staff 1", "", ""},
  };
  for (const auto& c : cases) {
    const auto names = owner_names(c.longname);
    EXPECT_EQ(names.owner, c.owner) << c.longname;
    EXPECT_EQ(names.group, c.group) << c.longname;
  }
}

TEST(SftpDecode, VersionWithExtensions) {
  // A version packet has no id, so the extension pairs begin right after the version number.
  auto v = decode_version(std::string("\x02") + u32(3) + str("limits@openssh.com") + str("1") +
                          str("posix-rename@openssh.com") + str("1"));
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ(v.value().version, 3u);
  EXPECT_TRUE(v.value().has_extension("limits@openssh.com"));
  EXPECT_FALSE(v.value().has_extension("statvfs@openssh.com"));
  // A name without its value is a cut-off pair and fails the packet; below, so does a packet of
  // another type.
  EXPECT_FALSE(decode_version(std::string("\x02") + u32(3) + str("half")).ok());
  EXPECT_FALSE(decode_version(body(FXP_STATUS, 0, u32(0))).ok());
}

// A server's message ends up on a page: a megabyte of it stays a few KiB,
// cut between characters.
TEST(SftpDecode, StatusMessageIsCutAtItsBoundOnACharacterBoundary) {
  // One unit is a single byte and the other a two-byte UTF-8 character, which a cut at a plain
  // byte count could split.
  for (const std::string& unit : {std::string("x"), std::string("\xc3\xa9")}) {
    std::string text;
    while (text.size() < 1024 * 1024) text += unit;
    auto r = decode_reply(body(FXP_STATUS, 1, u32(FX_FAILURE) + str(text) + str("")));
    ASSERT_TRUE(r.ok()) << r.error().text;
    const std::string& m = r.value().message;
    EXPECT_LE(m.size(), MAX_STATUS_MESSAGE);
    // The dots count towards the bound, and backing off to a character's start costs only a few
    // bytes, so the result must stay close below it.
    EXPECT_GT(m.size(), MAX_STATUS_MESSAGE - 8);
    ASSERT_EQ(m.substr(m.size() - 3), "...");
    const std::string kept = m.substr(0, m.size() - 3);
    // For the two-byte unit an odd size would mean half a character at the end.
    EXPECT_EQ(kept.size() % unit.size(), 0u);
    EXPECT_EQ(text.compare(0, kept.size(), kept), 0);
  }
  // Exactly at the bound nothing is cut and no dots are added.
  const std::string fits(MAX_STATUS_MESSAGE, 'y');
  auto r = decode_reply(body(FXP_STATUS, 1, u32(FX_FAILURE) + str(fits) + str("")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().message, fits);
}

// Counts and lengths are the sender's claims, and each must be held against the bytes really there
// before it is used to read or to reserve memory.
TEST(SftpDecode, HostileRepliesAreRefused) {
  const std::string cases[] = {
      // a name count far beyond the bytes present
      body(FXP_NAME, 1, u32(0xFFFFFFFF) + str("a")),
      // a file name whose length runs past the packet
      body(FXP_NAME, 1, u32(1) + u32(1000) + "abc"),
      // a name entry cut off in its attributes
      body(FXP_NAME, 1, u32(1) + str("a") + str("") + u32(ATTR_SIZE) + u32(0)),
      // attributes announcing a huge number of extended pairs
      body(FXP_ATTRS, 1, u32(ATTR_EXTENDED) + u32(0x7FFFFFFF)),
      // data whose length runs past the packet
      body(FXP_DATA, 1, u32(0x10000000) + "xy"),
      // a handle longer than the protocol allows
      body(FXP_HANDLE, 1, str(std::string(300, 'h'))),
      // a status without its code, a packet without its id, an unknown type
      body(FXP_STATUS, 1, ""),
      std::string("\x65\x00\x00", 3),
      body(42, 1, ""),
      std::string(),
  };
  for (const auto& c : cases) {
    // PrintToString escapes the binary bytes, so a failure shows which packet got through.
    EXPECT_FALSE(decode_reply(c).ok()) << testing::PrintToString(c);
  }
  EXPECT_FALSE(decode_limits(u32(0) + u32(1)).ok());
  // figures cut off in the last field
  EXPECT_FALSE(decode_statvfs(std::string(10 * 8 + 4, '\0')).ok());
}

TEST(SftpFramer, CutsPacketsAcrossArbitraryPieces) {
  std::string stream;
  encode_path_request(stream, FXP_STAT, 1, "/one");
  encode_path_request(stream, FXP_STAT, 2, std::string(70000, 'x'));
  Framer f;
  std::vector<std::string> got;
  std::string b, err;
  // Three bytes at a time cut through length fields too. The first packet is 17 bytes long, so the
  // sixth piece ends it and brings one byte of the second. The stream's 70030 bytes leave a last
  // piece of one byte, hence the min.
  for (std::size_t i = 0; i < stream.size(); i += 3) {
    f.feed(stream.data() + i, std::min<std::size_t>(3, stream.size() - i));
    Framer::Status s;
    while ((s = f.next(b, err)) == Framer::Status::packet) got.push_back(b);
    // Draining ends with incomplete, which asks for more bytes; malformed here would mean that a
    // partial length was taken for a whole one.
    ASSERT_EQ(s, Framer::Status::incomplete);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string("\x11") + u32(1) + str("/one"));
  EXPECT_EQ(got[1].size(), 1u + 4 + 4 + 70000);
  // No byte may be left over, or the next packet would start in the wrong place.
  EXPECT_EQ(f.buffered(), 0u);
}

TEST(SftpFramer, OversizedOrEmptyLengthIsMalformed) {
  // Zero leaves no room even for the type, MAX_PACKET + 1 is the first length over the bound, and
  // the last is the largest the field can hold.
  for (std::uint32_t len : {0u, static_cast<std::uint32_t>(MAX_PACKET + 1), 0xFFFFFFFFu}) {
    Framer f;
    std::string p = u32(len);
    f.feed(p.data(), p.size());
    std::string b, err;
    // Only the four length bytes were fed, so the verdict has to come from them alone, without
    // waiting for a body or buffering one.
    EXPECT_EQ(f.next(b, err), Framer::Status::malformed) << len;
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
}  // namespace quillmere::ssh::sftp
