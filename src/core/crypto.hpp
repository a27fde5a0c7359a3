#pragma once
// Cryptographic primitives over OpenSSL 3: SHA-256, Ed25519 raw keys,
// AES-256-GCM, random bytes and zeroing of secret buffers.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace crypto {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  void* ctx_;
};

// Fills the buffer from the system's secure random source; panics if the
// source fails (nothing sensible can continue without it).
void random_bytes(std::span<uint8_t> out);
std::string random_bytes(size_t n);

// Overwrites memory so that the compiler cannot drop the write.
void secure_zero(void* data, size_t size);
inline void secure_zero(std::string& s) { secure_zero(s.data(), s.size()); }
// Equal lengths and bytes; the time taken does not depend on where the
// bytes differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// A byte string that is zeroed when it goes away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.wipe(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.wipe();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void wipe() {
    secure_zero(bytes_);
    bytes_.clear();
  }

 private:
  std::string bytes_;
};

// Ed25519 with raw 32-byte seeds and public keys and 64-byte signatures.
using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

Result<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed);
Result<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, std::string_view message);
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& sig);

// AES-256-GCM with a 12-byte nonce; the ciphertext carries its 16-byte tag at
// the end. Decryption releases no plaintext unless the tag is valid.
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
Result<std::string> aes256gcm_encrypt(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                                      std::string_view plaintext, std::string_view aad = {});
Result<SecretBytes> aes256gcm_decrypt(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                                      std::string_view ciphertext_and_tag, std::string_view aad = {});

// AES-256-GCM over a message handed over in pieces, each written out as it
// goes, for messages too large to hold twice (a piece may be encrypted or
// decrypted where it lies: `out` is `in` or does not overlap it). Decrypted
// pieces are not yet authenticated: the caller keeps them private, and wipes
// them unless finish_decrypt succeeds.
class Aes256GcmStream {
 public:
  enum class Direction { Encrypt, Decrypt };
  // Errors: "aes-256-gcm init failed", "aes-256-gcm aad failed".
  static Result<Aes256GcmStream> begin(Direction direction, std::span<const uint8_t, 32> key,
                                       std::span<const uint8_t, 12> nonce, std::string_view aad = {});
  Aes256GcmStream(Aes256GcmStream&& o) noexcept;
  Aes256GcmStream& operator=(Aes256GcmStream&&) = delete;
  Aes256GcmStream(const Aes256GcmStream&) = delete;
  Aes256GcmStream& operator=(const Aes256GcmStream&) = delete;
  ~Aes256GcmStream();

  // Errors: "aes-256-gcm encrypt failed", "aes-256-gcm decrypt failed".
  Status update(const uint8_t* in, uint8_t* out, size_t size);
  // The tag of an encryption. Errors: "aes-256-gcm encrypt failed",
  // "aes-256-gcm tag failed".
  Status finish_encrypt(std::span<uint8_t, kGcmTagSize> tag);
  // Checks the tag of a decryption. Errors: "aes-256-gcm tag failed",
  // "aes-256-gcm authentication failed".
  Status finish_decrypt(std::span<const uint8_t, kGcmTagSize> tag);

 private:
  Aes256GcmStream(void* ctx, Direction direction) : ctx_(ctx), direction_(direction) {}
  void* ctx_;
  Direction direction_;
};

}  // namespace crypto
