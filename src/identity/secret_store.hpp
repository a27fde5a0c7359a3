#pragma once
// Keychain items on Linux: one store of secrets addressed by service and
// account. The Secret Service (over the session bus) holds them when the bus
// offers one; otherwise a private file (0600 in a 0700 folder of the
// application data folder) does. Tests use the in-memory store.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace keychain {

// The texts of keychain failures, passed on unchanged or behind a prefix.
inline constexpr const char* kNoEntryText = "No matching entry found in secure storage";
inline constexpr const char* kNotUtf8Text = "Data is not UTF-8 encoded";
inline constexpr const char* kUnreachablePrefix = "Couldn't access platform secure storage: ";
inline constexpr const char* kFailurePrefix = "Platform secure storage failure: ";

enum class SecretErrorKind { NoEntry, NotUtf8, Unreachable, Failure };

struct SecretError {
  SecretErrorKind kind;
  std::string text;  // the whole text, prefix included

  static SecretError no_entry() { return {SecretErrorKind::NoEntry, kNoEntryText}; }
  static SecretError not_utf8() { return {SecretErrorKind::NotUtf8, kNotUtf8Text}; }
  static SecretError unreachable(std::string_view detail) {
    return {SecretErrorKind::Unreachable, std::string(kUnreachablePrefix).append(detail)};
  }
  static SecretError failure(std::string_view detail) {
    return {SecretErrorKind::Failure, std::string(kFailurePrefix).append(detail)};
  }
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

// Generic-password items: read answers the secret as UTF-8 text, write
// creates the item or replaces its secret, remove deletes it. A missing item
// is SecretError::no_entry() for read and remove.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretResult<std::string> read(std::string_view service, std::string_view account) = 0;
  virtual SecretResult<void> write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  virtual SecretResult<void> remove(std::string_view service, std::string_view account) = 0;
};

// The process's store, chosen at its first use: the Secret Service when the
// session bus offers one, else the private file store (announced once on
// standard error). Never chosen before something needs a secret.
std::shared_ptr<SecretStore> default_store();
// Replaces the process's store (tests; nullptr chooses again at next use).
void set_default_store(std::shared_ptr<SecretStore> store);

// The store a state object uses: the one it was given, or the process's
// default store, looked up at the first use (never at start-up).
class StoreHandle {
 public:
  StoreHandle() = default;
  explicit StoreHandle(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}
  SecretStore& get() {
    std::lock_guard lock(mutex_);
    if (!store_) store_ = default_store();
    return *store_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<SecretStore> store_;
};

std::shared_ptr<SecretStore> make_memory_store();
// The private file store keeping its items in `file`; the folder is created
// 0700 and the file 0600.
std::shared_ptr<SecretStore> make_file_store(std::filesystem::path file);
// "secure-storage/secrets.json" in the application data folder.
Result<std::filesystem::path> default_secret_file();

// Whether the session bus that this process would use has an owner (or an
// activatable service) for the Secret Service name. Never starts a bus.
bool session_bus_offers_secret_service();
std::shared_ptr<SecretStore> make_secret_service_store();

// The environment switch that keeps generic secrets and the device key out of
// the keychain: "NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN" exactly "1" or "true",
// read at the moment of the call.
bool skip_keychain_env();

}  // namespace keychain
