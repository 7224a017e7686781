// The CredentialStore of the desktop: the Secret Service over D-Bus, through
// libsecret. Every entry uses one schema, "org.quillmere.Profile", with the
// attributes "service" (always "quillmere") and "account" (the profile name),
// and lives in the default collection. Safe for concurrent use: calls are
// serialised by one mutex, and each is bounded by a deadline so that a
// Secret Service that never answers (or an unlock prompt nobody answers)
// cannot hold a request forever.

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "explorer/profile.hpp"

namespace quillmere::explorer {
namespace {

constexpr const char* SERVICE_NAME = "quillmere";
constexpr const char* SCHEMA_NAME = "org.quillmere.Profile";
// Long enough for a person to answer an unlock prompt of the keyring.
constexpr std::chrono::seconds SECRET_SERVICE_TIMEOUT{30};

const SecretSchema* profile_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = SCHEMA_NAME;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Cancels its GCancellable when `limit` passes before the object is
// destroyed. The watcher thread ends with the object.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit)
      : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      {
        std::unique_lock lock(mutex_);
        if (finished_cv_.wait_for(lock, limit, [this] { return finished_; }))
          return;
        expired_ = true;
      }
      g_cancellable_cancel(cancellable_.get());
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_cv_.notify_all();
    watcher_.join();
  }

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  // Fixed after construction
  const CancellablePtr cancellable_;
  std::thread watcher_;
  // Guarded by mutex_
  bool finished_ = false;
  bool expired_ = false;
  std::mutex mutex_;
  std::condition_variable finished_cv_;
};

ProfileError failure(std::string text) {
  return ProfileError{ProfileErrorKind::other, "Secret Service: " + std::move(text)};
}

ProfileError failure(const GErrorPtr& error, Deadline& deadline) {
  std::string text = error ? error->message : "the call failed without a reason";
  if (deadline.expired()) {
    text = "no answer within " + std::to_string(SECRET_SERVICE_TIMEOUT.count()) +
           " seconds (" + text + ")";
  }
  return failure(std::move(text));
}

// GLib would otherwise fall back to D-Bus autolaunch, which can start a
// session bus of its own that outlives the program.
std::optional<ProfileError> missing_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return std::nullopt;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    struct stat st {};
    const std::string bus = std::string(runtime) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
  }
  return failure("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

std::optional<ProfileError> unusable_account(const std::string& account) {
  if (g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr))
    return std::nullopt;
  return failure("the profile name is not valid UTF-8 text");
}

class SecretServiceStore final : public CredentialStore {
 public:
  ProfileResult<void> put(const std::string& account,
                          const std::string& secret) override {
    if (auto e = unusable_account(account)) return *e;
    std::lock_guard lock(mutex_);
    if (auto e = missing_session_bus()) return *e;
    const std::string label = "Quillmere profile " + account;
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain"));
    Deadline deadline(SECRET_SERVICE_TIMEOUT);
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        profile_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
        deadline.cancellable(), &raw, "service", SERVICE_NAME, "account",
        account.c_str(), nullptr);
    GErrorPtr error(raw);
    if (!stored || error) return failure(error, deadline);
    return {};
  }

  ProfileResult<std::optional<std::string>> get(
      const std::string& account) override {
    if (auto e = unusable_account(account)) return *e;
    std::lock_guard lock(mutex_);
    if (auto e = missing_session_bus()) return *e;
    Deadline deadline(SECRET_SERVICE_TIMEOUT);
    GError* raw = nullptr;
    SecretValuePtr value(secret_password_lookup_binary_sync(
        profile_schema(), deadline.cancellable(), &raw, "service", SERVICE_NAME,
        "account", account.c_str(), nullptr));
    GErrorPtr error(raw);
    if (error) return failure(error, deadline);
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  ProfileResult<void> erase(const std::string& account) override {
    if (auto e = unusable_account(account)) return *e;
    std::lock_guard lock(mutex_);
    if (auto e = missing_session_bus()) return *e;
    Deadline deadline(SECRET_SERVICE_TIMEOUT);
    GError* raw = nullptr;
    // FALSE without an error means there was nothing to erase.
    secret_password_clear_sync(profile_schema(), deadline.cancellable(), &raw,
                               "service", SERVICE_NAME, "account",
                               account.c_str(), nullptr);
    GErrorPtr error(raw);
    if (error) return failure(error, deadline);
    return {};
  }

 private:
  std::mutex mutex_;  // serialises the calls into libsecret
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace quillmere::explorer
