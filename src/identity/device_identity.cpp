/*
 * Keeps one Ed25519 key per store and signs with it, creating the key when the keychain has none.
 * Public calls check their payload first, then go through with_key, which fills the shared slot on
 * first use and runs the operation under its lock. Ordinary and verification-profile signing meet
 * in sign_checked_size but split on the signing tag, so a payload accepted by one is refused by
 * the other. Seeds held in key objects are zeroed on move and destruction.
 */
#include "identity/device_identity.hpp"

#include <optional>
#include <utility>

#include "core/guarded.hpp"
#include "core/text.hpp"

namespace device_identity {

namespace {

constexpr const char* kPayloadRefused = "device signing payload must be between 1 byte and 1 MiB";
constexpr const char* kTagRefused = "device signing payload must not begin with the verification-profile signing tag";
constexpr const char* kCacheUnavailable = "device signing key cache is unavailable";

// Passes the length explicitly, so zero bytes inside a key or signature are kept. The size counts
// elements, which makes this right only for arrays of single bytes.
std::string as_bytes(const auto& array) {
  return std::string(reinterpret_cast<const char*>(array.data()), array.size());
}

Result<SigningKey> fresh_key() {
  crypto::Ed25519Seed seed{};
  crypto::random_bytes(seed);
  auto key = SigningKey::from_seed(seed);
  // The key has its own copy of the seed by now; this local one is wiped whether or not the
  // derivation succeeded.
  crypto::secure_zero(seed.data(), seed.size());
  return key;
}

}  // namespace

// The whole tag must match, its closing newline included: "verif-profile/v1" with no newline after
// it is an ordinary payload.
bool is_reserved_signing_payload(std::string_view payload) {
  return payload.starts_with(kVerificationProfileSigningTag);
}

json::Value to_json(const DevicePublicIdentity& identity) {
  return json::obj({{"public_key", identity.public_key},
                    {"public_key_fingerprint", identity.public_key_fingerprint},
                    {"public_key_algorithm", identity.public_key_algorithm}});
}

// Derives the public half before building the object, so a key handed out has a seed and public
// half that belong together.
Result<SigningKey> SigningKey::from_seed(const crypto::Ed25519Seed& seed) {
  auto pub = crypto::ed25519_public_key(seed);
  if (!pub) return fail(std::move(pub).error());
  SigningKey key;
  key.seed_ = seed;
  key.public_ = *pub;
  return key;
}

// Moving a fixed array only copies it, so the source's seed is zeroed by hand to leave one holder.
// The source's public half stays, but it can no longer sign for it.
SigningKey::SigningKey(SigningKey&& other) noexcept : seed_(other.seed_), public_(other.public_) {
  crypto::secure_zero(other.seed_.data(), other.seed_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test a self-move would zero the seed the key still needs.
  if (this != &other) {
    seed_ = other.seed_;
    public_ = other.public_;
    crypto::secure_zero(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

SigningKey::~SigningKey() { crypto::secure_zero(seed_.data(), seed_.size()); }

Result<crypto::Ed25519Signature> SigningKey::sign(std::string_view payload) const {
  return crypto::ed25519_sign(seed_, payload);
}

std::string fingerprint(const crypto::Ed25519PublicKey& public_key) {
  return crypto::sha256_hex(as_bytes(public_key));
}

// Ends in one of three ways: the stored key, a new key that was stored first, or an error. A
// stored text that does not decode to a valid seed is an error and is left in place, not
// overwritten.
Result<SigningKey> load_or_create_signing_key(keychain::SecretStore& store) {
  // Development runs keep the key in memory only: a new one every run.
  if (keychain::skip_keychain_env()) return fresh_key();

  auto stored = store.read(kKeyService, kKeyAccount);
  if (stored) {
    crypto::SecretBytes text(std::move(*stored));
    auto decoded = text::base64_decode(text.view());
    if (!decoded) return fail("decode device signing key: the stored text is not canonical standard base64");
    crypto::SecretBytes seed_bytes(std::move(*decoded));
    // The copy below fills a fixed 32-byte seed, so any other length has to be refused before it.
    if (seed_bytes.size() != 32) return fail("device signing key has an invalid length");
    crypto::Ed25519Seed seed{};
    std::copy(seed_bytes.view().begin(), seed_bytes.view().end(), reinterpret_cast<char*>(seed.data()));
    auto key = SigningKey::from_seed(seed);
    crypto::secure_zero(seed.data(), seed.size());
    return key;
  }
  // Only a missing item leads to a new key. Creating one after any other read error could replace
  // an identity that exists but could not be read just now.
  if (stored.error().kind != keychain::SecretErrorKind::NoEntry)
    return fail("load device signing key: " + stored.error().text);

  crypto::Ed25519Seed seed{};
  crypto::random_bytes(seed);
  auto key = SigningKey::from_seed(seed);
  crypto::SecretBytes encoded(text::base64_encode(as_bytes(seed)));
  crypto::secure_zero(seed.data(), seed.size());
  // Checked before the write, so a seed that yields no key is never stored.
  if (!key) return key;
  // A key that could not be stored is dropped (and zeroed): the next use
  // draws a fresh seed and tries again.
  if (auto written = store.write(kKeyService, kKeyAccount, encoded.view()); !written)
    return fail("store device signing key: " + written.error().text);
  return key;
}

struct DeviceIdentityStore::Shared {
  core::Guarded<std::optional<SigningKey>> key;
  keychain::StoreHandle store;
  Shared() = default;
  explicit Shared(std::shared_ptr<keychain::SecretStore> s) : store(std::move(s)) {}
};

DeviceIdentityStore::DeviceIdentityStore() : shared_(std::make_shared<Shared>()) {}

DeviceIdentityStore::DeviceIdentityStore(std::shared_ptr<keychain::SecretStore> store)
    : shared_(std::make_shared<Shared>(std::move(store))) {}

namespace {

// Runs `op` with the key under the store's lock, loading or creating the key
// first when the slot is empty.
template <class Op>
auto with_key(core::Guarded<std::optional<SigningKey>>& slot, keychain::StoreHandle& store, Op op)
    -> decltype(op(std::declval<const SigningKey&>())) {
  // The lock is held across the load and the operation. Two threads making the first call
  // therefore cannot each create a key: the second waits and finds the slot filled.
  auto locked = slot.lock();
  if (!locked) return fail(kCacheUnavailable);
  auto& key = **locked;
  if (!key) {
    auto loaded = load_or_create_signing_key(store.get());
    // The slot stays empty on failure, so the next call tries the keychain again.
    if (!loaded) return fail(std::move(loaded).error());
    key.emplace(std::move(*loaded));
  }
  return op(*key);
}

}  // namespace

// Leaves the tag to its two callers and checks only the size: 1048576 bytes pass, 1048577 do not.
// The check comes before with_key, so a refused payload never loads or creates a key.
Result<std::string> DeviceIdentityStore::sign_checked_size(std::string_view payload) const {
  if (payload.empty() || payload.size() > kMaxPayload) return fail(kPayloadRefused);
  return with_key(shared_->key, shared_->store, [&](const SigningKey& key) -> Result<std::string> {
    auto sig = key.sign(payload);
    if (!sig) return fail(std::move(sig).error());
    return text::base64_encode(as_bytes(*sig));
  });
}

// Size is tested first, so an oversized payload that also begins with the tag gets the size error.
Result<std::string> DeviceIdentityStore::sign_bytes(std::string_view payload) const {
  if (payload.empty() || payload.size() > kMaxPayload) return fail(kPayloadRefused);
  if (is_reserved_signing_payload(payload)) return fail(kTagRefused);
  return sign_checked_size(payload);
}

// An empty payload fails here with the tag error, not the size error. The 17-byte tag alone passes
// both checks.
Result<std::string> DeviceIdentityStore::sign_verification_profile_payload(std::string_view payload) const {
  if (!is_reserved_signing_payload(payload))
    return fail("verification profile payload must begin with its signing tag");
  return sign_checked_size(payload);
}

// Returns a copy, since the reference is only good while with_key holds the lock. Like signing,
// this creates the key if none exists yet.
Result<crypto::Ed25519PublicKey> DeviceIdentityStore::verifying_key() const {
  return with_key(shared_->key, shared_->store,
                  [](const SigningKey& key) -> Result<crypto::Ed25519PublicKey> { return key.public_key(); });
}

Result<DevicePublicIdentity> DeviceIdentityStore::public_identity() const {
  return with_key(shared_->key, shared_->store, [](const SigningKey& key) -> Result<DevicePublicIdentity> {
    // The fingerprint hashes the 32 raw bytes, not their base64 text, so a caller comparing it
    // must decode public_key first.
    return DevicePublicIdentity{text::base64_encode(as_bytes(key.public_key())), fingerprint(key.public_key()),
                                "ed25519"};
  });
}

Result<DevicePublicIdentity> device_identity_get_or_create(const DeviceIdentityStore& store) {
  return store.public_identity();
}

// Goes through sign_bytes, so the web interface cannot get a signature on a payload that begins
// with the profile tag.
Result<std::string> device_identity_sign(const DeviceIdentityStore& store, std::string_view payload) {
  return store.sign_bytes(payload);
}

}  // namespace device_identity
