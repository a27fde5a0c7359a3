// The Secret Service backend of the keychain stand-in (libsecret). Items are
// stored in the default collection with the attributes "service" and
// "account" under a schema of our own, so other programs' items are never
// matched.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "identity/secret_store.hpp"

namespace keychain {

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
// An unlock prompt waits for the user; nothing waits longer than this.
constexpr std::chrono::seconds kOperationLimit{60};
// Covers the whole probe: connecting and both bus queries share one Watchdog, although each query
// also has its own 3000 ms limit.
constexpr std::chrono::seconds kProbeLimit{5};

// Built once, on first use, and kept for the life of the process, so the pointer stays valid for
// each libsecret call. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.tessivar.desktop.Secret";
    // Without the flag that ignores the schema name, libsecret matches that name too, not only the
    // two attributes.
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Cancels a blocking call that has not finished within its limit.
class Watchdog {
 public:
  // The helper thread sleeps until the limit passes or the destructor sets done_. Only in the
  // first case does it cancel, which makes the blocking call using get() return with a cancelled
  // error.
  explicit Watchdog(std::chrono::seconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // Setting done_ under the mutex keeps the wake-up from being missed, and a quick call does not
  // wait out the limit. The join must come before the unref, because the thread may still be using
  // cancellable_.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Takes ownership of `err` and frees it, so callers must not touch it afterwards. `limit` only
// appears in the message and should be the one the call's Watchdog was given.
SecretError map_error(GError* err, std::chrono::seconds limit) {
  std::string message = err->message ? err->message : "unknown error";
  SecretError out = SecretError::failure(message);
  // Must be tested before the general G_IO_ERROR case, which would otherwise report the plain
  // cancel message instead of the time limit.
  if (err->domain == G_IO_ERROR && err->code == G_IO_ERROR_CANCELLED)
    out = SecretError::unreachable("the Secret Service did not answer within " + std::to_string(limit.count()) + " s");
  else if (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR ||
           (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED))
    out = SecretError::unreachable(message);
  g_error_free(err);
  return out;
}

// Display text only; lookups go by the attributes. "com.tessivar.desktop" and "main" give
// "com.tessivar.desktop (main)".
std::string label_for(std::string_view service, std::string_view account) {
  return std::string(service) + " (" + std::string(account) + ")";
}

// Attributes travel as C strings: a NUL inside would address another item.
std::optional<SecretError> refuse_nul(std::string_view service, std::string_view account) {
  // An account of the bytes "a", NUL, "b" would be read through c_str() as just "a".
  if (service.find('\0') == std::string_view::npos && account.find('\0') == std::string_view::npos)
    return std::nullopt;
  return SecretError::failure("the item's service or account holds a NUL byte");
}

// Holds no state of its own: each operation refuses NUL bytes, makes its own Watchdog and passes
// the attributes as name and value pairs closed by a null pointer. The string_views are copied
// first because libsecret needs terminated strings.
class SecretServiceStore final : public SecretStore {
 public:
  SecretResult<std::string> read(std::string_view service, std::string_view account) override {
    if (auto refused = refuse_nul(service, account)) return std::unexpected(*refused);
    std::string svc(service), acc(account);
    Watchdog dog(kOperationLimit);
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), dog.get(), &err, "service", svc.c_str(),
                                                            "account", acc.c_str(), nullptr);
    if (err) {
      if (value) secret_value_unref(value);
      return std::unexpected(map_error(err, kOperationLimit));
    }
    // The error was handled above, so a null value here means that no item matched.
    if (!value) return std::unexpected(SecretError::no_entry());
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Copied by length, so a NUL inside the secret survives. `data` points into `value`, which is
    // why the unref has to follow the copy.
    std::string out(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    if (!text::is_valid_utf8(out)) {
      // The rejected copy still holds the secret's bytes, so it is wiped before its memory is
      // released.
      crypto::secure_zero(out);
      return std::unexpected(SecretError::not_utf8());
    }
    return out;
  }

  SecretResult<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
    if (auto refused = refuse_nul(service, account)) return std::unexpected(*refused);
    std::string svc(service), acc(account), label = label_for(service, account);
    Watchdog dog(kOperationLimit);
    // An empty view may have a null data pointer, hence the literal. The length is passed
    // explicitly, since the view need not be terminated. The SecretValue holds its own copy and is
    // released right after the store call.
    SecretValue* value =
        secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* err = nullptr;
    // Storing under attributes that already exist in the collection updates that item instead of
    // adding a second one.
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    dog.get(), &err, "service", svc.c_str(), "account",
                                                    acc.c_str(), nullptr);
    secret_value_unref(value);
    if (err) return std::unexpected(map_error(err, kOperationLimit));
    if (!ok) return std::unexpected(SecretError::failure("the item could not be stored"));
    return {};
  }

  SecretResult<void> remove(std::string_view service, std::string_view account) override {
    if (auto refused = refuse_nul(service, account)) return std::unexpected(*refused);
    std::string svc(service), acc(account);
    Watchdog dog(kOperationLimit);
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), dog.get(), &err, "service", svc.c_str(), "account",
                                                  acc.c_str(), nullptr);
    if (err) return std::unexpected(map_error(err, kOperationLimit));
    // False without an error means nothing matched, so deleting an absent item is reported as
    // no_entry and not as success.
    if (!removed) return std::unexpected(SecretError::no_entry());
    return {};
  }
};

// The address of the session bus, without ever launching one.
std::string session_bus_address() {
  // A variable that is set but empty counts as unset. The fallback needs an absolute directory and
  // an existing socket: "/run/user/1000" gives "unix:path=/run/user/1000/bus". An empty result
  // means no bus was found.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    std::string path = std::string(rt) + "/bus";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return {};
}

// Asks the bus a yes or no question about kSecretsName. A failed call, a timeout or a reply of
// another type gives false. The expected reply type is checked by GIO, so g_variant_get can rely
// on it.
bool call_bool(GDBusConnection* c, const char* method, GCancellable* cancel) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            method, g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 3000, cancel, &err);
  if (!r) {
    g_error_free(err);
    return false;
  }
  gboolean b = FALSE;
  g_variant_get(r, "(b)", &b);
  g_variant_unref(r);
  return b;
}

// Tells whether the bus could start the service on demand, which counts even while it is not
// running.
bool activatable(GDBusConnection* c, GCancellable* cancel) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                                            G_DBUS_CALL_FLAGS_NONE, 3000, cancel, &err);
  if (!r) {
    g_error_free(err);
    return false;
  }
  bool found = false;
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  g_variant_get(r, "(as)", &it);
  // "&s" borrows the names from the reply, so `r` must stay alive until the loop is done.
  while (g_variant_iter_loop(it, "&s", &name))
    if (std::string_view(name) == kSecretsName) found = true;
  g_variant_iter_free(it);
  g_variant_unref(r);
  return found;
}

}  // namespace

bool session_bus_offers_secret_service() {
  std::string address = session_bus_address();
  if (address.empty()) return false;
  Watchdog dog(kProbeLimit);
  GError* err = nullptr;
  // A private connection instead of GIO's shared one, so closing it below affects no other user of
  // the session bus.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, dog.get(), &err);
  if (!c) {
    if (err) g_error_free(err);
    return false;
  }
  // The list of activatable names is fetched only if the name has no owner now. Neither query
  // starts the service.
  bool offered = call_bool(c, "NameHasOwner", dog.get()) || activatable(c, dog.get());
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return offered;
}

// Makes no contact with the bus; a missing service shows only when an item is read, written or
// removed.
std::shared_ptr<SecretStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace keychain
