#pragma once
// The profile store: saved connection profiles in PROFILES_FILE (JSON, in the
// exact layout below) and their passwords in a CredentialStore.
// ProfileStore is safe for concurrent use: one lock serialises load, save and
// remove, and is held only for the file and credential-store work. Every
// write replaces the file through a flushed temporary file beside it, so
// the file is never left half-written. Failures are the shared Error, of
// kinds bad_input, os, too_large and other.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "base/result.hpp"

namespace quillmere::explorer {

// The most bytes of PROFILES_FILE that are read; a larger file is refused
// (too_large), not read whole.
inline constexpr std::size_t PROFILES_FILE_MAX_BYTES = 1 << 20;

// put/get/erase a secret by account under the program's one service name.
// Implementations are safe for concurrent use.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual base::Result<void> put(const std::string& account, const std::string& secret) = 0;
  virtual base::Result<std::optional<std::string>> get(const std::string& account) = 0;
  // A missing entry is no failure.
  virtual base::Result<void> erase(const std::string& account) = 0;
};

// How long a call into the Secret Service may take, an unlock prompt of
// the keyring included, before it fails.
inline constexpr std::chrono::seconds SECRET_SERVICE_TIMEOUT{30};

// The desktop's Secret Service (libsecret), schema "org.quillmere.Profile",
// service "quillmere", account = profile name, in the default collection.
// Failures are kind `other` and carry libsecret's text after
// "Secret Service: "; so does a missing session bus or a call that took
// longer than `timeout`.
std::unique_ptr<CredentialStore> make_secret_service_store();
std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::seconds timeout);

// An in-memory store, for tests.
std::unique_ptr<CredentialStore> make_memory_store();

// "APPDATA" when set and not empty; else the user's configuration folder,
// "XDG_CONFIG_HOME" when it is an absolute path, else "$HOME/.config" (the
// password database's home when HOME is unset or empty); then "quillmere",
// then "profiles.json".
std::filesystem::path profiles_file_path();

// The file's bytes: two-space indent, members in order, ASCII only with
// lower-case \uXXXX escapes, "{}" for the empty set, no final line break.
std::string serialize_profiles(const nlohmann::ordered_json& profiles);

class ProfileStore {
 public:
  ProfileStore(std::filesystem::path file, CredentialStore& credentials);

  const std::filesystem::path& file() const { return file_; }

  // The profile set in file order (always a JSON object); empty when the
  // file does not exist. Fails with `os` when the file cannot be read and
  // with `bad_input` when it is not JSON (the parser's text) or its top
  // level is not an object. Entries are not checked.
  base::Result<nlohmann::ordered_json> load_profiles() EXCLUDES(mutex_);
  // Puts the password into the credential store, then writes the set with
  // the name's entry {"host", "port", "username"}: a new name at the end, an
  // existing one in its place, replaced whole. Fails before touching
  // anything when the file cannot be loaded, or with `bad_input` when the
  // name, host or username is not UTF-8; a failed write (`os`) leaves the
  // old file and the stored password.
  base::Result<void> save_profile(const std::string& name, const std::string& host, long long port,
                                  const std::string& username, const std::string& password)
      EXCLUDES(mutex_);
  // The same for a login with the user's SSH keys: the entry gets
  // "use_keys": true after "username", and the password goes into the
  // credential store only when one is given (an empty one erases the name's
  // stored password, so that none saved earlier comes back).
  base::Result<void> save_profile(const std::string& name, const std::string& host, long long port,
                                  const std::string& username, const std::string& password,
                                  bool use_keys) EXCLUDES(mutex_);
  // Writes the set without the name, then erases its password. A name the
  // set does not hold (compared exactly) changes nothing at all.
  base::Result<void> remove_profile(const std::string& name) EXCLUDES(mutex_);
  // The credential store's secret, else the entry's "password" member when
  // it is a string, else nothing. Does not take the store lock.
  base::Result<std::optional<std::string>> load_profile_password(
      const std::string& name, const nlohmann::ordered_json& entry);
  // Creates the folder of the file and any missing folders above it.
  base::Result<void> ensure_profiles_dir();

 private:
  // The file's profile set, and the write that replaces it; the store lock
  // keeps one load, save or remove at a time on the file.
  base::Result<nlohmann::ordered_json> read_set() REQUIRES(mutex_);
  base::Result<void> write_set(const nlohmann::ordered_json& profiles) REQUIRES(mutex_);

  // Fixed after construction
  const std::filesystem::path file_;
  CredentialStore& credentials_;
  base::Mutex mutex_;  // the store lock
};

}  // namespace quillmere::explorer
