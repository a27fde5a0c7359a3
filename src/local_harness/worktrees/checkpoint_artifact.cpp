#include "local_harness/worktrees/checkpoint_artifact.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <utility>

#include "core/files.hpp"
#include "core/os.hpp"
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

namespace {

using Tag = std::span<uint8_t, crypto::kGcmTagSize>;

uint8_t* byte_data(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
const uint8_t* byte_data(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Encrypts the bundle from `in` into the body at `artifact` (which may be
// where `in` already lies) and writes the framing around it.
Status seal_into(const crypto::SecretBytes& key, const uint8_t* in, size_t size, uint8_t* artifact) {
  std::array<uint8_t, crypto::kGcmNonceSize> nonce{};
  crypto::random_bytes(nonce);
  auto stream = crypto::Aes256GcmStream::begin(crypto::Aes256GcmStream::Direction::Encrypt, key_span(key), nonce);
  if (!stream || !stream->update(in, artifact + kBodyOffset, size) ||
      !stream->finish_encrypt(Tag(artifact + kBodyOffset + size, crypto::kGcmTagSize)))
    return fail("checkpoint encryption failed");
  std::copy(kCheckpointMagic.begin(), kCheckpointMagic.end(), artifact);
  std::copy(nonce.begin(), nonce.end(), artifact + kNonceOffset);
  return {};
}

Status check_seal(const crypto::SecretBytes& key, size_t bundle_size) {
  if (key.size() != kKeyBytes) return fail("checkpoint data key must contain exactly 32 bytes");
  if (bundle_size > kMaxCheckpointBundleBytes) return fail("checkpoint bundle exceeds the local size policy");
  return {};
}

// Whether an artifact can be opened at all; the error is the caller's answer.
Status check_open(const crypto::SecretBytes& key, std::string_view artifact) {
  if (!checkpoint_artifact_framed(artifact)) return fail("checkpoint ciphertext is truncated or invalid");
  if (key.size() != kKeyBytes) return fail("checkpoint data key must contain exactly 32 bytes");
  return {};
}

Result<crypto::Aes256GcmStream> begin_open(const crypto::SecretBytes& key, std::string_view artifact) {
  const auto nonce =
      std::span<const uint8_t, crypto::kGcmNonceSize>(byte_data(artifact) + kNonceOffset, crypto::kGcmNonceSize);
  auto stream = crypto::Aes256GcmStream::begin(crypto::Aes256GcmStream::Direction::Decrypt, key_span(key), nonce);
  if (!stream) return fail("checkpoint decryption key is invalid");
  return stream;
}

// The tag is checked last; any failure by then is an authentication failure.
Status finish_open(crypto::Aes256GcmStream& stream, const std::array<uint8_t, crypto::kGcmTagSize>& tag) {
  if (!stream.finish_decrypt(tag)) return fail("checkpoint authentication failed");
  return {};
}

std::array<uint8_t, crypto::kGcmTagSize> tag_of(std::string_view artifact) {
  std::array<uint8_t, crypto::kGcmTagSize> tag{};
  std::copy_n(byte_data(artifact) + artifact.size() - crypto::kGcmTagSize, tag.size(), tag.begin());
  return tag;
}

}  // namespace

BundleForSealing::~BundleForSealing() { crypto::secure_zero(buffer_); }

std::string_view BundleForSealing::bundle() const {
  return std::string_view(buffer_).substr(kBodyOffset, buffer_.size() - kCheckpointFramingBytes);
}

BundleForSealing BundleForSealing::copy_of(std::string_view bundle) {
  BundleForSealing out;
  // Only the asked size is used: g++ 12's library can hand the operation a
  // larger one (the grown capacity).
  const size_t size = bundle.size() + kCheckpointFramingBytes;
  out.buffer_.resize_and_overwrite(size, [&](char* data, size_t) {
    std::fill_n(data, kBodyOffset, '\0');
    std::copy(bundle.begin(), bundle.end(), data + kBodyOffset);
    std::fill_n(data + kBodyOffset + bundle.size(), crypto::kGcmTagSize, '\0');
    return size;
  });
  return out;
}

Result<BundleForSealing> BundleForSealing::read(const std::filesystem::path& path) {
  auto fd = files::open_regular(path);
  if (!fd) return fail(fd.error());
  constexpr size_t kChunk = 1 << 20;
  const size_t limit = kMaxCheckpointBundleBytes + 1;
  BundleForSealing out;
  // Room for the artifact of the file as large as it is now. Reads stay
  // within it (the one that finds the end reads into the tag's room), so the
  // bundle is never moved into a larger buffer; only a file that grew since
  // makes the buffer grow.
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0)
    out.buffer_.reserve(std::min<uint64_t>(static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)), limit) +
                        kCheckpointFramingBytes);
  out.buffer_.assign(kBodyOffset, '\0');
  // Read straight into the buffer, never zero-filled first.
  for (size_t held = 0; held < limit;) {
    const size_t room = out.buffer_.capacity() - kBodyOffset - held;
    const size_t want = std::min({kChunk, limit - held, room > 0 ? room : kChunk});
    ssize_t got = 0;
    out.buffer_.resize_and_overwrite(kBodyOffset + held + want, [&](char* data, size_t) {
      got = ::read(fd->get(), data + kBodyOffset + held, want);
      return kBodyOffset + held + static_cast<size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(core::last_os_error());
    }
    if (got == 0) break;
    held += static_cast<size_t>(got);
  }
  out.buffer_.append(crypto::kGcmTagSize, '\0');
  return out;
}

Result<std::string> seal_checkpoint_artifact(const crypto::SecretBytes& key, std::string_view bundle) {
  TRY_STATUS(check_seal(key, bundle.size()));
  // Encrypted straight into the framed artifact, never zero-filled first.
  std::string out;
  Status sealed;
  const size_t size = bundle.size() + kCheckpointFramingBytes;
  out.resize_and_overwrite(size, [&](char* data, size_t) {
    sealed = seal_into(key, byte_data(bundle), bundle.size(), reinterpret_cast<uint8_t*>(data));
    return sealed ? size : 0;
  });
  if (!sealed) return fail(sealed.error());
  return out;
}

Result<std::string> seal_checkpoint_artifact(const crypto::SecretBytes& key, BundleForSealing bundle) {
  const size_t size = bundle.buffer_.size() - kCheckpointFramingBytes;
  TRY_STATUS(check_seal(key, size));
  uint8_t* artifact = byte_data(bundle.buffer_);
  TRY_STATUS(seal_into(key, artifact + kBodyOffset, size, artifact));
  return std::move(bundle.buffer_);
}

Result<crypto::SecretBytes> open_checkpoint_artifact(const crypto::SecretBytes& key, std::string_view artifact) {
  TRY_STATUS(check_open(key, artifact));
  auto stream = begin_open(key, artifact);
  if (!stream) return fail(stream.error());
  const size_t size = artifact.size() - kCheckpointFramingBytes;
  // Decrypted straight into the answer, which leaves only once the tag
  // checks and is wiped otherwise.
  std::string plain;
  Status opened;
  plain.resize_and_overwrite(size, [&](char* out, size_t) {
    if (stream->update(byte_data(artifact) + kBodyOffset, reinterpret_cast<uint8_t*>(out), size))
      opened = finish_open(*stream, tag_of(artifact));
    else
      opened = fail("checkpoint authentication failed");
    if (opened) return size;
    crypto::secure_zero(out, size);
    return size_t{0};
  });
  if (!opened) return fail(opened.error());
  return crypto::SecretBytes(std::move(plain));
}

Result<crypto::SecretBytes> open_checkpoint_artifact_in_place(const crypto::SecretBytes& key, std::string artifact) {
  WipeOnExit wipe(artifact);
  TRY_STATUS(check_open(key, artifact));
  auto stream = begin_open(key, artifact);
  if (!stream) return fail(stream.error());
  const auto tag = tag_of(artifact);
  const size_t size = artifact.size() - kCheckpointFramingBytes;
  // The bundle moves to the front of the buffer as it is decrypted: each
  // piece goes through a small private scratch (the move overlaps), which is
  // wiped too.
  constexpr size_t kPiece = 64 << 10;
  std::array<uint8_t, kPiece> scratch;
  uint8_t* buffer = byte_data(artifact);
  Status opened;
  for (size_t off = 0; opened && off < size; off += kPiece) {
    const size_t piece = std::min(kPiece, size - off);
    opened = stream->update(buffer + kBodyOffset + off, scratch.data(), piece);
    std::copy_n(scratch.data(), piece, buffer + off);
  }
  crypto::secure_zero(scratch.data(), scratch.size());
  if (!opened) return fail("checkpoint authentication failed");
  TRY_STATUS(finish_open(*stream, tag));
  artifact.resize(size);
  return crypto::SecretBytes(std::exchange(artifact, std::string()));
}

bool checkpoint_digest_matches(std::string_view bundle, std::string_view digest) {
  return crypto::sha256_hex(bundle) == text::ascii_lower(digest);
}

Result<std::filesystem::path> checkpoint_staging_dir(std::string_view task_id, std::string_view create_error) {
  auto base = app_data_subdir(kCheckpointStagingFolder);
  if (!base) return fail(std::string(create_error) + ": " + base.error());
  TRY_STATUS(create_isolation_dir(*base, create_error));
  const std::filesystem::path dir = *base / std::string(task_id);
  TRY_STATUS(create_isolation_dir(dir, create_error));
  return dir;
}

}  // namespace local_harness
