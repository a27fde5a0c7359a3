/*
 * Tests the device's Ed25519 identity: a 32-byte seed kept as base64 in a keychain item, from
 * which the public key and signatures come. The first use loads the seed, or draws and stores one
 * if the item is missing, and later uses work from the loaded key. Tests plant or inspect the item
 * through the fake's backing store and use its call counts to show when the keychain was touched.
 * Signatures are checked against a published test vector, the openssl command and the project's
 * own verify function. The remaining tests cover payload limits, the reserved tag, damaged seeds,
 * keychain failures and the environment variable that skips the keychain.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/text.hpp"
#include "identity/device_identity.hpp"
#include "store_fakes.hpp"
#include "support/test_support.hpp"

namespace {

using device_identity::DeviceIdentityStore;
using identity_test::FakeStore;
using identity_test::Op;
using testing_support::make_temp_dir;
using testing_support::sh;

constexpr const char* kService = "com.tessivar.desktop.execution-runtime";
constexpr const char* kAccount = "device-ed25519-v1";

// Dereferences the decoder's result unchecked, so it is meant for valid hex literals only.
std::string hex_bytes(std::string_view hex) { return *text::hex_decode(hex); }

TEST(DeviceIdentity, TheKeySurvivesARestartOfTheFileBackedKeychain) {
  auto file = make_temp_dir("keychain") / "secrets.json";
  auto first = DeviceIdentityStore(keychain::make_file_store(file)).public_identity();
  ASSERT_TRUE(first) << first.error();
  // A new store object over the same file stands for a new run: nothing is shared in memory, so
  // equal keys must come from the file.
  auto second = DeviceIdentityStore(keychain::make_file_store(file)).public_identity();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->public_key, second->public_key);
  EXPECT_EQ(first->public_key_fingerprint, second->public_key_fingerprint);
  EXPECT_EQ(first->public_key_algorithm, "ed25519");

  auto stored = keychain::make_file_store(file)->read(kService, kAccount);
  ASSERT_TRUE(stored);
  // 32 bytes make ten groups of three and two bytes over: 11 groups of 4 characters, 44 in all,
  // with one "=" at the end.
  EXPECT_EQ(stored->size(), 44u);
  EXPECT_EQ(stored->back(), '=');
  EXPECT_EQ(first->public_key.size(), 44u);
  // The fingerprint hashes the 32 raw key bytes, not their base64 text.
  EXPECT_EQ(first->public_key_fingerprint, crypto::sha256_hex(*text::base64_decode(first->public_key)));
  // Comparing the dumped text also fixes the order of the keys in the JSON.
  EXPECT_EQ(device_identity::to_json(*first).dump(),
            R"({"public_key":")" + first->public_key + R"(","public_key_fingerprint":")" +
                first->public_key_fingerprint + R"(","public_key_algorithm":"ed25519"})");
}

TEST(DeviceIdentity, Rfc8032TestVector2ThroughTheStoredSeed) {
  auto store = std::make_shared<FakeStore>();
  std::string seed = hex_bytes("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  ASSERT_TRUE(store->backing().write(kService, kAccount, text::base64_encode(seed)));
  DeviceIdentityStore identity(store);
  auto pub = identity.verifying_key();
  ASSERT_TRUE(pub);
  EXPECT_EQ(text::hex_lower(std::string_view(reinterpret_cast<const char*>(pub->data()), 32)),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // The message is the single byte 0x72.
  auto sig = device_identity::device_identity_sign(identity, "\x72");
  ASSERT_TRUE(sig);
  EXPECT_EQ(text::hex_lower(*text::base64_decode(*sig)),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  // A 64-byte signature is 21 groups of three and one byte over, so 22 groups of 4 characters: 88.
  EXPECT_EQ(sig->size(), 88u);
  // Deterministic, and the keychain is read once per run.
  EXPECT_EQ(*identity.sign_bytes("\x72"), *sig);
  // The copy shares the key that was already loaded; signing with it leaves the read count at 1.
  DeviceIdentityStore copy = identity;
  EXPECT_TRUE(copy.sign_bytes("other"));
  EXPECT_EQ(store->calls(Op::Read), 1);
}

TEST(DeviceIdentity, SignatureVerifiesWithOpenssl) {
  DeviceIdentityStore identity(keychain::make_memory_store());
  auto who = identity.public_identity();
  ASSERT_TRUE(who);
  std::string message = "payload to be signed \xe2\x9c\x93";
  auto sig = identity.sign_bytes(message);
  ASSERT_TRUE(sig);
  auto dir = make_temp_dir("openssl");
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix and the 32 bytes.
  testing_support::write_text(dir / "pub.der", hex_bytes("302a300506032b6570032100") + *text::base64_decode(who->public_key));
  testing_support::write_text(dir / "msg", message);
  testing_support::write_text(dir / "sig", *text::base64_decode(*sig));
  // Ed25519 signs the message itself rather than a digest made beforehand, so -rawin is needed to
  // pass the file as it is.
  std::string verify = "cd '" + dir.string() +
                       "' && openssl pkeyutl -verify -pubin -inkey pub.der -keyform DER -rawin -in msg -sigfile sig";
  auto ok = sh(verify + " 2>&1");
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_NE(ok.out.find("Signature Verified Successfully"), std::string::npos) << ok.out;
  // The same signature over a message with one more byte must fail, which shows that the success
  // above depends on the content.
  testing_support::write_text(dir / "msg", message + "!");
  EXPECT_NE(sh(verify + " >/dev/null 2>&1").code, 0);
}

TEST(DeviceIdentity, PayloadLimitsAreCheckedBeforeAnyKeyIsMade) {
  auto store = std::make_shared<FakeStore>();
  DeviceIdentityStore identity(store);
  const char* refused = "device signing payload must be between 1 byte and 1 MiB";
  // One byte over 1 MiB (1,048,576). The same size without the extra byte is accepted below, so
  // the upper limit is inclusive.
  EXPECT_EQ(identity.sign_bytes(std::string(1048577, 'a')).error(), refused);
  EXPECT_EQ(identity.sign_bytes("").error(), refused);
  EXPECT_EQ(store->calls(Op::Read) + store->calls(Op::Write), 0);
  EXPECT_FALSE(store->backing().read(kService, kAccount));
  auto sig = identity.sign_bytes(std::string(1048576, 'a'));
  ASSERT_TRUE(sig) << sig.error();
  // The first accepted payload is what creates the seed, with a single write.
  EXPECT_EQ(store->calls(Op::Write), 1);
}

TEST(DeviceIdentity, ProfileSigningTagIsReservedForProfiles) {
  auto store = std::make_shared<FakeStore>();
  DeviceIdentityStore identity(store);
  std::string tag(device_identity::kVerificationProfileSigningTag);
  ASSERT_EQ(tag.size(), 17u);
  ASSERT_EQ(tag.back(), '\n');
  const char* refused = "device signing payload must not begin with the verification-profile signing tag";
  EXPECT_EQ(device_identity::device_identity_sign(identity, tag + "{\"version\":\"1\"}").error(), refused);
  EXPECT_EQ(identity.sign_bytes(tag).error(), refused);
  EXPECT_EQ(store->calls(Op::Read), 0) << "refused before the key is touched";
  // A payload that merely contains the tag, or a prefix of it, is fine.
  EXPECT_TRUE(identity.sign_bytes("x" + tag));
  // The first 16 of the 17 bytes lack the closing newline, so this does not count as the tag.
  EXPECT_TRUE(identity.sign_bytes(tag.substr(0, 16)));
  // Profiles are signed through their own entry, which demands the tag.
  auto profile_sig = identity.sign_verification_profile_payload(tag + "{}");
  ASSERT_TRUE(profile_sig);
  auto pub = identity.verifying_key();
  auto raw = *text::base64_decode(*profile_sig);
  // The signature comes back as base64, while the verify function takes a fixed array, so the
  // decoded bytes are copied over.
  crypto::Ed25519Signature s{};
  std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(s.data()));
  EXPECT_TRUE(crypto::ed25519_verify(*pub, tag + "{}", s));
  EXPECT_FALSE(identity.sign_verification_profile_payload("{}"));
  // The limit counts the tag too: 17 + 1,048,576 bytes is over, although the part after the tag
  // would fit alone.
  EXPECT_EQ(identity.sign_verification_profile_payload(tag + std::string(1048576, 'a')).error(),
            "device signing payload must be between 1 byte and 1 MiB");
}

TEST(DeviceIdentity, BrokenStoredSeedIsReportedAndLeftAlone) {
  struct Case {
    std::string stored;
    std::string error;
  };
  // One byte short and one byte long decode properly and fail on length; the third text fails in
  // the decoder, so its message has a different prefix.
  const Case cases[] = {
      {text::base64_encode(std::string(31, 'k')), "device signing key has an invalid length"},
      {text::base64_encode(std::string(33, 'k')), "device signing key has an invalid length"},
      {"not base64!", "decode device signing key: the stored text is not canonical standard base64"},
  };
  // Each case gets its own store, so the read and write counts start from zero.
  for (const auto& c : cases) {
    auto store = std::make_shared<FakeStore>();
    ASSERT_TRUE(store->backing().write(kService, kAccount, c.stored));
    DeviceIdentityStore identity(store);
    EXPECT_EQ(identity.public_identity().error(), c.error);
    EXPECT_EQ(identity.sign_bytes("x").error(), c.error);
    EXPECT_EQ(store->calls(Op::Read), 2) << "a failed load leaves the slot empty";
    EXPECT_EQ(store->calls(Op::Write), 0);
    // A damaged seed is not replaced: a new one would silently change the device's public key.
    EXPECT_EQ(*store->backing().read(kService, kAccount), c.stored);
  }
}

TEST(DeviceIdentity, KeychainFailures) {
  auto store = std::make_shared<FakeStore>();
  DeviceIdentityStore identity(store);
  // An unreachable keychain is not taken for a missing item. It ends in an error, not in a new
  // seed that could replace an existing one.
  store->fail_next(Op::Read, keychain::SecretError::unreachable("no bus"));
  EXPECT_EQ(identity.verifying_key().error(),
            "load device signing key: Couldn't access platform secure storage: no bus");
  store->fail_next(Op::Write, keychain::SecretError::failure("disk full"));
  // The read now finds no item, so a seed is drawn, but the write fails and no key is handed out.
  // A key that was not stored would be gone after a restart.
  EXPECT_EQ(identity.verifying_key().error(), "store device signing key: Platform secure storage failure: disk full");
  // The next use draws a fresh seed and stores it.
  auto pub = identity.verifying_key();
  ASSERT_TRUE(pub);
  auto stored = store->backing().read(kService, kAccount);
  ASSERT_TRUE(stored);
  // A fresh store object has to read the item, so equal keys show that the stored seed is the one
  // in use.
  auto again = DeviceIdentityStore(store).verifying_key();
  EXPECT_EQ(*again, *pub);
}

TEST(DeviceIdentity, SkipVariableKeepsTheKeyInMemory) {
  auto store = std::make_shared<FakeStore>();
  ::setenv("NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN", "true", 1);
  auto a = DeviceIdentityStore(store).verifying_key();
  auto b = DeviceIdentityStore(store).verifying_key();
  ::setenv("NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN", "TRUE", 1);
  // Only the lower-case "true" is seen to skip here; "TRUE" falls through to the normal keychain
  // path, which reads once and stores a seed.
  auto c = DeviceIdentityStore(store).verifying_key();
  ::unsetenv("NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN");
  // The variable is unset before this check because a failed ASSERT returns at once and would
  // leave it set for later tests in the process.
  ASSERT_TRUE(a && b && c);
  // Each object made under the skip draws its own seed, so two of them have different keys.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(store->calls(Op::Read), 1) << "only the run with an unrecognised value used the keychain";
  EXPECT_TRUE(store->backing().read(kService, kAccount));
}

}  // namespace
