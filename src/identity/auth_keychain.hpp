#pragma once
// The sign-in refresh token in the keychain, behind an in-memory cache: the
// keychain is read at most once per run and a token already stored is not
// written again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "identity/secret_store.hpp"

namespace auth_keychain {

inline constexpr std::string_view kRefreshAccount = "supabase_refresh_token";

struct RefreshTokenState {
  // What a load answers without touching the keychain: a token or an error
  // text. Empty until the first load, save or clear of the run.
  std::optional<Result<std::string>> cache;
  // One keychain operation of this state runs outside the lock.
  bool in_progress = false;
  // The token the keychain item is known to hold.
  std::optional<std::string> last_written;
  // Advanced by every save that changes the cache and by every clear.
  uint64_t generation = 0;
};

// Shared state. Uses the process's default secret store unless given one.
class AuthKeychainStore {
 public:
  AuthKeychainStore() = default;
  explicit AuthKeychainStore(std::shared_ptr<keychain::SecretStore> store) : store_(std::move(store)) {}
  AuthKeychainStore(const AuthKeychainStore&) = delete;
  AuthKeychainStore& operator=(const AuthKeychainStore&) = delete;

  core::Guarded<RefreshTokenState>& state() { return state_; }
  keychain::SecretStore& store() { return store_.get(); }

 private:
  core::Guarded<RefreshTokenState> state_;
  keychain::StoreHandle store_;
};

// IPC bodies. `identifier` is the application identifier of the running
// configuration (the keychain service of the item).
Result<std::string> credentials_load_supabase_refresh(AuthKeychainStore& store, std::string_view identifier);
Status credentials_save_supabase_refresh(AuthKeychainStore& store, std::string_view identifier,
                                         std::string_view refresh_token);
Status credentials_clear_supabase_refresh(AuthKeychainStore& store, std::string_view identifier);

}  // namespace auth_keychain
