#pragma once
// The one form in which a workspace checkpoint leaves the machine: the git
// bundle encrypted with AES-256-GCM under a 32-byte key that the service
// hands over with each request and that is never stored.
//
//   "TVCP1" (5 bytes) | nonce (12 bytes) | ciphertext (n bytes) | tag (16 bytes)
//
// No associated data, no length field, no key identifier.
#include <cstdint>
#include <filesystem>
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

// A bundle read into the buffer its artifact will fill: room for the magic
// and the nonce, the bundle's bytes, room for the tag. Sealing encrypts the
// bytes where they lie, so a large bundle is neither held twice nor copied.
// The plain bytes are wiped when it goes away unsealed.
class BundleForSealing {
 public:
  // Reads a regular file (a link at the last component is refused), up to one
  // byte more than kMaxCheckpointBundleBytes: a longer file then fails to
  // seal. The error is the system's text.
  static Result<BundleForSealing> read(const std::filesystem::path& path);
  // A copy of bytes held elsewhere.
  static BundleForSealing copy_of(std::string_view bundle);

  BundleForSealing(BundleForSealing&& other) noexcept : buffer_(std::move(other.buffer_)) {}
  BundleForSealing& operator=(BundleForSealing&&) = delete;
  ~BundleForSealing();

  std::string_view bundle() const;

 private:
  BundleForSealing() = default;
  friend Result<std::string> seal_checkpoint_artifact(const crypto::SecretBytes& key, BundleForSealing bundle);
  std::string buffer_;
};

// seal_checkpoint_artifact done in the bundle's own buffer, which becomes the
// artifact. The same errors.
Result<std::string> seal_checkpoint_artifact(const crypto::SecretBytes& key, BundleForSealing bundle);

// Authenticates and decrypts an artifact. Errors: "checkpoint ciphertext is
// truncated or invalid" (short or without the magic), "checkpoint data key
// must contain exactly 32 bytes", "checkpoint decryption key is invalid",
// "checkpoint authentication failed" (wrong key or altered bytes).
Result<crypto::SecretBytes> open_checkpoint_artifact(const crypto::SecretBytes& key, std::string_view artifact);
// The same done in the artifact's own buffer, which is taken over and becomes
// the bundle: nothing is copied, and the buffer is wiped unless the tag
// checks, so no plain byte leaves before it does.
Result<crypto::SecretBytes> open_checkpoint_artifact_in_place(const crypto::SecretBytes& key, std::string artifact);

// The folder of the application data folder where checkpoints are staged,
// a folder for each task.
inline constexpr std::string_view kCheckpointStagingFolder = "checkpoint-staging";

// The task's private folder "checkpoint-staging/{task id}" of the
// application data folder, created with its parents and both set to 0700 (a
// link in their place is refused). The task id must have been checked.
// Errors: "{create_error}: {cause}".
Result<std::filesystem::path> checkpoint_staging_dir(std::string_view task_id, std::string_view create_error);

// Zeroes a byte buffer (and frees it) when it goes out of scope, whatever the
// path out; wipe() does it earlier.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& bytes) : bytes_(bytes) {}
  ~WipeOnExit() { wipe(); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  void wipe() {
    crypto::secure_zero(bytes_);
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

 private:
  std::string& bytes_;
};

// Whether the lower-case hexadecimal SHA-256 of the bundle equals the digest
// (compared in lower case).
bool checkpoint_digest_matches(std::string_view bundle, std::string_view digest);

}  // namespace local_harness
