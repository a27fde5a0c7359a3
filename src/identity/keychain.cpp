#include "identity/keychain.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "identity/secret_store.hpp"

namespace keychain {

namespace {

constexpr const char* kServiceRefused = "keychain service must use the com.tessivar.desktop namespace";
constexpr const char* kAccountRefused = "keychain account must be a non-empty, single-line value";
constexpr const char* kReservedRefused =
    "keychain service is reserved for the desktop itself and cannot be used by this command";

// Decodes one code point of valid UTF-8 (the caller checked validity).
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 0; k < extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + 1 + k]) & 0x3F);
  i += 1 + extra;
  return cp;
}

bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_code_point(s, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

// The device signing key and the device-local MCP launch records hold what
// only this device may use; the web interface has no business reading,
// replacing or deleting them.
Status refuse_reserved(std::string_view service) {
  if (service == kDeviceKeyService || service == kLocalMcpService) return fail(kReservedRefused);
  return {};
}

Result<std::string> validated_item(const std::optional<std::string>& service, std::string_view account) {
  auto svc = validated_service(service);
  if (!svc) return svc;
  TRY_STATUS(validated_account(account));
  TRY_STATUS(refuse_reserved(*svc));
  return svc;
}

}  // namespace

void KeychainStore::track_account(std::string_view account) {
  auto list = accounts_.lock();
  if (!list) return;
  if (std::find((*list)->begin(), (*list)->end(), account) == (*list)->end()) (*list)->emplace_back(account);
}

void KeychainStore::untrack_account(std::string_view account) {
  auto list = accounts_.lock();
  if (!list) return;
  std::erase((**list), std::string(account));
}

std::vector<std::string> KeychainStore::tracked_accounts() {
  auto list = accounts_.lock();
  if (!list) return {};
  return **list;
}

Result<std::string> validated_service(const std::optional<std::string>& service) {
  if (!service) return std::string(kBaseService);
  const std::string& s = *service;
  // A NUL would end the service early in the C interfaces of the stores
  // ("…execution-runtime\0x" would reach the device key's item).
  if (s.find('\0') != std::string::npos) return fail(kServiceRefused);
  if (s == kBaseService) return s;
  if (s.size() > kBaseService.size() && s.starts_with(kBaseService) && s[kBaseService.size()] == '.') return s;
  return fail(kServiceRefused);
}

Result<std::string> validated_account(std::string_view account) {
  // Arguments arrive as JSON strings, so they are valid UTF-8; anything else
  // is refused rather than guessed at.
  if (account.size() > 256 || !text::is_valid_utf8(account) || text::is_blank(account) ||
      has_control_character(account))
    return fail(kAccountRefused);
  return std::string(account);
}

bool service_bypassed(std::string_view service) {
  if (service == kBaseService) return false;
  return skip_keychain_env();
}

Result<std::string> keychain_load(KeychainStore& state, std::string_view account,
                                  const std::optional<std::string>& service) {
  auto svc = validated_item(service, account);
  if (!svc) return svc;
  if (service_bypassed(*svc)) return fail("keychain load skipped by NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN");
  auto secret = state.store().read(*svc, account);
  if (!secret) return fail(std::move(secret.error().text));
  return std::move(*secret);
}

Status keychain_store(KeychainStore& state, std::string_view account, std::string_view secret,
                      const std::optional<std::string>& service) {
  auto svc = validated_item(service, account);
  if (!svc) return fail(std::move(svc).error());
  if (service_bypassed(*svc)) return fail("keychain store skipped by NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN");
  auto written = state.store().write(*svc, account, secret);
  if (!written) return fail("keychain set: " + written.error().text);
  state.track_account(account);
  return {};
}

Status keychain_delete(KeychainStore& state, std::string_view account, const std::optional<std::string>& service) {
  auto svc = validated_item(service, account);
  if (!svc) return fail(std::move(svc).error());
  if (service_bypassed(*svc)) {
    state.untrack_account(account);
    return {};
  }
  auto removed = state.store().remove(*svc, account);
  if (!removed) return fail(std::move(removed.error().text));
  state.untrack_account(account);
  return {};
}

}  // namespace keychain
