// The encrypted checkpoint format, against itself and against node's own
// AES-256-GCM.
#include "local_harness/worktrees/checkpoint_artifact.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "git_fixture.hpp"
#include "support/checkpoint_fixture.hpp"

namespace {

using namespace local_harness;
using namespace worktree_tests;

crypto::SecretBytes test_key() {
  std::string k(32, '\0');
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(i * 7 + 1);
  return crypto::SecretBytes(std::move(k));
}

TEST(CheckpointArtifact, SealsWithAFreshNonceAndOpensToTheSameBundle) {
  const auto key = test_key();
  const std::string bundle(1000, 'b');
  auto a = seal_checkpoint_artifact(key, bundle);
  auto b = seal_checkpoint_artifact(key, bundle);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 1033u);
  EXPECT_TRUE(a->starts_with("TVCP1"));
  EXPECT_NE(a->substr(5, 12), b->substr(5, 12));
  EXPECT_NE(*a, *b);
  for (const std::string* artifact : {&*a, &*b}) {
    auto plain = open_checkpoint_artifact(key, *artifact);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->view(), bundle);
  }
  EXPECT_TRUE(checkpoint_digest_matches(bundle, text::ascii_lower(crypto::sha256_hex(bundle))));
  std::string upper = crypto::sha256_hex(bundle);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(checkpoint_digest_matches(bundle, upper));
  EXPECT_FALSE(checkpoint_digest_matches(bundle + "x", upper));

  // The empty bundle: exactly the framing.
  auto empty = seal_checkpoint_artifact(key, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kCheckpointFramingBytes);
  auto opened = open_checkpoint_artifact(key, *empty);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->empty());
}

TEST(CheckpointArtifact, AnyAlteredByteOrAWrongKeyFailsAuthentication) {
  const auto key = test_key();
  auto artifact = seal_checkpoint_artifact(key, "bundle bytes");
  ASSERT_TRUE(artifact);
  // Nonce, ciphertext and tag alike.
  for (size_t at = 5; at < artifact->size(); ++at) {
    std::string altered = *artifact;
    altered[at] = static_cast<char>(altered[at] ^ 0x01);
    auto r = open_checkpoint_artifact(key, altered);
    ASSERT_FALSE(r) << "byte " << at;
    EXPECT_EQ(r.error(), "checkpoint authentication failed");
  }
  std::string other(32, 'k');
  auto wrong = open_checkpoint_artifact(crypto::SecretBytes(other), *artifact);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "checkpoint authentication failed");

  for (const std::string& bad : {std::string("TVCP1") + std::string(27, 'x'), "TVCP2" + artifact->substr(5)}) {
    auto r = open_checkpoint_artifact(key, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "checkpoint ciphertext is truncated or invalid");
  }
}

TEST(CheckpointArtifact, DataKeyIsStrictBase64OfThirtyTwoBytes) {
  const std::string k32 = text::base64_encode(std::string(32, 'k'));
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {k32, nullptr},
      {" \n" + k32 + "\t ", nullptr},
      {text::base64_encode(std::string(31, 'k')), "checkpoint data key must contain exactly 32 bytes"},
      {text::base64_encode(std::string(33, 'k')), "checkpoint data key must contain exactly 32 bytes"},
      {k32.substr(0, k32.size() - 1), "checkpoint data key is invalid"},          // padding dropped
      {k32.substr(0, k32.size() - 1) + "*", "checkpoint data key is invalid"},    // wrong padding character
      {text::base64url_encode(std::string(32, '\xfb')), "checkpoint data key is invalid"},  // URL alphabet
      {"", "checkpoint data key must contain exactly 32 bytes"},
  };
  for (const Case& c : cases) {
    auto r = read_checkpoint_data_key(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->view(), std::string(32, 'k'));
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(CheckpointArtifact, InteroperatesWithNodeAesGcm) {
  if (testing_support::sh("command -v node >/dev/null 2>&1").code != 0) GTEST_SKIP() << "node is not installed";
  const auto key = test_key();
  std::string bundle;
  for (int i = 0; i < 5000; ++i) bundle.push_back(static_cast<char>(i * 31));
  // Node writes, we read.
  auto from_node = testing_support::node_seal_checkpoint(key.view(), bundle);
  ASSERT_TRUE(from_node);
  auto ours = open_checkpoint_artifact(key, *from_node);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours->view(), bundle);

  // We write, node reads.
  auto sealed = seal_checkpoint_artifact(key, bundle);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(testing_support::node_open_checkpoint(key.view(), *sealed), bundle);
}

}  // namespace
