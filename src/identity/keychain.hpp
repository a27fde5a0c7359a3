#pragma once
// The web interface's generic secrets: read, store and delete an item of the
// application's keychain namespace ("com.tessivar.desktop" and the services
// below it). The device key and the device-local MCP launch records live in
// the same namespace but are not reachable through these commands.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "identity/secret_store.hpp"

namespace keychain {

inline constexpr std::string_view kBaseService = "com.tessivar.desktop";
// Services that only the desktop itself uses.
inline constexpr std::string_view kDeviceKeyService = "com.tessivar.desktop.execution-runtime";
inline constexpr std::string_view kLocalMcpService = "com.tessivar.desktop.local-mcp";

// Shared state: the accounts stored through keychain_store during this run
// and not deleted since (never persisted, never answered). It also carries
// the secret store the commands use: the process's default store unless one
// is given (tests).
class KeychainStore {
 public:
  KeychainStore() = default;
  explicit KeychainStore(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}
  KeychainStore(const KeychainStore&) = delete;
  KeychainStore& operator=(const KeychainStore&) = delete;

  void track_account(std::string_view account);
  void untrack_account(std::string_view account);
  // A copy of the list (empty when its lock is poisoned). For tests.
  std::vector<std::string> tracked_accounts();

  SecretStore& store() { return store_.get(); }

 private:
  core::Guarded<std::vector<std::string>> accounts_;
  StoreHandle store_;
};

// No service: the base service. Otherwise the base service itself or a
// longer service that begins with it and a dot, compared byte for byte.
Result<std::string> validated_service(const std::optional<std::string>& service);
// At most 256 bytes, not blank, no control character (C0, DEL, C1).
Result<std::string> validated_account(std::string_view account);
// True for services below the base service while
// NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN is "1" or "true".
bool service_bypassed(std::string_view service);

// IPC bodies. Arguments "account", "secret" and the optional "service".
Result<std::string> keychain_load(KeychainStore& state, std::string_view account,
                                  const std::optional<std::string>& service);
Status keychain_store(KeychainStore& state, std::string_view account, std::string_view secret,
                      const std::optional<std::string>& service);
Status keychain_delete(KeychainStore& state, std::string_view account, const std::optional<std::string>& service);

}  // namespace keychain
