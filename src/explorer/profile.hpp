#pragma once
// The profile store: saved connection profiles in PROFILES_FILE (JSON, in the
// exact layout below) and their passwords in a CredentialStore.
// ProfileStore is safe for concurrent use: one lock serialises load, save and
// remove, and is held only for the file and credential-store work.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ssh/error.hpp"

namespace quillmere::explorer {

enum class ProfileErrorKind { bad_input, os, other };

struct ProfileError {
  ProfileErrorKind kind = ProfileErrorKind::other;
  std::string text;
};

template <class T>
using ProfileResult = ssh::Result<T, ProfileError>;

// put/get/erase a secret by account under the program's one service name.
// Implementations are safe for concurrent use.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual ProfileResult<void> put(const std::string& account,
                                  const std::string& secret) = 0;
  virtual ProfileResult<std::optional<std::string>> get(
      const std::string& account) = 0;
  // A missing entry is no failure.
  virtual ProfileResult<void> erase(const std::string& account) = 0;
};

// The desktop's Secret Service (libsecret). Failures are kind `other` and
// carry libsecret's text.
std::unique_ptr<CredentialStore> make_secret_service_store();

// An in-memory store, for tests.
std::unique_ptr<CredentialStore> make_memory_store();

// "APPDATA" when set and not empty, else `base_dir`; then "quillmere",
// then "profiles.json".
std::filesystem::path profiles_file_path(const std::filesystem::path& base_dir);

// The file's bytes: two-space indent, members in order, ASCII only with
// lower-case \uXXXX escapes, "{}" for the empty set, no final line break.
std::string serialize_profiles(const nlohmann::ordered_json& profiles);

class ProfileStore {
 public:
  ProfileStore(std::filesystem::path file, CredentialStore& credentials);

  const std::filesystem::path& file() const { return file_; }

  // The profile set in file order; empty when the file does not exist.
  ProfileResult<nlohmann::ordered_json> load_profiles();
  ProfileResult<void> save_profile(const std::string& name,
                                   const std::string& host, long long port,
                                   const std::string& username,
                                   const std::string& password);
  ProfileResult<void> remove_profile(const std::string& name);
  // The credential store's secret, else the entry's "password" member.
  ProfileResult<std::optional<std::string>> load_profile_password(
      const std::string& name, const nlohmann::ordered_json& entry);
  ProfileResult<void> ensure_profiles_dir();

 private:
  // Fixed after construction
  const std::filesystem::path file_;
  CredentialStore& credentials_;
  std::mutex mutex_;  // the store lock
};

}  // namespace quillmere::explorer
