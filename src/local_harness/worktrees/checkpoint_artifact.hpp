#pragma once
// The one form in which a workspace checkpoint leaves the machine: the git
// bundle encrypted with AES-256-GCM under a 32-byte key that the service
// hands over with each request and that is never stored.
//
//   "TVCP1" (5 bytes) | nonce (12 bytes) | ciphertext (n bytes) | tag (16 bytes)
//
// No associated data, no length field, no key identifier.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace local_harness {

inline constexpr std::string_view kCheckpointMagic = "TVCP1";
// Magic, nonce and tag around the ciphertext.
inline constexpr uint64_t kCheckpointFramingBytes = 33;
inline constexpr uint64_t kMaxCheckpointBundleBytes = 524'288'000;
inline constexpr uint64_t kMaxCheckpointArtifactBytes = kMaxCheckpointBundleBytes + kCheckpointFramingBytes;

// The data key: standard Base64 (canonical padding) of exactly 32 bytes,
// white space around it ignored. Errors: "checkpoint data key is invalid",
// "checkpoint data key must contain exactly 32 bytes"; the decoded bytes are
// wiped on the way out either way.
Result<crypto::SecretBytes> read_checkpoint_data_key(std::string_view text);

// At least the framing long and starting with the magic.
bool checkpoint_artifact_framed(std::string_view artifact);

// Encrypts the bundle under a fresh random nonce. Errors: "checkpoint data key
// must contain exactly 32 bytes", "checkpoint encryption failed",
// "checkpoint bundle exceeds the local size policy".
Result<std::string> seal_checkpoint_artifact(const crypto::SecretBytes& key, std::string_view bundle);

// Authenticates and decrypts an artifact. Errors: "checkpoint ciphertext is
// truncated or invalid" (short or without the magic), "checkpoint data key
// must contain exactly 32 bytes", "checkpoint decryption key is invalid",
// "checkpoint authentication failed" (wrong key or altered bytes).
Result<crypto::SecretBytes> open_checkpoint_artifact(const crypto::SecretBytes& key, std::string_view artifact);

// Whether the lower-case hexadecimal SHA-256 of the bundle equals the digest
// (compared in lower case).
bool checkpoint_digest_matches(std::string_view bundle, std::string_view digest);

}  // namespace local_harness
