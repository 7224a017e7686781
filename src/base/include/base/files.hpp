#pragma once
// Reading a local file whole, within a bound the caller names: the profile
// file, the window's state. A plain function; any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quillmere::base {

// The bytes of the regular file at `path` (symbolic links followed), or
// nothing when no file is there (ENOENT, ENOTDIR). Never waits: the file is
// opened non-blocking and anything but a regular file (a FIFO, a device, a
// folder) is refused. Fails with `os` ("Cannot read PATH: reason") when it
// cannot be opened or read or is no regular file, and with `too_large`
// ("Cannot read PATH: it holds more than LIMIT bytes") when it has more than
// `limit` bytes, of which at most limit + 1 are read.
Result<std::optional<std::string>> read_file_bounded(const std::filesystem::path& path,
                                                     std::size_t limit);

}  // namespace quillmere::base
