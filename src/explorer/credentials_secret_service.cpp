// The CredentialStore of the desktop: the Secret Service over D-Bus, through
// libsecret. Every entry uses one schema, "org.quillmere.Profile", with the
// attributes "service" (always "quillmere") and "account" (the profile name),
// and lives in the default collection.
// Safe for concurrent use: calls are serialised by one mutex. Each call runs
// on a worker thread and the caller waits at most the store's time-out, so a
// bus or keyring that never answers (or an unlock prompt nobody answers)
// cannot hold a request forever.

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "base/glib_handles.hpp"
#include "base/mutex.hpp"
#include "explorer/profile.hpp"

namespace quillmere::explorer {
namespace {

constexpr const char* SERVICE_NAME = "quillmere";
constexpr const char* SCHEMA_NAME = "org.quillmere.Profile";
// After the time-out the call is cancelled; this long more is granted for
// it to wind down before the caller gives up on it.
constexpr std::chrono::seconds CANCEL_GRACE{2};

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

using base::GErrorPtr;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using CancellablePtr = base::GObjectRef<GCancellable>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

using Outcome = base::Result<std::optional<std::string>>;

base::Error failure(std::string text) {
  return base::Error{base::ErrorKind::other, "Secret Service: " + std::move(text)};
}

base::Error failure(const GErrorPtr& error) {
  return failure(error ? error->message : "the call failed without a reason");
}

// GLib would otherwise fall back to D-Bus autolaunch, which can start a
// session bus of its own that outlives the program.
std::optional<base::Error> missing_session_bus() {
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

// Attribute values travel as D-Bus strings, which must be UTF-8 without NUL.
std::optional<base::Error> unusable_account(const std::string& account) {
  if (g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr))
    return std::nullopt;
  return failure("the profile name is not valid UTF-8 text");
}

Outcome store_secret(const std::string& account, const std::string& secret,
                     GCancellable* cancellable) {
  const std::string label = "Quillmere profile " + account;
  SecretValuePtr value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      profile_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), cancellable, &raw,
      "service", SERVICE_NAME, "account", account.c_str(), nullptr);
  GErrorPtr error(raw);
  if (!stored || error) return failure(error);
  return std::optional<std::string>();
}

Outcome lookup_secret(const std::string& account, GCancellable* cancellable) {
  GError* raw = nullptr;
  SecretValuePtr value(secret_password_lookup_binary_sync(profile_schema(), cancellable, &raw,
                                                          "service", SERVICE_NAME, "account",
                                                          account.c_str(), nullptr));
  GErrorPtr error(raw);
  if (error) return failure(error);
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes, length));
}

Outcome clear_secret(const std::string& account, GCancellable* cancellable) {
  GError* raw = nullptr;
  // FALSE without an error means there was nothing to erase.
  secret_password_clear_sync(profile_schema(), cancellable, &raw, "service", SERVICE_NAME,
                             "account", account.c_str(), nullptr);
  GErrorPtr error(raw);
  if (error) return failure(error);
  return std::optional<std::string>();
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::seconds timeout) : timeout_(timeout) {}

  base::Result<void> put(const std::string& account, const std::string& secret) override {
    if (auto e = unusable_account(account)) return *e;
    auto outcome =
        run([account, secret](GCancellable* c) { return store_secret(account, secret, c); });
    if (!outcome.ok()) return outcome.error();
    return {};
  }

  Outcome get(const std::string& account) override {
    if (auto e = unusable_account(account)) return *e;
    return run([account](GCancellable* c) { return lookup_secret(account, c); });
  }

  base::Result<void> erase(const std::string& account) override {
    if (auto e = unusable_account(account)) return *e;
    auto outcome = run([account](GCancellable* c) { return clear_secret(account, c); });
    if (!outcome.ok()) return outcome.error();
    return {};
  }

 private:
  // Makes the call on a worker thread and waits for it, at most timeout_
  // and then the grace after cancelling. A call that outlasts both is left
  // to finish on its own; until it does, further calls fail at once rather
  // than pile up behind a Secret Service that does not answer.
  Outcome run(std::function<Outcome(GCancellable*)> operation) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    if (auto e = missing_session_bus()) return *e;
    if (pending_.valid() && pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      return failure("an earlier request has had no answer yet");
    pending_ = {};

    // The worker holds its own reference to the cancellable, which may
    // outlive this call.
    auto cancellable = std::make_shared<CancellablePtr>(g_cancellable_new());
    std::packaged_task<Outcome()> call([cancellable, operation = std::move(operation)] {
      try {
        return operation(cancellable->get());
      } catch (const std::exception& e) {
        return Outcome(failure(e.what()));
      } catch (...) {
        return Outcome(failure("the call failed"));
      }
    });
    std::future<Outcome> outcome = call.get_future();
    try {
      std::thread(std::move(call)).detach();
    } catch (const std::system_error& e) {
      return failure(std::string("cannot start the call: ") + e.what());
    }

    if (outcome.wait_for(timeout_) == std::future_status::ready) return outcome.get();
    g_cancellable_cancel(cancellable->get());
    if (outcome.wait_for(CANCEL_GRACE) != std::future_status::ready) {
      pending_ = std::move(outcome);
      return failure("no answer within " + std::to_string(timeout_.count()) + " seconds");
    }
    Outcome wound_down = outcome.get();
    if (wound_down.ok()) return wound_down;
    std::string cause = wound_down.error().text;
    const std::string prefix = failure("").text;
    if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
    return failure("no answer within " + std::to_string(timeout_.count()) + " seconds (" + cause +
                   ")");
  }

  // Fixed after construction
  const std::chrono::seconds timeout_;
  base::Mutex mutex_;
  // Guarded by mutex_
  std::future<Outcome> pending_ GUARDED_BY(mutex_);  // a call that outlasted its wait
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::seconds timeout) {
  return std::make_unique<SecretServiceStore>(timeout);
}

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return make_secret_service_store(SECRET_SERVICE_TIMEOUT);
}

}  // namespace quillmere::explorer
