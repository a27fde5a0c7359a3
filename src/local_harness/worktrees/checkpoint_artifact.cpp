#include "local_harness/worktrees/checkpoint_artifact.hpp"

#include <array>
#include <span>

#include "core/text.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/runtime/private_files.hpp"

namespace local_harness {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceOffset = kCheckpointMagic.size();
constexpr size_t kBodyOffset = kNonceOffset + crypto::kGcmNonceSize;

std::span<const uint8_t, kKeyBytes> key_span(const crypto::SecretBytes& key) {
  return std::span<const uint8_t, kKeyBytes>(reinterpret_cast<const uint8_t*>(key.view().data()), kKeyBytes);
}

}  // namespace

Result<crypto::SecretBytes> read_checkpoint_data_key(std::string_view text) {
  auto decoded = text::base64_decode(text::trim(text));
  if (!decoded) return fail("checkpoint data key is invalid");
  crypto::SecretBytes key(std::move(*decoded));
  if (key.size() != kKeyBytes) return fail("checkpoint data key must contain exactly 32 bytes");
  return key;
}

bool checkpoint_artifact_framed(std::string_view artifact) {
  return artifact.size() >= kCheckpointFramingBytes && artifact.starts_with(kCheckpointMagic);
}

Result<std::string> seal_checkpoint_artifact(const crypto::SecretBytes& key, std::string_view bundle) {
  if (key.size() != kKeyBytes) return fail("checkpoint data key must contain exactly 32 bytes");
  if (bundle.size() > kMaxCheckpointBundleBytes) return fail("checkpoint bundle exceeds the local size policy");
  std::array<uint8_t, crypto::kGcmNonceSize> nonce{};
  crypto::random_bytes(nonce);
  auto sealed = crypto::aes256gcm_encrypt(key_span(key), nonce, bundle);
  if (!sealed) return fail("checkpoint encryption failed");
  std::string out;
  out.reserve(kBodyOffset + sealed->size());
  out.append(kCheckpointMagic);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.append(*sealed);
  return out;
}

Result<crypto::SecretBytes> open_checkpoint_artifact(const crypto::SecretBytes& key, std::string_view artifact) {
  if (!checkpoint_artifact_framed(artifact)) return fail("checkpoint ciphertext is truncated or invalid");
  if (key.size() != kKeyBytes) return fail("checkpoint data key must contain exactly 32 bytes");
  const auto nonce = std::span<const uint8_t, crypto::kGcmNonceSize>(
      reinterpret_cast<const uint8_t*>(artifact.data() + kNonceOffset), crypto::kGcmNonceSize);
  auto plain = crypto::aes256gcm_decrypt(key_span(key), nonce, artifact.substr(kBodyOffset));
  if (!plain) {
    if (plain.error() == "aes-256-gcm init failed") return fail("checkpoint decryption key is invalid");
    return fail("checkpoint authentication failed");
  }
  return std::move(*plain);
}

bool checkpoint_digest_matches(std::string_view bundle, std::string_view digest) {
  return crypto::sha256_hex(bundle) == text::ascii_lower(digest);
}

Result<std::filesystem::path> checkpoint_staging_dir(std::string_view task_id, std::string_view create_error) {
  auto base = app_data_subdir("checkpoint-staging");
  if (!base) return fail(std::string(create_error) + ": " + base.error());
  TRY_STATUS(create_isolation_dir(*base, create_error));
  const std::filesystem::path dir = *base / std::string(task_id);
  TRY_STATUS(create_isolation_dir(dir, create_error));
  return dir;
}

}  // namespace local_harness
