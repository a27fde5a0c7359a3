#pragma once
// The device's Ed25519 signing identity: one key per user keychain, created on
// first use, handed out only as its public half, its fingerprint and
// signatures.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "identity/secret_store.hpp"

namespace device_identity {

inline constexpr std::string_view kKeyService = "com.tessivar.desktop.execution-runtime";
inline constexpr std::string_view kKeyAccount = "device-ed25519-v1";
inline constexpr size_t kMaxPayload = 1048576;

// Put in front of a verification profile's canonical bytes when it is signed
// and verified. Ordinary signing refuses payloads that begin with it, so no
// caller can obtain a profile signature except through
// DeviceIdentityStore::sign_verification_profile_payload.
inline constexpr std::string_view kVerificationProfileSigningTag = "verif-profile/v1\n";
static_assert(kVerificationProfileSigningTag.size() == 17);
bool is_reserved_signing_payload(std::string_view payload);

struct DevicePublicIdentity {
  std::string public_key;              // standard padded base64 of the 32 bytes
  std::string public_key_fingerprint;  // lower-case hex SHA-256 of the 32 bytes
  std::string public_key_algorithm;    // "ed25519"
};
json::Value to_json(const DevicePublicIdentity& identity);

// A signing key; its seed is zeroed when the key goes away.
class SigningKey {
 public:
  static Result<SigningKey> from_seed(const crypto::Ed25519Seed& seed);
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  const crypto::Ed25519PublicKey& public_key() const { return public_; }
  Result<crypto::Ed25519Signature> sign(std::string_view payload) const;

 private:
  SigningKey() = default;
  crypto::Ed25519Seed seed_{};
  crypto::Ed25519PublicKey public_{};
};

// The only code that touches the key's keychain item.
Result<SigningKey> load_or_create_signing_key(keychain::SecretStore& store);
std::string fingerprint(const crypto::Ed25519PublicKey& public_key);

// Shared state: a handle to one lock-guarded key slot, empty until the first
// use; copies share the slot. Uses the process's default secret store unless
// given one.
class DeviceIdentityStore {
 public:
  DeviceIdentityStore();
  explicit DeviceIdentityStore(std::shared_ptr<keychain::SecretStore> store);

  // Signs 1 to 1,048,576 bytes; refuses payloads that begin with the
  // verification-profile signing tag. Standard padded base64 (88 characters).
  Result<std::string> sign_bytes(std::string_view payload) const;
  // Signs a verification profile's payload, which must begin with the tag.
  Result<std::string> sign_verification_profile_payload(std::string_view payload) const;
  Result<crypto::Ed25519PublicKey> verifying_key() const;
  Result<DevicePublicIdentity> public_identity() const;

 private:
  struct Shared;
  Result<std::string> sign_checked_size(std::string_view payload) const;
  std::shared_ptr<Shared> shared_;
};

// IPC bodies.
Result<DevicePublicIdentity> device_identity_get_or_create(const DeviceIdentityStore& store);
// Signs the UTF-8 bytes of the payload text for the web interface.
Result<std::string> device_identity_sign(const DeviceIdentityStore& store, std::string_view payload);

}  // namespace device_identity
