// SFTP version 3 packet encoding and defensive decoding.

#include "internal/sftp_codec.hpp"

#include <cstring>

namespace quillmere::ssh::sftp {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

// Writes the most significant byte first, whatever the byte order of the host: 0x00000102 goes out
// as 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

// The size is narrowed to 32 bits for the prefix, so s has to be shorter than 4 GiB for prefix and
// content to agree.
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s.data(), s.size());
}

// Starts a packet: reserves the length prefix and writes type and id.
std::size_t begin(std::string& out, std::uint8_t type) {
  // The start is kept as an offset, not a pointer, because appending may move the string's
  // storage. Since out may already hold earlier packets, several can be built back to back in one
  // string. Only length and type are written here; the caller appends the id itself.
  std::size_t start = out.size();
  put_u32(out, 0);
  put_u8(out, type);
  return start;
}

// Overwrites the four zero bytes from begin() with the real length, which does not count the
// prefix itself. For encode_init 9 bytes were appended, so the length written is 9 - 4 = 5. Call
// it after the last field and before anything else is appended.
void finish(std::string& out, std::size_t start) {
  std::uint32_t len = static_cast<std::uint32_t>(out.size() - start - 4);
  out[start] = static_cast<char>(len >> 24);
  out[start + 1] = static_cast<char>(len >> 16);
  out[start + 2] = static_cast<char>(len >> 8);
  out[start + 3] = static_cast<char>(len);
}

// Reads fields from one packet body; every read checks the remaining length.
class Cursor {
 public:
  // Holds only a view, so the packet body must outlive the cursor.
  explicit Cursor(std::string_view data) : data_(data) {}
  bool u8(std::uint8_t& v) {
    if (data_.size() - pos_ < 1) return false;
    v = static_cast<std::uint8_t>(data_[pos_++]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (data_.size() - pos_ < 4) return false;
    v = read_u32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::uint32_t hi = 0, lo = 0;
    // Checking all eight bytes up front is what lets the two u32() results be ignored, and a field
    // that is too short consumes nothing.
    if (data_.size() - pos_ < 8) return false;
    u32(hi);
    u32(lo);
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  bool string(std::string& s) {
    std::uint32_t len = 0;
    if (!u32(len)) return false;
    // The length comes from the server, so it is compared with what remains before anything is
    // allocated or copied. On failure the four length bytes are already consumed; callers give up
    // on the whole packet at the first false.
    if (data_.size() - pos_ < len) return false;
    s.assign(data_.data() + pos_, len);
    pos_ += len;
    return true;
  }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  // Never exceeds data_.size(), so the subtractions in the checks above cannot wrap around.
  std::size_t pos_ = 0;
};

// The flags word decides which fields follow, and they must be read in exactly this order. Fields
// whose flag is missing keep whatever value a had before. After a false return a may be partly
// filled.
bool read_attrs(Cursor& c, Attributes& a) {
  std::uint32_t flags = 0;
  if (!c.u32(flags)) return false;
  if (flags & ATTR_SIZE) {
    if (!c.u64(a.size)) return false;
  }
  if (flags & ATTR_UIDGID) {
    if (!c.u32(a.uid) || !c.u32(a.gid)) return false;
  }
  if (flags & ATTR_PERMISSIONS) {
    if (!c.u32(a.mode)) return false;
  }
  if (flags & ATTR_ACMODTIME) {
    std::uint32_t atime = 0, mtime = 0;
    if (!c.u32(atime) || !c.u32(mtime)) return false;
    a.atime = atime;
    a.mtime = mtime;
  }
  if (flags & ATTR_EXTENDED) {
    std::uint32_t count = 0;
    if (!c.u32(count)) return false;
    // Each extended pair needs at least two length fields.
    if (count > c.remaining() / 8) return false;
    // The extended pairs are read only to move the cursor past them. In a NAME reply another entry
    // follows directly, and it would be read from the wrong place if they were skipped.
    std::string type, data;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!c.string(type) || !c.string(data)) return false;
    }
  }
  return true;
}

}  // namespace

// Shortens text to at most bound bytes including the mark: "abcdefgh" with bound 6 becomes
// "abc...". With a bound below 3 the whole mark is still returned, so the result is then longer
// than the bound.
std::string cut_text(std::string_view text, std::size_t bound) {
  if (text.size() <= bound) return std::string(text);
  constexpr std::string_view MARK = "...";
  // The loop below steps back while the first dropped byte is a UTF-8 continuation byte, so no
  // character is split. With bound 5 keep starts at 2; if the text begins 61 C3 A9, byte 2 is a
  // continuation, keep becomes 1 and the result is "a...".
  std::size_t keep = bound > MARK.size() ? bound - MARK.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + std::string(MARK);
}

bool Version::has_extension(std::string_view name) const {
  for (const auto& [n, v] : extensions) {
    if (n == name) return true;
  }
  return false;
}

void encode_init(std::string& out) {
  std::size_t s = begin(out, FXP_INIT);
  // INIT carries the protocol version in the place where the other requests have their id.
  put_u32(out, 3);
  finish(out, s);
}

// Serves every request type whose body is just an id and one path; the caller picks the type.
void encode_path_request(std::string& out, std::uint8_t type, std::uint32_t id,
                         std::string_view path) {
  std::size_t s = begin(out, type);
  put_u32(out, id);
  put_string(out, path);
  finish(out, s);
}

void encode_mkdir(std::string& out, std::uint32_t id, std::string_view path) {
  std::size_t s = begin(out, FXP_MKDIR);
  put_u32(out, id);
  put_string(out, path);
  put_u32(out, 0);  // no attributes
  finish(out, s);
}

void encode_open(std::string& out, std::uint32_t id, std::string_view path, std::uint32_t pflags,
                 std::optional<std::uint32_t> permissions) {
  std::size_t s = begin(out, FXP_OPEN);
  put_u32(out, id);
  put_string(out, path);
  put_u32(out, pflags);
  // The attributes block starts with its flags word even when it is empty, so one branch or the
  // other must write it.
  if (permissions) {
    put_u32(out, ATTR_PERMISSIONS);
    put_u32(out, *permissions);
  } else {
    put_u32(out, 0);  // no attributes
  }
  finish(out, s);
}

namespace {

// SETSTAT and FSETSTAT: a path or a handle, then the attributes.
void encode_set_attributes(std::string& out, std::uint8_t type, std::uint32_t id,
                           std::string_view target, std::uint32_t flags, const Attributes& attrs) {
  std::size_t s = begin(out, type);
  put_u32(out, id);
  put_string(out, target);
  // Only owner and mode can be written below. Any other bit left in the flags word would announce
  // fields that never follow, and the server would misread the packet.
  flags &= ATTR_UIDGID | ATTR_PERMISSIONS;
  put_u32(out, flags);
  if (flags & ATTR_UIDGID) {
    put_u32(out, attrs.uid);
    put_u32(out, attrs.gid);
  }
  if (flags & ATTR_PERMISSIONS) put_u32(out, attrs.mode);
  finish(out, s);
}

}  // namespace

void encode_setstat(std::string& out, std::uint32_t id, std::string_view path, std::uint32_t flags,
                    const Attributes& attrs) {
  encode_set_attributes(out, FXP_SETSTAT, id, path, flags, attrs);
}

void encode_fsetstat(std::string& out, std::uint32_t id, std::string_view handle,
                     std::uint32_t flags, const Attributes& attrs) {
  encode_set_attributes(out, FXP_FSETSTAT, id, handle, flags, attrs);
}

// Like encode_path_request, but the string is a handle received from the server, passed back byte
// for byte.
void encode_handle_request(std::string& out, std::uint8_t type, std::uint32_t id,
                           std::string_view handle) {
  std::size_t s = begin(out, type);
  put_u32(out, id);
  put_string(out, handle);
  finish(out, s);
}

void encode_read(std::string& out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                 std::uint32_t length) {
  std::size_t s = begin(out, FXP_READ);
  put_u32(out, id);
  put_string(out, handle);
  put_u64(out, offset);
  put_u32(out, length);
  finish(out, s);
}

void encode_write(std::string& out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                  std::string_view data) {
  // Adds up length, type, id, handle length, handle, offset, data length and data, so the payload
  // is appended without the string growing again.
  out.reserve(out.size() + 4 + 1 + 4 + 4 + handle.size() + 8 + 4 + data.size());
  std::size_t s = begin(out, FXP_WRITE);
  put_u32(out, id);
  put_string(out, handle);
  put_u64(out, offset);
  put_string(out, data);
  finish(out, s);
}

// Writes a WRITE packet up to but not including its data; the caller must send exactly length
// bytes right after it. finish() cannot be used because the data is not in out, so the packet
// length is computed: a 4-byte handle and 32768 data bytes give 1 + 4 + 4 + 4 + 8 + 4 + 32768 =
// 32793.
void encode_write_head(std::string& out, std::uint32_t id, std::string_view handle,
                       std::uint64_t offset, std::uint32_t length) {
  put_u32(out, static_cast<std::uint32_t>(1 + 4 + 4 + handle.size() + 8 + 4 + length));
  put_u8(out, FXP_WRITE);
  put_u32(out, id);
  put_string(out, handle);
  put_u64(out, offset);
  put_u32(out, length);
}

void encode_rename(std::string& out, std::uint32_t id, std::string_view from, std::string_view to) {
  std::size_t s = begin(out, FXP_RENAME);
  put_u32(out, id);
  put_string(out, from);
  put_string(out, to);
  finish(out, s);
}

// The three overloads differ only in how many strings follow the extension name: none, one or two.
// The name tells the server which layout to expect, so the overload has to match it.
void encode_extended(std::string& out, std::uint32_t id, std::string_view name) {
  std::size_t s = begin(out, FXP_EXTENDED);
  put_u32(out, id);
  put_string(out, name);
  finish(out, s);
}

void encode_extended(std::string& out, std::uint32_t id, std::string_view name,
                     std::string_view path) {
  std::size_t s = begin(out, FXP_EXTENDED);
  put_u32(out, id);
  put_string(out, name);
  put_string(out, path);
  finish(out, s);
}

void encode_extended(std::string& out, std::uint32_t id, std::string_view name,
                     std::string_view first, std::string_view second) {
  std::size_t s = begin(out, FXP_EXTENDED);
  put_u32(out, id);
  put_string(out, name);
  put_string(out, first);
  put_string(out, second);
  finish(out, s);
}

// Accepts pieces cut at any point, not just at packet borders. It may clear, shift or reallocate
// the buffer, so a view obtained from next() must not be used after this call.
void Framer::feed(const void* data, std::size_t length) {
  if (pending_clear_) {
    buffer_.clear();
    offset_ = 0;
    pending_clear_ = false;
  }
  // Drop consumed bytes before the buffer grows, so it stays about one
  // window's worth of data.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    // At least as many bytes have been consumed as are left to move, which keeps the copying in
    // proportion to the data handled. With 600 of 1000 bytes consumed the remaining 400 are moved;
    // with 400 consumed nothing is.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(static_cast<const char*>(data), length);
}

// Copies the packet out, so body stays valid across later calls. It is left untouched unless the
// status is packet.
Framer::Status Framer::next(std::string& body, std::string& error) {
  std::string_view view;
  Status s = next(view, error);
  if (s == Status::packet) body.assign(view);
  return s;
}

// Hands out one packet without its length prefix, as a view that lasts until the next call of
// next() or feed(). One feed may complete several packets, so call it until it stops returning
// packet. A malformed length is not consumed, so calling again reports the same error.
Framer::Status Framer::next(std::string_view& body, std::string& error) {
  if (pending_clear_) {
    // The previous view pointed at the whole buffer; it is released now.
    buffer_.clear();
    offset_ = 0;
    pending_clear_ = false;
  }
  std::size_t avail = buffer_.size() - offset_;
  if (avail < 4) return Status::incomplete;
  const std::uint32_t len = read_u32(buffer_.data() + offset_);
  if (len == 0) {
    error = "The file server sent an empty packet";
    return Status::malformed;
  }
  // Tested before waiting for the body; otherwise an absurd length would keep the buffer growing
  // while the packet stays incomplete.
  if (len > MAX_PACKET) {
    error = "The file server sent a packet of " + std::to_string(len) + " bytes, more than the " +
            std::to_string(MAX_PACKET) + " allowed";
    return Status::malformed;
  }
  if (avail - 4 < len) return Status::incomplete;
  body = std::string_view(buffer_.data() + offset_ + 4, len);
  offset_ += 4 + len;
  // The view just made points into the buffer, so clearing it has to wait for the next call.
  // Example: 9 buffered bytes with length 5 give a body at offset 4, and offset_ becomes 9, the
  // buffer's size.
  if (offset_ == buffer_.size()) pending_clear_ = true;
  return Status::packet;
}

namespace {

// A reply that breaks the protocol fails the session.
Error malformed(std::string text) { return Error{ErrorKind::ssh, std::move(text)}; }

}  // namespace

namespace {

// The length of the printable character at the start of `s` (ASCII from
// space to "~", or one well-formed UTF-8 sequence); 0 for anything else.
std::size_t printable_length(std::string_view s) {
  // Requires a non-empty s.
  const auto b = static_cast<unsigned char>(s[0]);
  if (b >= 0x20 && b < 0x7f) return 1;
  const std::size_t n = b >= 0xC2 && b <= 0xDF   ? 2
                        : b >= 0xE0 && b <= 0xEF ? 3
                        : b >= 0xF0 && b <= 0xF4 ? 4
                                                 : 0;
  // A sequence cut off by the end of the input also yields 0; check_stream_start tells that case
  // apart by the byte where it stopped.
  if (n == 0 || s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

// Tells a VERSION packet from text printed by a login shell. An empty result means no objection so
// far, which includes having fewer than four bytes. Text gives itself away through its length
// field: "Welc" read as a number is 0x57656C63, over a thousand million.
StreamStart check_stream_start(std::string_view bytes) {
  if (bytes.size() < 4) return {};
  const std::uint32_t len = read_u32(bytes.data());
  // Five bytes is the smallest VERSION: the type byte and the version number. The type can be
  // tested only once a fifth byte has arrived.
  if (len >= 5 && len <= MAX_VERSION_PACKET &&
      (bytes.size() < 5 || static_cast<std::uint8_t>(bytes[4]) == FXP_VERSION)) {
    return {};
  }
  std::size_t start = 0;
  // strchr also finds the terminating zero of the set, so a zero byte has to be excluded
  // separately.
  while (start < bytes.size() && std::strchr(" \t\r\n", bytes[start]) != nullptr &&
         bytes[start] != '\0') {
    ++start;
  }
  std::size_t end = start;
  // May run past MAX_QUOTED_OUTPUT by one character. That marks the line as too long to quote
  // whole, which ends the waiting below and makes cut_text shorten it.
  while (end < bytes.size() && end - start <= MAX_QUOTED_OUTPUT) {
    const std::size_t n = printable_length(bytes.substr(end));
    if (n == 0) break;
    end += n;
  }
  // A line that may go on in the next piece (a character split between
  // pieces included) waits for it, within what a VERSION could hold.
  if (bytes.size() <= MAX_VERSION_PACKET && end - start <= MAX_QUOTED_OUTPUT &&
      bytes.size() - end < 4 &&
      (end == bytes.size() || static_cast<unsigned char>(bytes[end]) >= 0x80)) {
    // "Hello" ends with the input and waits, while "Hello" followed by a newline stops at a byte
    // below 0x80 and is reported at once. Up to three trailing bytes may belong to an unfinished
    // character.
    return {StreamStart::Kind::undecided, {}};
  }
  std::string_view line = bytes.substr(start, end - start);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  constexpr const char* ADVICE =
      "remove output from your shell's start-up files for non-interactive logins.";
  // Happens when the first byte after the white space is not printable, for example an escape
  // character, so there is nothing to quote.
  if (line.empty()) {
    return {StreamStart::Kind::stray,
            std::string("The file server did not start with its version; the remote shell may "
                        "print something at login: ") +
                ADVICE};
  }
  return {StreamStart::Kind::stray, "The remote shell printed \"" +
                                        cut_text(line, MAX_QUOTED_OUTPUT) +
                                        "\" before the file service started; " + ADVICE};
}

// Expects a body as returned by Framer::next. The version number is passed on without being
// judged, and all bytes after it must form complete name and data pairs.
Result<Version> decode_version(std::string_view body) {
  Cursor c(body);
  std::uint8_t type = 0;
  Version v;
  if (!c.u8(type) || type != FXP_VERSION) {
    return malformed("The file server did not answer with its version");
  }
  if (!c.u32(v.version)) return malformed("The file server's version packet is truncated");
  while (c.remaining() > 0) {
    std::string name, data;
    if (!c.string(name) || !c.string(data)) {
      return malformed("The file server's version packet has a malformed extension");
    }
    v.extensions.emplace_back(std::move(name), std::move(data));
  }
  return v;
}

// Only a packet that breaks the format gives an error here. A STATUS reply that reports a failed
// request decodes successfully, and the caller has to look at r.status. Except for extended
// replies, bytes after the expected fields are ignored.
Result<Reply> decode_reply(std::string_view body) {
  Cursor c(body);
  Reply r;
  if (!c.u8(r.type) || !c.u32(r.id)) {
    return malformed("The file server sent a truncated packet");
  }
  auto bad = [&](const char* what) {
    return malformed(std::string("The file server sent a malformed ") + what + " reply");
  };
  switch (r.type) {
    case FXP_STATUS: {
      if (!c.u32(r.status)) return bad("status");
      // Servers before version 3 of the protocol send no message; accept that.
      if (c.remaining() > 0) {
        std::string lang;
        if (!c.string(r.message)) return bad("status");
        // The language tag may be missing; when present it is read only to check its form, then
        // dropped.
        if (c.remaining() > 0 && !c.string(lang)) return bad("status");
        if (r.message.size() > MAX_STATUS_MESSAGE) {
          r.message = cut_text(r.message, MAX_STATUS_MESSAGE);
        }
      }
      return r;
    }
    case FXP_HANDLE:
      if (!c.string(r.data)) return bad("handle");
      // The protocol limits handles to 256 bytes.
      if (r.data.size() > 256) return bad("handle");
      return r;
    case FXP_DATA:
      if (!c.string(r.data)) return bad("data");
      return r;
    case FXP_EXTENDED_REPLY:
      // Skips the type byte and the id, which the check at the top has shown to be there. The
      // layout of the rest depends on the request, so it is kept raw for decoders such as
      // decode_limits and decode_statvfs.
      r.data.assign(body.substr(5));
      return r;
    case FXP_ATTRS:
      if (!read_attrs(c, r.attrs)) return bad("attributes");
      return r;
    case FXP_NAME: {
      std::uint32_t count = 0;
      if (!c.u32(count)) return bad("name");
      // Each entry takes at least two empty strings and a flags word.
      if (count > c.remaining() / 12) return bad("name");
      // Reserving is bounded by the check above: with 120 bytes left, a count over 10 has already
      // been refused, whatever the server claimed.
      r.names.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        if (!c.string(e.filename) || !c.string(e.longname) || !read_attrs(c, e.attrs)) {
          return bad("name");
        }
        r.names.push_back(std::move(e));
      }
      return r;
    }
    default:
      return malformed("The file server sent a packet of unknown type " + std::to_string(r.type));
  }
}

// Picks owner and group out of a listing line in the style of "ls -l": "-rw-r--r-- 1 root wheel
// 120" gives root and wheel. The text has no guaranteed format, so a line that does not fit this
// shape yields empty names, not an error.
OwnerNames owner_names(std::string_view longname) {
  std::string_view fields[4];
  std::size_t i = 0;
  for (auto& field : fields) {
    while (i < longname.size() && longname[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < longname.size() && longname[i] != ' ') ++i;
    field = longname.substr(start, i - start);
    if (field.empty()) return {};
  }
  // The mode text, with an optional mark for extended attributes or ACLs.
  if (fields[0].size() < 10 || fields[0].size() > 11) return {};
  // The link count must be a number. This rejects listings without that column, where the owner
  // would stand here and the names would be taken from the wrong fields.
  if (fields[1].find_first_not_of("0123456789") != std::string_view::npos) return {};
  // A name that is too long gives no names at all, since a shortened one would be a different
  // name.
  if (fields[2].size() > MAX_OWNER_NAME || fields[3].size() > MAX_OWNER_NAME) return {};
  return {std::string(fields[2]), std::string(fields[3])};
}

// Expects the data of an extended reply, without type and id: four 64-bit numbers, 32 bytes.
// Anything after them is ignored.
Result<Limits> decode_limits(std::string_view data) {
  Cursor c(data);
  Limits l;
  if (!c.u64(l.max_packet) || !c.u64(l.max_read) || !c.u64(l.max_write) || !c.u64(l.max_handles)) {
    return malformed("The file server's limits reply is truncated");
  }
  return l;
}

Result<FsStats> decode_statvfs(std::string_view data) {
  Cursor c(data);
  FsStats f;
  // The list is in the order of the fields on the wire, eleven numbers in 88 bytes. Reordering it
  // would put values into the wrong fields without any error.
  for (std::uint64_t* field : {&f.bsize, &f.frsize, &f.blocks, &f.bfree, &f.bavail, &f.files,
                               &f.ffree, &f.favail, &f.fsid, &f.flag, &f.namemax}) {
    if (!c.u64(*field)) return malformed("The file server's file system figures are truncated");
  }
  return f;
}

}  // namespace quillmere::ssh::sftp
