// The profile store: reads and writes the profile file and keeps each
// profile's password in the CredentialStore. Every write goes to a fresh
// file beside the profile file, is flushed to disk and renamed over it, so
// the profile file is always either the old or the new set, never a part.

#include "explorer/profile.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/unique_fd.hpp"
#include "internal/text.hpp"

namespace quillmere::explorer {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::ordered_json;

base::Error os_failure(const std::string& what, const fs::path& path, int error) {
  return base::Error{base::ErrorKind::os,
                     what + " " + path.string() + ": " + base::errno_text(error)};
}

// Closes the descriptor; a failure to close is reported by the writer, which
// closes explicitly before it renames.
using FileDescriptor = base::UniqueFd;

// Removes the temporary file unless the rename has taken it over.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Where the bytes go: the file a chain of symbolic links ends at, so that a
// linked profile file stays linked.
fs::path write_target(const fs::path& file) {
  fs::path target = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) break;
    fs::path link = fs::read_symlink(target, ec);
    if (ec) break;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

base::Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("Cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `bytes` to a new file in the folder of `file`, flushes it and
// renames it over `file`. The old file keeps its bytes on every failure.
base::Result<void> replace_file(const fs::path& file, std::string_view bytes) {
  const fs::path target = write_target(file);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();

  // A fresh name of mkostemp's, created 0600: the owner's alone; a file
  // being replaced passes its own mode on below.
  std::string temp_name = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd.valid()) return os_failure("Cannot write", target, errno);
  TemporaryFile temp(temp_name);

  // The new file takes the place of the old one, so it takes its mode and,
  // where allowed, its owner.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    ::fchmod(fd.get(), old.st_mode & 07777);
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      // Only a privileged process may give a file away; keep our own owner.
    }
  }

  if (auto written = write_all(fd.get(), bytes, target); !written.ok()) return written;
  if (::fsync(fd.get()) != 0) return os_failure("Cannot write", target, errno);
  if (::close(fd.release()) != 0) return os_failure("Cannot write", target, errno);
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return os_failure("Cannot write", target, errno);
  temp.keep();

  // Make the rename itself durable. The new file is in place already, so a
  // failure here is not reported.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// $HOME, else the password database's home of the process's user.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

fs::path profiles_file_path() {
  const auto variable = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  fs::path root = variable("APPDATA");
  if (root.empty()) {
    root = variable("XDG_CONFIG_HOME");
    if (!root.is_absolute()) root = fs::path(home_folder()) / ".config";
  }
  return root / "quillmere" / "profiles.json";
}

std::string serialize_profiles(const json& profiles) {
  // Texts reach the set only through the JSON parser or save_profile, both of
  // which refuse broken UTF-8; replacing keeps this call from ever throwing.
  return profiles.dump(2, ' ', true, json::error_handler_t::replace);
}

ProfileStore::ProfileStore(fs::path file, CredentialStore& credentials)
    : file_(std::move(file)), credentials_(credentials) {}

namespace {

// The profile set of `file`.
base::Result<json> read_profiles(const fs::path& file) {
  auto text = base::read_file_bounded(file, PROFILES_FILE_MAX_BYTES);
  if (!text.ok()) return text.error();
  if (!text.value()) return json::object();
  json profiles;
  try {
    profiles = json::parse(*text.value());
  } catch (const json::exception& e) {
    return base::Error{base::ErrorKind::bad_input, e.what()};
  }
  if (!profiles.is_object()) {
    return base::Error{base::ErrorKind::bad_input, file.string() + " holds a JSON " +
                                                       profiles.type_name() +
                                                       " where a JSON object of profiles belongs"};
  }
  return profiles;
}

}  // namespace

base::Result<json> ProfileStore::read_set() { return read_profiles(file_); }

base::Result<void> ProfileStore::write_set(const json& profiles) {
  if (auto folder = ensure_profiles_dir(); !folder.ok()) return folder;
  return replace_file(file_, serialize_profiles(profiles));
}

base::Result<json> ProfileStore::load_profiles() {
  base::MutexLock lock(mutex_);
  return read_set();
}

base::Result<void> ProfileStore::save_profile(const std::string& name, const std::string& host,
                                              long long port, const std::string& username,
                                              const std::string& password) {
  return save_profile(name, host, port, username, password, false);
}

base::Result<void> ProfileStore::save_profile(const std::string& name, const std::string& host,
                                              long long port, const std::string& username,
                                              const std::string& password, bool use_keys) {
  base::MutexLock lock(mutex_);
  auto profiles = read_set();
  if (!profiles.ok()) return profiles.error();
  const std::pair<const char*, const std::string*> fields[] = {
      {"The profile name", &name}, {"The host", &host}, {"The username", &username}};
  for (const auto& [field, text] : fields) {
    if (!is_valid_utf8(*text)) {  // as a JSON text must be
      return base::Error{base::ErrorKind::bad_input, std::string(field) + " must be UTF-8 text."};
    }
  }
  if (!use_keys || !password.empty()) {
    if (auto stored = credentials_.put(name, password); !stored.ok()) return stored;
  } else if (auto erased = credentials_.erase(name); !erased.ok()) {
    return erased;
  }

  json entry = json::object();
  entry["host"] = host;
  entry["port"] = port;
  entry["username"] = username;
  if (use_keys) entry["use_keys"] = true;
  // A new name is appended; an existing one keeps its place.
  profiles.value()[name] = std::move(entry);
  return write_set(profiles.value());
}

base::Result<void> ProfileStore::remove_profile(const std::string& name) {
  base::MutexLock lock(mutex_);
  auto profiles = read_set();
  if (!profiles.ok()) return profiles.error();
  if (!profiles.value().contains(name)) return {};
  profiles.value().erase(name);
  if (auto written = write_set(profiles.value()); !written.ok()) return written;
  return credentials_.erase(name);
}

base::Result<std::optional<std::string>> ProfileStore::load_profile_password(
    const std::string& name, const json& entry) {
  auto stored = credentials_.get(name);
  if (!stored.ok() || stored.value()) return stored;
  if (entry.is_object()) {
    auto member = entry.find("password");
    if (member != entry.end() && member->is_string())
      return std::optional<std::string>(member->get<std::string>());
  }
  return std::optional<std::string>();
}

// Every folder it has to make, the profile folder and any missing parent,
// is the owner's alone (0700); folders already there keep their mode.
base::Result<void> ProfileStore::ensure_profiles_dir() {
  const fs::path folder = file_.parent_path();
  if (folder.empty()) return {};
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return os_failure("Cannot create the folder", folder, errno);
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return os_failure("Cannot create the folder", folder, ENOTDIR);
  }
  return {};
}

}  // namespace quillmere::explorer
