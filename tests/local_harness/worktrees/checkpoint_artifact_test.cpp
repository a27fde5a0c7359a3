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

// An artifact as earlier releases sealed it, kept byte for byte: the sealers
// and openers that work in the buffer's own storage must leave the format as
// it was.
TEST(CheckpointArtifact, AnArtifactSealedByAnEarlierReleaseStillOpens) {
  const auto artifact = text::hex_decode(
      "5456435031a0a1a2a3a4a5a6a7a8a9aaab725f91a287e372d936cb4e79beb8fd1bf6fcdd59f33739fd1373f9cb62fb64b44a674e1ccc0d"
      "ff1a5c4572cca4fd753e6269c03d074d0d8c22b38f0b64");
  ASSERT_TRUE(artifact);
  const std::string bundle = "# v2 git bundle\nsealed by an earlier release\n";
  auto opened = open_checkpoint_artifact(test_key(), *artifact);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), bundle);
  auto in_place = open_checkpoint_artifact_in_place(test_key(), *artifact);
  ASSERT_TRUE(in_place) << in_place.error();
  EXPECT_EQ(in_place->view(), bundle);
}

// The forms that work in the buffer's own storage against the plain ones, at
// sizes around the in-place opener's pieces.
TEST(CheckpointArtifact, SealingAndOpeningInPlaceMatchThePlainForms) {
  const auto key = test_key();
  const fs::path dir = testing_support::make_temp_dir("bundles");
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200001}}) {
    std::string bundle;
    for (size_t i = 0; i < size; ++i) bundle.push_back(static_cast<char>(i * 131 + i / 7));
    const fs::path file = dir / ("b" + std::to_string(size));
    testing_support::write_text(file, bundle);
    auto read = BundleForSealing::read(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->bundle(), bundle);
    auto from_file = seal_checkpoint_artifact(key, std::move(*read));
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(from_file->size(), size + kCheckpointFramingBytes);
    EXPECT_TRUE(from_file->starts_with("TVCP1"));
    auto plain = open_checkpoint_artifact(key, *from_file);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->view(), bundle) << size;

    auto sealed = seal_checkpoint_artifact(key, BundleForSealing::copy_of(bundle));
    ASSERT_TRUE(sealed);
    auto opened = open_checkpoint_artifact_in_place(key, *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->view(), bundle) << size;
    // Any altered byte fails, and nothing of the bundle comes back.
    std::string altered = *sealed;
    altered[altered.size() / 2 + 3] ^= 0x20;
    auto refused = open_checkpoint_artifact_in_place(key, altered);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "checkpoint authentication failed");
  }
  auto missing = BundleForSealing::read(dir / "absent");
  EXPECT_FALSE(missing);
  auto wrong_key = seal_checkpoint_artifact(crypto::SecretBytes(std::string(31, 'k')), BundleForSealing::copy_of("b"));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), "checkpoint data key must contain exactly 32 bytes");
}

// A bundle read from its file is read into exactly the room its artifact
// needs: the artifact's buffer is never moved into a larger one on the way
// (a copy of the whole bundle, and twice its memory held). Sizes around the
// reader's 1 MiB pieces.
TEST(CheckpointArtifact, ReadingABundleNeverMovesItIntoALargerBuffer) {
  const auto key = test_key();
  const fs::path dir = testing_support::make_temp_dir("bundles");
  constexpr size_t kMiB = size_t{1} << 20;
  for (size_t size : {size_t{0}, size_t{40}, kMiB - 17, kMiB, kMiB + 1, 3 * kMiB + 5}) {
    const std::string bundle(size, 'q');
    const fs::path file = dir / ("b" + std::to_string(size));
    testing_support::write_text(file, bundle);
    auto read = BundleForSealing::read(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->bundle(), bundle);
    auto artifact = seal_checkpoint_artifact(key, std::move(*read));
    ASSERT_TRUE(artifact) << artifact.error();
    EXPECT_EQ(artifact->size(), size + kCheckpointFramingBytes);
    EXPECT_EQ(artifact->capacity(), size + kCheckpointFramingBytes) << size;
  }
  // A file longer than its size said (the kernel's files say 0) is still read
  // whole: the buffer grows for what the size did not announce.
  auto announced_nothing = BundleForSealing::read("/proc/self/maps");
  ASSERT_TRUE(announced_nothing) << announced_nothing.error();
  EXPECT_GT(announced_nothing->bundle().size(), 100u);
  EXPECT_TRUE(announced_nothing->bundle().ends_with("\n"));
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
