/*
 * Loads, saves and clears one refresh token, with the cache in the store's shared state answering
 * ahead of the keychain. Each operation claims the in_progress flag under the lock, calls the
 * keychain with the lock released, then locks again to drop the flag and record the result. Saves
 * and clears change the cache before they reach the keychain, so a later load sees them at once.
 */
#include "identity/auth_keychain.hpp"

#include "identity/keychain.hpp"

namespace auth_keychain {

namespace {

constexpr const char* kUnavailable = "Supabase refresh Keychain cache is unavailable";
constexpr const char* kBusy = "Supabase refresh Keychain operation is already in progress";
constexpr const char* kNoEntry = "NoEntry";

// Accepts the base service itself or the base followed by a dot and more: base plus ".dev" passes,
// base plus "dev" does not. The size test keeps the index after it in range.
Status check_identifier(std::string_view identifier) {
  std::string_view base = keychain::kBaseService;
  if (identifier == base ||
      (identifier.size() > base.size() && identifier.starts_with(base) && identifier[base.size()] == '.'))
    return {};
  return fail("desktop identifier must use the com.tessivar.desktop namespace");
}

}  // namespace

Result<std::string> credentials_load_supabase_refresh(AuthKeychainStore& store, std::string_view identifier) {
  TRY_STATUS(check_identifier(identifier));
  uint64_t noted;
  {
    auto st = store.state().lock();
    if (!st) return fail(kUnavailable);
    // A cached error is returned as readily as a token, so a failed read is not repeated until a
    // save or clear replaces it.
    if ((*st)->cache) return *(*st)->cache;
    if ((*st)->in_progress) return fail(kBusy);
    (*st)->in_progress = true;
    noted = (*st)->generation;
  }
  auto read = store.store().read(identifier, kRefreshAccount);
  Result<std::string> outcome = read ? Result<std::string>(std::move(*read)) : fail(std::move(read.error().text));
  auto st = store.state().lock();
  if (!st) return fail(kUnavailable);
  (*st)->in_progress = false;
  if (outcome) (*st)->last_written = *outcome;
  // A save or clear that ran during the read has filled the cache, and its newer answer wins over
  // what was read.
  if ((*st)->cache) return *(*st)->cache;
  if ((*st)->generation == noted) (*st)->cache = outcome;
  return outcome;
}

Status credentials_save_supabase_refresh(AuthKeychainStore& store, std::string_view identifier,
                                         std::string_view refresh_token) {
  if (refresh_token.empty()) return fail("empty refresh token");
  TRY_STATUS(check_identifier(identifier));
  std::string token(refresh_token);
  {
    auto st = store.state().lock();
    if (!st) return fail(kUnavailable);
    auto& s = **st;
    if (!(s.cache && s.cache->has_value() && **s.cache == token)) {
      ++s.generation;
      s.cache = Result<std::string>(token);
    }
    // Compares with what the keychain holds, not with the cache: after a failed write the cache
    // already has the token, yet saving it again still reaches the write.
    if (s.last_written == token) return {};
    if (s.in_progress) return fail(kBusy);
    s.in_progress = true;
  }
  auto written = store.store().write(identifier, kRefreshAccount, token);
  auto st = store.state().lock();
  if (!st) return fail(kUnavailable);
  (*st)->in_progress = false;
  if (!written) return fail("keychain set supabase refresh: " + written.error().text);
  (*st)->last_written = std::move(token);
  return {};
}

Status credentials_clear_supabase_refresh(AuthKeychainStore& store, std::string_view identifier) {
  TRY_STATUS(check_identifier(identifier));
  {
    auto st = store.state().lock();
    if (!st) return fail(kUnavailable);
    auto& s = **st;
    ++s.generation;
    s.cache = Result<std::string>(fail(kNoEntry));
    // Forgotten so that saving the same token after a clear writes it again.
    s.last_written.reset();
    if (s.in_progress) return {};
    s.in_progress = true;
  }
  // A missing item, or any other failure, leaves nothing to report.
  (void)store.store().remove(identifier, kRefreshAccount);
  auto st = store.state().lock();
  if (!st) return fail(kUnavailable);
  (*st)->in_progress = false;
  return {};
}

}  // namespace auth_keychain
