/*
 * Checks hashing, signing, authenticated encryption, random bytes and the secret holder. Hashes
 * and signatures are compared with known answers, while encryption is checked by opening what it
 * sealed and by altering one input at a time. Two small helpers convert between hex text and the
 * byte forms the calls use.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace {

template <size_t N>
std::array<uint8_t, N> from_hex(std::string_view hex) {
  // The text must be valid hex for at most N bytes, because the copy does not check the size of
  // out. Fewer bytes leave zeros at the end.
  std::string bytes = *text::hex_decode(hex);
  std::array<uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string hex(std::span<const uint8_t> b) {
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

TEST(Crypto, Sha256) {
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  crypto::Sha256 h;
  // Feeding the text in pieces must give the same digest as hashing it in one call.
  h.update("a");
  h.update("bc");
  auto d = h.finish();
  EXPECT_EQ(hex(d), crypto::sha256_hex("abc"));
}

TEST(Crypto, Ed25519KnownAnswer) {
  // RFC 8032, section 7.1, test 2.
  auto seed = from_hex<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  auto pub = crypto::ed25519_public_key(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex(*pub), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  auto sig = crypto::ed25519_sign(seed, "\x72");
  ASSERT_TRUE(sig);
  EXPECT_EQ(hex(*sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(crypto::ed25519_verify(*pub, "\x72", *sig));
  // The message differs from the signed one in a single bit, 0x72 against 0x73.
  EXPECT_FALSE(crypto::ed25519_verify(*pub, "\x73", *sig));
}

TEST(Crypto, AesGcmReleasesNothingUnlessTheTagChecks) {
  auto key = from_hex<32>(std::string(64, '1'));
  auto nonce = from_hex<12>(std::string(24, '2'));
  auto sealed = crypto::aes256gcm_encrypt(key, nonce, "secret bundle", "aad");
  ASSERT_TRUE(sealed);
  // GCM adds no padding, so 13 bytes of text grow only by the tag.
  EXPECT_EQ(sealed->size(), 13u + crypto::kGcmTagSize);
  auto opened = crypto::aes256gcm_decrypt(key, nonce, *sealed, "aad");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), "secret bundle");

  std::string tampered = *sealed;
  tampered[0] ^= 1;
  EXPECT_FALSE(crypto::aes256gcm_decrypt(key, nonce, tampered, "aad"));
  // The associated data is not part of the sealed bytes, yet opening needs the same text.
  EXPECT_FALSE(crypto::aes256gcm_decrypt(key, nonce, *sealed, "other aad"));
  EXPECT_FALSE(crypto::aes256gcm_decrypt(key, nonce, "short"));

  // Every length around the string's inline and growth sizes seals to its
  // own length plus the tag and opens back whole.
  for (size_t n = 0; n <= 80; ++n) {
    std::string plain(n, 'p');
    auto s = crypto::aes256gcm_encrypt(key, nonce, plain, "aad");
    ASSERT_TRUE(s) << n;
    EXPECT_EQ(s->size(), n + crypto::kGcmTagSize) << n;
    auto o = crypto::aes256gcm_decrypt(key, nonce, *s, "aad");
    ASSERT_TRUE(o) << n;
    EXPECT_EQ(o->view(), plain) << n;
  }
}

TEST(Crypto, RandomAndZeroing) {
  EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
  // Two equal draws of 16 random bytes have a chance of one in 2^128.
  EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));
  // A request larger than one read of the source is filled to its end.
  std::string large = crypto::random_bytes(size_t{1} << 22);
  ASSERT_EQ(large.size(), size_t{1} << 22);
  // A tail of 64 zero bytes would mean that filling stopped early.
  EXPECT_NE(large.substr(large.size() - 64), std::string(64, '\0'));
  crypto::SecretBytes s(std::string("abc"));
  crypto::SecretBytes moved = std::move(s);
  // Moving must empty the source, so the secret is left in one holder only.
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.view(), "abc");
}

}  // namespace
