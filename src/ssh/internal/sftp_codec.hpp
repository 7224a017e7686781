#pragma once
// SFTP version 3 wire format: encoders for the requests this client sends and
// a decoder for the server's packets, plus a framer that cuts a byte stream
// into packets. Pure code with no I/O and no libssh; values only, so any
// thread may use its own instances.
//
// A decoder never trusts a length or count from the wire: every field is
// checked against the bytes that are actually there, and a malformed packet
// yields an error text instead of a value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "ssh/connection.hpp"

namespace quillmere::ssh::sftp {

// The big-endian 32-bit number at p (four bytes must be there).
inline std::uint32_t read_u32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

// Packet types.
inline constexpr std::uint8_t FXP_INIT = 1;
inline constexpr std::uint8_t FXP_VERSION = 2;
inline constexpr std::uint8_t FXP_OPEN = 3;
inline constexpr std::uint8_t FXP_CLOSE = 4;
inline constexpr std::uint8_t FXP_READ = 5;
inline constexpr std::uint8_t FXP_WRITE = 6;
inline constexpr std::uint8_t FXP_LSTAT = 7;
inline constexpr std::uint8_t FXP_FSTAT = 8;
inline constexpr std::uint8_t FXP_SETSTAT = 9;
inline constexpr std::uint8_t FXP_FSETSTAT = 10;
inline constexpr std::uint8_t FXP_OPENDIR = 11;
inline constexpr std::uint8_t FXP_READDIR = 12;
inline constexpr std::uint8_t FXP_REMOVE = 13;
inline constexpr std::uint8_t FXP_MKDIR = 14;
inline constexpr std::uint8_t FXP_RMDIR = 15;
inline constexpr std::uint8_t FXP_REALPATH = 16;
inline constexpr std::uint8_t FXP_STAT = 17;
inline constexpr std::uint8_t FXP_RENAME = 18;
inline constexpr std::uint8_t FXP_STATUS = 101;
inline constexpr std::uint8_t FXP_HANDLE = 102;
inline constexpr std::uint8_t FXP_DATA = 103;
inline constexpr std::uint8_t FXP_NAME = 104;
inline constexpr std::uint8_t FXP_ATTRS = 105;
inline constexpr std::uint8_t FXP_EXTENDED = 200;
inline constexpr std::uint8_t FXP_EXTENDED_REPLY = 201;

// Status codes.
inline constexpr std::uint32_t FX_OK = 0;
inline constexpr std::uint32_t FX_EOF = 1;
inline constexpr std::uint32_t FX_NO_SUCH_FILE = 2;
inline constexpr std::uint32_t FX_PERMISSION_DENIED = 3;
inline constexpr std::uint32_t FX_FAILURE = 4;

// Open flags.
inline constexpr std::uint32_t FXF_READ = 0x01;
inline constexpr std::uint32_t FXF_WRITE = 0x02;
inline constexpr std::uint32_t FXF_CREAT = 0x08;
inline constexpr std::uint32_t FXF_TRUNC = 0x10;
inline constexpr std::uint32_t FXF_EXCL = 0x20;

// Attribute flags.
inline constexpr std::uint32_t ATTR_SIZE = 0x01;
inline constexpr std::uint32_t ATTR_UIDGID = 0x02;
inline constexpr std::uint32_t ATTR_PERMISSIONS = 0x04;
inline constexpr std::uint32_t ATTR_ACMODTIME = 0x08;
inline constexpr std::uint32_t ATTR_EXTENDED = 0x80000000u;

inline constexpr std::string_view LIMITS_EXTENSION = "limits@openssh.com";
// The file system's figures for a path (statvfs(3)).
inline constexpr std::string_view STATVFS_EXTENSION = "statvfs@openssh.com";
// A rename that replaces an existing target in one step (POSIX rename(2)).
inline constexpr std::string_view POSIX_RENAME_EXTENSION = "posix-rename@openssh.com";

// The largest packet body the framer accepts. Replies to our own requests are
// never larger than the biggest read we ask for plus a small header.
inline constexpr std::size_t MAX_PACKET = 1024 * 1024 + 1024;

// The longest STATUS message kept: past it the text is cut on a character
// boundary and ends with "...". Every failure text shown to the user that
// comes from the server goes through here or a bound of its own.
inline constexpr std::size_t MAX_STATUS_MESSAGE = 4096;

// `text` cut to at most `bound` bytes on a UTF-8 character boundary, "..."
// marking the cut.
std::string cut_text(std::string_view text, std::size_t bound);

struct NameEntry {
  std::string filename;
  std::string longname;
  Attributes attrs;
};

// One reply from the server. Which members are meaningful depends on type:
// STATUS: status, message (at most MAX_STATUS_MESSAGE bytes); HANDLE, DATA, EXTENDED_REPLY: data;
// NAME: names; ATTRS: attrs.
struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t status = 0;
  std::string message;
  std::string data;
  std::vector<NameEntry> names;
  Attributes attrs;
  // DATA only: bytes the dispatcher wrote straight into the request's sink
  // (data is then left empty).
  std::uint32_t delivered = 0;
};

struct Version {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
  bool has_extension(std::string_view name) const;
};

// The reply to limits@openssh.com; zero means "no limit given".
struct Limits {
  std::uint64_t max_packet = 0;
  std::uint64_t max_read = 0;
  std::uint64_t max_write = 0;
  std::uint64_t max_handles = 0;
};

// The reply to statvfs@openssh.com, the fields of statvfs(3) in its order.
struct FsStats {
  std::uint64_t bsize = 0;
  std::uint64_t frsize = 0;  // the unit of blocks, bfree and bavail
  std::uint64_t blocks = 0;
  std::uint64_t bfree = 0;
  std::uint64_t bavail = 0;  // free to an account other than root
  std::uint64_t files = 0;
  std::uint64_t ffree = 0;
  std::uint64_t favail = 0;
  std::uint64_t fsid = 0;
  std::uint64_t flag = 0;
  std::uint64_t namemax = 0;
};

// Encoders: each appends one complete packet (length prefix included) to out.
void encode_init(std::string& out);
// OPENDIR, REMOVE, RMDIR, REALPATH, STAT, LSTAT and other requests that
// carry one path.
void encode_path_request(std::string& out, std::uint8_t type, std::uint32_t id,
                         std::string_view path);
// MKDIR with no attributes, so the server's defaults apply.
void encode_mkdir(std::string& out, std::uint32_t id, std::string_view path);
// OPEN with no attributes, so the server's defaults apply; with
// `permissions`, a new file is created with those mode bits (less the
// server's umask).
void encode_open(std::string& out, std::uint32_t id, std::string_view path, std::uint32_t pflags,
                 std::optional<std::uint32_t> permissions = std::nullopt);
// SETSTAT of the fields that `flags` (ATTR_UIDGID, ATTR_PERMISSIONS) names.
void encode_setstat(std::string& out, std::uint32_t id, std::string_view path, std::uint32_t flags,
                    const Attributes& attrs);
// FSETSTAT: the same fields, of an open handle.
void encode_fsetstat(std::string& out, std::uint32_t id, std::string_view handle,
                     std::uint32_t flags, const Attributes& attrs);
// CLOSE, READDIR and other requests that carry one handle.
void encode_handle_request(std::string& out, std::uint8_t type, std::uint32_t id,
                           std::string_view handle);
void encode_read(std::string& out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                 std::uint32_t length);
void encode_write(std::string& out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                  std::string_view data);
// The head of a WRITE of `length` bytes: encode_write's bytes up to the
// data, which the caller sends right behind it, from wherever it is.
void encode_write_head(std::string& out, std::uint32_t id, std::string_view handle,
                       std::uint64_t offset, std::uint32_t length);
void encode_rename(std::string& out, std::uint32_t id, std::string_view from, std::string_view to);
// EXTENDED with the request name and no further fields.
void encode_extended(std::string& out, std::uint32_t id, std::string_view name);
// EXTENDED with the request name and one path (statvfs@openssh.com).
void encode_extended(std::string& out, std::uint32_t id, std::string_view name,
                     std::string_view path);
// EXTENDED with the request name and two paths (posix-rename@openssh.com).
void encode_extended(std::string& out, std::uint32_t id, std::string_view name,
                     std::string_view first, std::string_view second);

// Cuts a byte stream into packet bodies (type byte onward).
class Framer {
 public:
  enum class Status { incomplete, packet, malformed };
  void feed(const void* data, std::size_t length);
  // On packet, body holds the next packet; on malformed, error says why and
  // the stream is unusable from then on.
  Status next(std::string& body, std::string& error);
  // The same without a copy: body views the framer's buffer and stays valid
  // until the next feed() or next().
  Status next(std::string_view& body, std::string& error);
  std::size_t buffered() const { return pending_clear_ ? 0 : buffer_.size() - offset_; }
  // The bytes fed and not yet handed out as packets.
  std::string_view pending() const {
    return pending_clear_ ? std::string_view() : std::string_view(buffer_).substr(offset_);
  }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  bool pending_clear_ = false;  // everything was handed out; clear lazily
};

// The largest VERSION packet taken for one. OpenSSH's is a few hundred
// bytes; text that a login shell prints ahead of it reads as a length in
// the gigabytes.
inline constexpr std::size_t MAX_VERSION_PACKET = 64 * 1024;
// What a failure quotes of text printed ahead of the VERSION.
inline constexpr std::size_t MAX_QUOTED_OUTPUT = 200;

// What the first bytes of a stream that must open with VERSION are.
struct StreamStart {
  enum class Kind {
    version,    // they can begin a VERSION packet (or are too few to tell)
    undecided,  // not a VERSION: a line of text still arriving
    stray,      // not a VERSION: `text` says what came instead
  };
  Kind kind = Kind::version;
  std::string text;
};
// Looks at the stream's first bytes. Text printed ahead of the VERSION (a
// shell start-up file's greeting) is quoted up to its first control
// character, at most MAX_QUOTED_OUTPUT bytes of printable ASCII and whole
// UTF-8 characters.
StreamStart check_stream_start(std::string_view bytes);

base::Result<Version> decode_version(std::string_view body);
base::Result<Reply> decode_reply(std::string_view body);
base::Result<Limits> decode_limits(std::string_view data);
base::Result<FsStats> decode_statvfs(std::string_view data);

// The longest owner or group name taken from a long name.
inline constexpr std::size_t MAX_OWNER_NAME = 64;

struct OwnerNames {
  std::string owner;
  std::string group;
};

// The owner and group fields of a NAME entry's long name, which servers
// write as "ls -l" does ("-rw-r--r--  1 alice staff  12 Jan 1 00:00 a").
// Empty when the long name does not have that shape or a field is longer
// than MAX_OWNER_NAME.
OwnerNames owner_names(std::string_view longname);

}  // namespace quillmere::ssh::sftp
