// The bounded whole-file read: open non-blocking, check what was opened,
// then read at most one byte past the bound.

#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.hpp"
#include "base/unique_fd.hpp"

namespace quillmere::base {
namespace {

// Reads a file through one descriptor, so the type check and the reads concern the same open file
// even if the path is replaced meanwhile. Absence comes back as an empty optional, other failures
// as an Error from cannot_read.
Error cannot_read(const std::filesystem::path& path, const std::string& reason,
                  ErrorKind kind = ErrorKind::os) {
  return Error{kind, "Cannot read " + path.string() + ": " + reason};
}

}  // namespace

Result<std::optional<std::string>> read_file_bounded(const std::filesystem::path& path,
                                                     std::size_t limit) {
  // O_NONBLOCK: opening a FIFO without a writer (or a device) would wait.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return cannot_read(path, errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot_read(path, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return cannot_read(path, "not a regular file");

  std::string bytes;
  const std::size_t read_limit = limit + 1;
  // The reported size is only a first guess, since the file may grow. With limit 10, a 4-byte file
  // gets 5 bytes: the spare one lets the next read report the end without growing the buffer.
  bytes.resize(std::min(read_limit, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // Full at limit + 1 bytes already proves the file too large.
      if (bytes.size() == read_limit) break;
      bytes.resize(std::min(read_limit, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_read(path, errno_text(errno));
    }
    // The buffer has room here, so zero means end of file.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    return cannot_read(path, "it holds more than " + std::to_string(limit) + " bytes",
                       ErrorKind::too_large);
  }
  // Cuts off the unfilled tail.
  bytes.resize(got);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace quillmere::base
