/*
 * Wraps OpenSSL's EVP interface for hashing, Ed25519 signatures and AES-256-GCM, and reads random
 * bytes from the kernel. Failed hashing or random reads panic, while signing and cipher failures
 * return as errors and a failed verification as false. Aes256GcmStream carries the cipher work:
 * begin sets key, nonce and additional data, update transforms the message in order, and the
 * finish call of the same direction ends it. The one-shot encrypt and decrypt functions run that
 * same sequence over a single buffer.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/panic.hpp"
#include "core/text.hpp"

namespace crypto {

namespace {
// One deleter with an overload per OpenSSL type, so an early return below frees whatever an Owned
// holds.
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
}  // namespace

Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    core::panic("sha256 failed");
  return out;
}

std::string sha256_hex(std::string_view data) {
  Digest d = sha256(data);
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    core::panic("sha256 init failed");
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    core::panic("sha256 update failed");
}
// Finalizing ends the context and nothing here starts it again: call finish once, with no update
// after it.
Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1) core::panic("sha256 final failed");
  return out;
}

// The kernel's random source: the one OpenSSL's own generator is seeded
// from, and asking it needs no start of the library (a few MiB of memory that
// a program which never encrypts anything need not carry).
void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill less than was asked for, so `done` advances and the loop asks for the
    // rest. A call interrupted by a signal (EINTR) enters no branch and is simply repeated.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == ENOSYS) {
      // The kernel lacks this system call, so OpenSSL's generator fills the part still open.
      std::span<uint8_t> rest = out.subspan(done);
      if (RAND_bytes(rest.data(), static_cast<int>(rest.size())) != 1) core::panic("secure random source failed");
      return;
    } else if (n < 0 && errno != EINTR) {
      core::panic("secure random source failed");
    }
  }
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  return out;
}

void secure_zero(void* data, size_t size) {
  if (size) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so the sizes are compared first and unequal
  // ones return at once; only the comparison of contents takes constant time. Empty views never
  // reach it.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

Result<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed) {
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("invalid Ed25519 signing key");
  Ed25519PublicKey pub{};
  // Goes in as the buffer's size and comes back as the number of bytes written.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return fail("derive Ed25519 public key failed");
  return pub;
}

Result<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("invalid Ed25519 signing key");
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  size_t len = sig.size();
  // No digest is named because Ed25519 hashes the message itself. OpenSSL signs with it in one
  // call over the whole message, hence no update step.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, bytes(message), message.size()) != 1 || len != sig.size())
    return fail("Ed25519 signing failed");
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& pub, std::string_view message, const Ed25519Signature& sig) {
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!key) return false;
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors;
  // comparing with 1 turns both into false.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), bytes(message), message.size()) == 1;
}

namespace {

// EVP takes an int length: larger pieces go through in slices.
constexpr size_t kMaxEvpSlice = size_t{1} << 30;

}  // namespace

// The cipher is selected first, then the nonce length, then key and nonce, since the length must
// be set before the nonce is read. When encrypting, the caller must not reuse a nonce with the
// same key: GCM then loses both secrecy and authenticity.
Result<Aes256GcmStream> Aes256GcmStream::begin(Direction direction, std::span<const uint8_t, 32> key,
                                               std::span<const uint8_t, 12> nonce, std::string_view aad) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  const int encrypt = direction == Direction::Encrypt ? 1 : 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1)
    return fail("aes-256-gcm init failed");
  int len = 0;
  // A null output marks the input as additional data, which GCM needs before the first message
  // byte.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1)
    return fail("aes-256-gcm aad failed");
  return Aes256GcmStream(ctx.release(), direction);
}

// The moved-from stream keeps a null context, which its destructor can pass to the free function
// without effect; it must not be used for anything else.
Aes256GcmStream::Aes256GcmStream(Aes256GcmStream&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), direction_(o.direction_) {}

Aes256GcmStream::~Aes256GcmStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// A message of 2.5 GiB goes through as slices of 1, 1 and 0.5 GiB. On an error, earlier slices
// have already been written to `out`. Size 0 does nothing and succeeds.
Status Aes256GcmStream::update(const uint8_t* in, uint8_t* out, size_t size) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  for (size_t off = 0; off < size;) {
    const size_t slice = std::min(size - off, kMaxEvpSlice);
    int len = 0;
    // GCM writes each slice whole: the output keeps pace with the input.
    if (EVP_CipherUpdate(ctx, out + off, &len, in + off, static_cast<int>(slice)) != 1 ||
        static_cast<size_t>(len) != slice)
      return fail(direction_ == Direction::Encrypt ? "aes-256-gcm encrypt failed" : "aes-256-gcm decrypt failed");
    off += slice;
  }
  return {};
}

Status Aes256GcmStream::finish_encrypt(std::span<uint8_t, kGcmTagSize> tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t rest[16];
  int len = 0;
  // GCM adds no padding, so finalizing must yield no bytes. The tag can be read only afterwards.
  if (EVP_EncryptFinal_ex(ctx, rest, &len) != 1 || len != 0) return fail("aes-256-gcm encrypt failed");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data()) != 1)
    return fail("aes-256-gcm tag failed");
  return {};
}

Status Aes256GcmStream::finish_decrypt(std::span<const uint8_t, kGcmTagSize> tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // The control call takes a non-const pointer, hence the copy. The tag has to be set before
  // finalizing, which is where it is compared.
  std::array<uint8_t, kGcmTagSize> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, expected.data()) != 1)
    return fail("aes-256-gcm tag failed");
  uint8_t rest[16];
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx, rest, &len) != 1) return fail("aes-256-gcm authentication failed");
  return {};
}

Result<std::string> aes256gcm_encrypt(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                                      std::string_view plaintext, std::string_view aad) {
  auto stream = Aes256GcmStream::begin(Aes256GcmStream::Direction::Encrypt, key, nonce, aad);
  if (!stream) return fail(stream.error());
  // Encrypted straight into the answer, never zero-filled first.
  // The size the operation is handed can exceed the one asked for (g++ 12's
  // library passes the grown capacity), so only the asked size is used.
  std::string out;
  Status sealed;
  // 100 plaintext bytes make this 116, with the tag at offset 100.
  const size_t size = plaintext.size() + kGcmTagSize;
  out.resize_and_overwrite(size, [&](char* data, size_t) {
    auto* o = reinterpret_cast<uint8_t*>(data);
    sealed = stream->update(bytes(plaintext), o, plaintext.size());
    if (sealed) sealed = stream->finish_encrypt(std::span<uint8_t, kGcmTagSize>(o + plaintext.size(), kGcmTagSize));
    return sealed ? size : 0;
  });
  if (!sealed) return fail(sealed.error());
  return out;
}

Result<SecretBytes> aes256gcm_decrypt(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                                      std::string_view data, std::string_view aad) {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes pass: an empty ciphertext whose
  // tag is still checked.
  if (data.size() < kGcmTagSize) return fail("aes-256-gcm ciphertext is too short");
  std::string_view ct = data.substr(0, data.size() - kGcmTagSize);
  const auto tag = std::span<const uint8_t, kGcmTagSize>(bytes(data) + ct.size(), kGcmTagSize);
  auto stream = Aes256GcmStream::begin(Aes256GcmStream::Direction::Decrypt, key, nonce, aad);
  if (!stream) return fail(stream.error());
  // Decrypted straight into the answer, which is handed out only once the
  // tag checks; otherwise it is wiped before it is dropped.
  std::string plain;
  Status opened;
  const size_t size = ct.size();
  plain.resize_and_overwrite(size, [&](char* out, size_t) {
    opened = stream->update(bytes(ct), reinterpret_cast<uint8_t*>(out), ct.size());
    if (opened) opened = stream->finish_decrypt(tag);
    if (opened) return size;
    // update may have written plaintext before the tag failed, so the full size is wiped;
    // returning 0 then leaves the string empty.
    secure_zero(out, size);
    return size_t{0};
  });
  if (!opened) return fail(opened.error());
  return SecretBytes(std::move(plain));
}

}  // namespace crypto
