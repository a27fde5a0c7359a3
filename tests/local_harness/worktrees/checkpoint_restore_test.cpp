// Restoring an encrypted checkpoint: real git bundles, served over HTTPS by
// the loopback test server with the test authority trusted.
#include "local_harness/worktrees/checkpoint_restore.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/files.hpp"
#include "core/text.hpp"
#include "git_fixture.hpp"
#include "local_harness/worktrees/checkpoint_artifact.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/http_test_server.hpp"

namespace checkpoint_restore_test {
namespace {

using namespace local_harness;
using namespace worktree_tests;
using testing_support::file_mode;
using testing_support::make_temp_dir;
using testing_support::ScriptedResponse;

// Exactly 32 bytes, the one length a data key may have: the refusal cases below also try 31 and
// 33.
const std::string kKey(32, 'K');

// Gives the sealing side the raw key, while input_for hands the restore the same key as Base64
// text.
crypto::SecretBytes key_bytes(const std::string& k = kKey) { return crypto::SecretBytes(k); }

// A checkout "root" (origin: a bare remote) whose HEAD, "head", sits on
// "base"; an HTTPS server answering whatever `answer` holds.
class CheckpointRestore : public testing::Test {
 protected:
  // The registry of checkout roots is emptied before it is installed, so roots noted by an earlier
  // test do not count here. The base is read between the two commits, which is what makes it the
  // parent of the head.
  void SetUp() override {
    clear_known_checkout_roots_for_tests();
    install_checkout_root_registry();
    must_sh("git init -q --bare -b main " + quoted(remote));
    make_repo(root, remote.string());
    base = git_out(root, "rev-parse HEAD");
    // The commit is empty, so base and head differ in id but not in content, and the push puts
    // both on origin.
    must_sh("cd " + quoted(root) + " && git commit -q --allow-empty -m two && git push -q origin main");
    head = git_out(root, "rev-parse HEAD");
  }

  // The lock is shared with the server's handler, which reads the answer while it serves a
  // request. An answer stays in place until the next call, so a second request would get it too.
  void serve(ScriptedResponse r) {
    std::lock_guard lock(mutex);
    answer = std::move(r);
  }
  void serve_artifact(const std::string& artifact) { serve({200, "OK", {}, artifact}); }

  // Builds the record that goes with an artifact: the digest is taken over the plain bundle, the
  // size over the sealed artifact. Base and head come from the fixture's checkout, so a test about
  // other commits must overwrite them.
  WorkspaceCheckpointRestoreInput input_for(const std::string& bundle, const std::string& artifact) {
    WorkspaceCheckpointRestoreInput in;
    in.checkpoint_id = "cp-1";
    in.base_sha = base;
    in.head_sha = head;
    in.artifact_digest = crypto::sha256_hex(bundle);
    // A restore that succeeds with this record also shows that a digest in upper case is accepted.
    // The cast to unsigned char keeps std::toupper defined for negative char values.
    for (char& c : in.artifact_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    in.encrypted_size_bytes = artifact.size();
    // The blank and the line break around the Base64 text must be tolerated, since the successful
    // restore is given this very form.
    in.data_key = " " + text::base64_encode(kKey) + "\n";
    // The query plays the part of the signature: the refusal tests search their errors for sig=abc
    // to see that it does not leak.
    in.signed_url = server.origin() + "/artifact?sig=abc&exp=1";
    return in;
  }

  // The usual snapshot, sealed and served; answers the matching input.
  WorkspaceCheckpointRestoreInput serve_snapshot(const std::vector<std::string>& refs = {"refs/tessivar/checkpoints/c1"}) {
    // Kept in the fixture because tests compare the restore with its commit or seal its bundle
    // again; each call replaces the snapshot before it.
    snapshot = testing_support::make_checkpoint_snapshot(root, refs);
    auto artifact = seal_checkpoint_artifact(key_bytes(), snapshot.bundle);
    // EXPECT rather than ASSERT, as a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(artifact);
    serve_artifact(*artifact);
    return input_for(snapshot.bundle, *artifact);
  }

  // The last part is the task id, so this path fits only restores staged for t1.
  fs::path staging() const { return *files::app_data_dir() / "checkpoint-staging" / "t1"; }

  // Nothing of a refused restore stays: no restore reference, no bundle.
  void expect_no_trace() {
    // The staging folder may stay behind but must be empty; it may also be absent, when nothing
    // was ever staged.
    EXPECT_EQ(git_out(root, "for-each-ref refs/tessivar/restores"), "");
    if (fs::exists(staging())) {
      EXPECT_TRUE(fs::is_empty(staging()));
    }
  }

  // Members are built in this order and destroyed in reverse. The paths rest on dir, the
  // certificate variable is set before the server starts, and the mutex and the answer exist
  // before the handler that uses them and outlive it.
  fs::path dir = make_temp_dir("restore");
  fs::path remote = dir / "remote.git";
  fs::path root = dir / "root";
  std::string base, head;
  testing_support::CheckpointSnapshot snapshot;
  // Points the TLS client at the test authority's certificate, so the server is accepted without
  // installing anything on the machine.
  ScopedEnv trust{"SSL_CERT_FILE", testing_support::test_certificates().ca_cert.string()};
  std::mutex mutex;
  ScriptedResponse answer;
  // The request is ignored and a copy of the current answer goes out for any path; what was asked
  // is read back through requests().
  testing_support::HttpTestServer server{[this](const testing_support::RecordedRequest&) {
                                           std::lock_guard lock(mutex);
                                           return answer;
                                         },
                                         testing_support::HttpTestServer::Tls::On};
};

TEST_F(CheckpointRestore, ImportsTheSnapshotAndReleasingLeavesNothing) {
  const auto in = serve_snapshot();
  auto staged = stage_workspace_checkpoint_restore(root, "t1", std::nullopt, in);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->snapshot_commit(), snapshot.commit);
  EXPECT_EQ(staged->head_commit(), head);
  EXPECT_TRUE(staged->restore_ref().starts_with("refs/tessivar/restores/t1/"));
  // The prefix has 26 characters, so the whole name has 50: the last 24 are chosen by the restore,
  // not by its caller.
  EXPECT_EQ(staged->restore_ref().size(), std::string("refs/tessivar/restores/t1/").size() + 24);
  EXPECT_EQ(git_out(root, "rev-parse " + staged->restore_ref()), snapshot.commit);
  EXPECT_EQ(staged->bundle_path().parent_path(), staging());
  // The bundle lies on disk decrypted, so only its owner may read it, and the two folders above it
  // are closed to others as well.
  EXPECT_EQ(file_mode(staged->bundle_path()), 0600u);
  EXPECT_EQ(file_mode(staging()), 0700u);
  EXPECT_EQ(file_mode(staging().parent_path()), 0700u);
  ASSERT_EQ(server.requests().size(), 1u);
  // The query must arrive unchanged, because a signed address does not work without its signature.
  EXPECT_EQ(server.requests()[0].target, "/artifact?sig=abc&exp=1");

  // One owner: a moved-from restore releases nothing.
  StagedCheckpointRestore owner = std::move(*staged);
  // Overwriting the result destroys the moved-from restore inside it. If that one still released
  // anything, the reference checked next would be gone.
  staged = fail("gone");
  EXPECT_EQ(git_out(root, "rev-parse " + owner.restore_ref()), snapshot.commit);
  // Copied before the release, so that the path can still be checked afterwards.
  const fs::path bundle = owner.bundle_path();
  owner.release();
  EXPECT_FALSE(fs::exists(bundle));
  expect_no_trace();
  EXPECT_TRUE(fs::exists(staging()));  // the folder stays
}

// Each case breaks one field of a record that would otherwise restore, with a good artifact
// waiting on the server, so the refusal can only come from that field.
TEST_F(CheckpointRestore, TheRecordAndTheAddressAreCheckedBeforeAnyRequest) {
  const auto good = serve_snapshot();
  struct Case {
    std::function<void(WorkspaceCheckpointRestoreInput&)> change;
    std::string error;
  };
  const std::string https_only = "checkpoint download requires an HTTPS signed URL";
  const std::string o = server.origin().substr(std::string("https://").size());
  // The digest cases with 'g' and with a leading blank keep all 64 characters, so the characters
  // are refused, not the length; unlike the data key, a digest may not carry blanks. The size
  // 524'288'034 is one more than the largest that the next test gets past this check. A short head
  // is reported with the text for the base SHA. The last base is well formed, but neither the
  // checkout nor origin has it.
  const Case cases[] = {
      {[](auto& in) { in.checkpoint_id = "cp.1"; }, "checkpoint identity is invalid"},
      {[](auto& in) { in.checkpoint_id = std::string(129, 'c'); }, "checkpoint identity is invalid"},
      {[](auto& in) { in.head_sha = "abc"; }, "base SHA must be a full 40-character Git object id"},
      {[](auto& in) { in.artifact_digest.pop_back(); }, "checkpoint artifact digest is invalid"},
      {[](auto& in) { in.artifact_digest[0] = 'g'; }, "checkpoint artifact digest is invalid"},
      {[](auto& in) { in.artifact_digest = " " + in.artifact_digest.substr(1); }, "checkpoint artifact digest is invalid"},
      {[](auto& in) { in.encrypted_size_bytes = 0; }, "checkpoint encrypted size exceeds policy"},
      {[](auto& in) { in.encrypted_size_bytes = 524'288'034; }, "checkpoint encrypted size exceeds policy"},
      {[](auto& in) { in.signed_url = "not a url"; }, "checkpoint signed download URL is invalid"},
      {[&](auto& in) { in.signed_url = "http://" + o + "/artifact"; }, https_only},
      {[&](auto& in) { in.signed_url = "https://user@" + o + "/artifact"; }, https_only},
      {[&](auto& in) { in.signed_url = "https://:pw@" + o + "/artifact"; }, https_only},
      {[&](auto& in) { in.signed_url = "https://" + o + "/artifact#part"; }, https_only},
      {[](auto& in) { in.base_sha = std::string(40, 'e'); }, "checkpoint base commit is unavailable in the target repository"},
  };
  for (const Case& c : cases) {
    auto in = good;
    c.change(in);
    auto r = stage_workspace_checkpoint_restore(root, "t1", std::nullopt, in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().find("sig=abc"), std::string::npos);
  }
  // Even the missing base was refused before the download, so the server saw nothing at all.
  EXPECT_TRUE(server.requests().empty());
  expect_no_trace();
}

TEST_F(CheckpointRestore, DownloadAndDecryptionRefusals) {
  const auto good = serve_snapshot();
  // serve_snapshot does not hand out its artifact, so the bundle is sealed again. The recorded
  // size still fits, as the plaintext is the same.
  auto sealed = seal_checkpoint_artifact(key_bytes(), snapshot.bundle);
  ASSERT_TRUE(sealed);
  const std::string artifact = *sealed;
  std::string flipped = artifact;
  // Changes one bit and leaves the length alone, so the size check passes and authentication has
  // to notice it.
  flipped[40] = static_cast<char>(flipped[40] ^ 0x20);

  struct Case {
    std::string name;
    ScriptedResponse response;
    std::function<void(WorkspaceCheckpointRestoreInput&)> change;
    std::string error;
  };
  auto same = [](WorkspaceCheckpointRestoreInput&) {};
  const std::string truncated = "checkpoint ciphertext is truncated or invalid";
  // The two size rows change the record and keep the body. With the last response flag set, a body
  // one byte off gets past the size comparison and fails as truncated instead. A 32-byte key is 44
  // Base64 characters with one '=' at the end; the padding row keeps 43 and puts a dot there. The
  // wrong key has the right length, so only authentication refuses it, and the other digest is
  // noticed only once decryption has succeeded.
  const Case cases[] = {
      {"redirect", {302, "Found", {{"Location", "/elsewhere"}}, ""}, same,
       "checkpoint download failed with status 302 Found"},
      {"not found", {404, "Not Found", {}, "no"}, same, "checkpoint download failed with status 404 Not Found"},
      {"announced size differs", {200, "OK", {}, artifact}, [](auto& in) { in.encrypted_size_bytes += 1; },
       "checkpoint download size did not match its immutable record"},
      {"largest record size", {200, "OK", {}, artifact}, [](auto& in) { in.encrypted_size_bytes = 524'288'033; },
       "checkpoint download size did not match its immutable record"},
      {"one byte short", {200, "OK", {}, artifact.substr(0, artifact.size() - 1), true}, same, truncated},
      {"one byte long", {200, "OK", {}, artifact + "x", true}, same, truncated},
      {"no magic", {200, "OK", {}, "TVCP2" + artifact.substr(5)}, same, truncated},
      {"key of 31 bytes", {200, "OK", {}, artifact},
       [](auto& in) { in.data_key = text::base64_encode(std::string(31, 'K')); },
       "checkpoint data key must contain exactly 32 bytes"},
      {"key of 33 bytes", {200, "OK", {}, artifact},
       [](auto& in) { in.data_key = text::base64_encode(std::string(33, 'K')); },
       "checkpoint data key must contain exactly 32 bytes"},
      {"bad padding", {200, "OK", {}, artifact},
       [](auto& in) { in.data_key = text::base64_encode(kKey).substr(0, 43) + "."; }, "checkpoint data key is invalid"},
      {"wrong key", {200, "OK", {}, artifact},
       [](auto& in) { in.data_key = text::base64_encode(std::string(32, 'W')); }, "checkpoint authentication failed"},
      {"flipped byte", {200, "OK", {}, flipped}, same, "checkpoint authentication failed"},
      {"digest differs", {200, "OK", {}, artifact},
       [](auto& in) { in.artifact_digest = crypto::sha256_hex("other"); },
       "checkpoint plaintext digest did not match its immutable record"},
  };
  // The answer is replaced before each restore, so the artifact that serve_snapshot put on the
  // server is not downloaded here.
  for (const Case& c : cases) {
    serve(c.response);
    auto in = good;
    c.change(in);
    auto r = stage_workspace_checkpoint_restore(root, "t1", std::nullopt, in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(r.error().find("sig=abc"), std::string::npos);
    // Checked after each row, since a leftover would otherwise be blamed on a later one.
    expect_no_trace();
  }
  // Only one request each: the redirect was not followed.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(CheckpointRestore, ABodyPastTheCapIsCutOffAsItArrives) {
  const auto good = serve_snapshot();
  // With the cap lowered to 1000, 4096 bytes are enough to pass it. The error names the local size
  // policy and not a mismatch with the record, so the cap is what stopped the download.
  serve({200, "OK", {}, std::string(4096, 'x'), true});
  CheckpointDownloadLimits limits;
  limits.received_cap = 1000;
  auto r = stage_workspace_checkpoint_restore(root, "t1", std::nullopt, good, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "checkpoint download exceeded the local size policy");
  expect_no_trace();
}

TEST_F(CheckpointRestore, BundleRefusalsLeaveNoReferenceAndNoBundle) {
  struct Case {
    std::vector<std::string> refs;
    std::function<void(WorkspaceCheckpointRestoreInput&)> change;
    std::string error;
  };
  auto same = [](WorkspaceCheckpointRestoreInput&) {};
  // "checkpointsX" shows that the allowed prefix has to end at a slash. In the last row head and
  // base are the same commit, so the descent holds and only the parent of the snapshot, the real
  // head, is wrong.
  const Case cases[] = {
      {{}, same, "checkpoint bundle must contain exactly one snapshot ref"},
      {{"refs/tessivar/checkpoints/a", "refs/tessivar/checkpoints/b"}, same,
       "checkpoint bundle must contain exactly one snapshot ref"},
      {{"refs/heads/main"}, same, "checkpoint bundle contains an unauthorized ref"},
      {{"refs/tessivar/checkpointsX"}, same, "checkpoint bundle contains an unauthorized ref"},
      // The snapshot sits on the head, not on the base.
      {{"refs/tessivar/checkpoints/c1"}, [this](auto& in) { in.head_sha = base; },
       "checkpoint snapshot parent does not match its recorded head"},
  };
  for (const Case& c : cases) {
    auto in = serve_snapshot(c.refs);
    c.change(in);
    auto r = stage_workspace_checkpoint_restore(root, "t1", std::nullopt, in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    expect_no_trace();
  }

  // A bundle whose prerequisite the repository lacks. A repository made
  // like the fixture's within the same second has the very same first
  // commit, so the other one gets a commit of its own.
  const fs::path other = make_repo(dir / "other");
  must_sh("cd " + quoted(other) + " && git commit -q --allow-empty -m other");
  auto foreign = testing_support::make_checkpoint_snapshot(other, {"refs/tessivar/checkpoints/c1"});
  auto artifact = seal_checkpoint_artifact(key_bytes(), foreign.bundle);
  ASSERT_TRUE(artifact);
  serve_artifact(*artifact);
  // The record still names the base and head of root, so those checks pass and the bundle itself
  // is refused.
  auto r = stage_workspace_checkpoint_restore(root, "t1", std::nullopt, input_for(foreign.bundle, *artifact));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("checkpoint bundle is not valid for this repository: ")) << r.error();
  expect_no_trace();
}

TEST_F(CheckpointRestore, HeadMustDescendFromTheBase) {
  // A base on a side line that the head does not contain.
  must_sh("cd " + quoted(root) + " && git checkout -q -b side " + base +
          " && git commit -q --allow-empty -m side && git push -q origin side && git checkout -q main");
  // The checkout is back on main by now, so the snapshot made next sits on the recorded head and
  // not on the side line.
  const std::string side = git_out(root, "rev-parse side");
  auto in = serve_snapshot();
  // This commit exists in root, so it is not refused as unavailable. It shares its parent with the
  // head but is no ancestor of it.
  in.base_sha = side;
  auto r = stage_workspace_checkpoint_restore(root, "t1", std::nullopt, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "checkpoint head is not descended from its recorded base");
  expect_no_trace();
}

TEST_F(CheckpointRestore, AMissingBaseIsFetchedFromOriginOnce) {
  // The base (and head) exists only on origin.
  const fs::path pusher = dir / "pusher";
  // Committing and pushing from a second checkout moves origin ahead while root knows nothing of
  // the new commit.
  must_sh("git clone -q " + quoted(remote) + " " + quoted(pusher) + " && cd " + quoted(pusher) +
          " && git -c user.email=p@x -c user.name=P commit -q --allow-empty -m three && git push -q origin main");
  const std::string three = git_out(pusher, "rev-parse HEAD");
  // Makes sure that root really lacks the commit; otherwise the restore could succeed without any
  // fetch.
  ASSERT_NE(testing_support::sh("cd " + quoted(root) + " && git cat-file -e " + three).code, 0);
  // Made in the clone, the only checkout that has the parent this snapshot needs.
  auto snap = testing_support::make_checkpoint_snapshot(pusher, {"refs/tessivar/checkpoints/c1"});
  auto artifact = seal_checkpoint_artifact(key_bytes(), snap.bundle);
  ASSERT_TRUE(artifact);
  serve_artifact(*artifact);
  auto in = input_for(snap.bundle, *artifact);
  // Base and head are one commit here, so a head equal to its base must count as descended from
  // it.
  in.base_sha = three;
  in.head_sha = three;
  auto staged = stage_workspace_checkpoint_restore(root, "t1", std::nullopt, in);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(git_out(root, "rev-parse " + staged->restore_ref()), snap.commit);
}

}  // namespace
}  // namespace checkpoint_restore_test
