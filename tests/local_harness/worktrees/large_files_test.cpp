// Content the user's large-file filter (git-lfs, set up as `git lfs install`
// writes it) keeps outside git's objects, with Debian's git-lfs and local bare
// remotes whose large-file stores git-lfs reaches by their paths.
#include "local_harness/worktrees/large_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/time.hpp"
#include "handoff_fixture.hpp"
#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/finalize.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"
#include "local_harness/worktrees/worktree_removal.hpp"
#include "support/http_test_server.hpp"

namespace large_files_test {

using namespace local_harness;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;
using worktree_tests::HandoffRig;
using worktree_tests::must_sh;
using worktree_tests::quoted;
using A = FinalizeWorktreeAction;

const std::string kBasePicture = "the base picture\n";

// The user's set-up: git-lfs installed as `git lfs install` writes it, and a
// repository routing "*.png" to it with one picture pushed (git-lfs's own
// pre-push hook, in the checkout, sends its content to the remote's store).
void with_large_files(HandoffRig& rig) {
  must_sh("git lfs install --skip-repo");
  must_sh("cd " + quoted(rig.checkout) +
          " && printf '*.png filter=lfs diff=lfs merge=lfs -text\\n' > .gitattributes && printf " +
          quoted(fs::path(kBasePicture)) +
          " > base.png && git add . && git commit -qm pictures && git push -q origin main");
}

// Where a store laid out as git-lfs lays it keeps `content`.
fs::path object_of(const fs::path& store, const std::string& content) {
  const std::string oid = crypto::sha256_hex(content);
  return store / oid.substr(0, 2) / oid.substr(2, 2) / oid;
}

bool store_has(const fs::path& store, const std::string& content) {
  const fs::path object = object_of(store, content);
  return fs::is_regular_file(object) && read_text(object) == content;
}

TEST(LargeFiles, APushCarriesNewAndChangedContentWhereTheUsersOwnPushWould) {
  // Where the remote's large-file store is, as the checkout's settings say
  // (the user's) and as the workspace's own say (never taken).
  struct Case {
    std::string name;
    std::string checkout_setting;   // "key value" for git config in the checkout
    bool workspace_names_a_server;  // an .lfsconfig and .git/config of the agent's
    bool to_other_store;            // the content goes to the other bare repository
  };
  for (const Case& c :
       {Case{"the remote's own", "", false, false}, Case{"the checkout's push address", "lfs.pushurl", false, true},
        Case{"not the workspace's .lfsconfig", "", true, false}}) {
    SCOPED_TRACE(c.name);
    HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
    const fs::path other = rig.base / "other.git";
    must_sh("git init -q --bare " + quoted(other));
    if (!c.checkout_setting.empty())
      must_sh("git -C " + quoted(rig.checkout) + " config " + c.checkout_setting + " file://" + other.string());
    if (c.workspace_names_a_server)
      write_text(rig.workspace / ".lfsconfig",
                 "[lfs]\n\turl = file://" + other.string() + "\n\tpushurl = file://" + other.string() + "\n");
    const std::string art = "a new picture\n", changed = "the base picture, retouched\n";
    write_text(rig.workspace / "art.png", art);
    write_text(rig.workspace / "base.png", changed);
    auto state = rig.restored();

    auto pushed = finalize_worktree(*state, HandoffRig::input(A::Push));
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_TRUE(pushed->pushed);
    EXPECT_EQ(rig.remote_tip(), pushed->head_sha);
    // The commit holds pointers; the content is in the store the user's own
    // push sends it to, and in the checkout's.
    EXPECT_NE(rig.sh_in_workspace("git cat-file blob HEAD:art.png"), art);
    const fs::path store = (c.to_other_store ? other : rig.bare) / "lfs" / "objects";
    const fs::path elsewhere = (c.to_other_store ? rig.bare : other) / "lfs" / "objects";
    for (const std::string& content : {art, changed}) {
      EXPECT_TRUE(store_has(store, content)) << content;
      EXPECT_FALSE(store_has(elsewhere, content)) << content;
      EXPECT_TRUE(store_has(rig.checkout / ".git" / "lfs" / "objects", content)) << content;
    }

    // Nothing only the workspace held: the removal on the pushed proof goes.
    ASSERT_TRUE(remove_local_task_files(*state, "t1", false));
    EXPECT_FALSE(fs::exists(rig.workspace));
  }
}

TEST(LargeFiles, AnUploadThatFailsPushesNothing) {
  HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
  // The checkout's large-file server answers nothing.
  must_sh("git -C " + quoted(rig.checkout) + " config lfs.pushurl http://127.0.0.1:9/o/r.git/info/lfs");
  write_text(rig.workspace / "art.png", "a new picture\n");
  auto state = rig.restored();

  auto pushed = finalize_worktree(*state, HandoffRig::input(A::Push));
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(
      pushed.error().starts_with("push the large-file content of art.png to the remote's large-file store failed: "))
      << pushed.error();
  EXPECT_EQ(rig.remote_tip(), "");
  auto task = state->get_task("t1");
  ASSERT_TRUE(**(*task)->finalized.lock());
  EXPECT_FALSE((**(*task)->finalized.lock())->pushed);
}

TEST(LargeFiles, AManagedAccessTokenGoesOnlyToTheCodeHostsStore) {
  HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
  // A server the repository's own settings name, which would ask for the
  // token and so learn it.
  testing_support::HttpTestServer server([](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{401, "Unauthorized", {{"LFS-Authenticate", "Basic realm=\"lfs\""}}};
  });
  write_text(rig.checkout / ".lfsconfig",
             "[lfs]\n\turl = " + server.origin() + "/o/r\n\tpushurl = " + server.origin() + "/o/r\n");
  write_text(rig.workspace / "art.png", "a new picture\n");
  auto state = rig.restored();
  auto prepared = finalize_worktree(*state, HandoffRig::input(A::Prepare));
  ASSERT_TRUE(prepared) << prepared.error();

  const std::string token = "ghs_LargeFileT0kenThatMustStayW1thTheCodeHost";
  const ManagedRepositoryAccess access{"https://github.com/o/r", "x-access-token", token,
                                       timeutil::format_rfc3339(timeutil::now() + std::chrono::hours(1))};
  // The code host's store is the test's local remote, which git-lfs cannot
  // reach as a server: the upload fails, and nothing went elsewhere.
  auto carried =
      carry_large_file_content(rig.workspace, rig.checkout, "o/r", prepared->base_sha, prepared->head_sha, access);
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().find(token), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST(LargeFiles, ContentNoPushCarriedKeepsTheWorkspaceOnEveryProof) {
  const std::string art = "a picture only the workspace has\n";
  // Each proof whose commit names the content: the pushed record the web
  // interface confirmed without a push, and a durable checkpoint whose
  // snapshot holds the pointer alone (as one built by host git with the
  // filter on).
  for (const bool pushed_proof : {true, false}) {
    SCOPED_TRACE(pushed_proof ? "pushed" : "checkpoint");
    HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
    write_text(rig.workspace / "art.png", art);
    auto state = rig.restored();
    if (pushed_proof) {
      ASSERT_TRUE(finalize_worktree(*state, HandoffRig::input(A::Prepare)));
      auto confirmed = finalize_worktree(*state, HandoffRig::input(A::ConfirmRemote));
      ASSERT_TRUE(confirmed) << confirmed.error();
      ASSERT_TRUE(confirmed->pushed);
    } else {
      const std::string snapshot = rig.sh_in_workspace("git add art.png && git stash create");
      auto task = *state->get_task("t1");
      auto digest = workspace_state_digest(rig.workspace);
      ASSERT_TRUE(digest) << digest.error();
      **task->durable_checkpoint.lock() =
          DurableCheckpointProof{std::string(36, 'a'), std::string(text::trim(snapshot)), *digest};
    }
    ASSERT_TRUE(store_has(rig.workspace / ".git" / "lfs" / "objects", art));
    ASSERT_FALSE(store_has(rig.bare / "lfs" / "objects", art));

    auto removed = remove_local_task_files(*state, "t1", false);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(),
              "workspace holds art.png, whose content Git's large-file filter keeps in the workspace's own store "
              "alone: neither the checkout's large-file store holds it nor has a push of the task branch carried "
              "it to the remote's; push the task branch, or once the remote's large-file store holds it fetch it "
              "into the checkout (git lfs fetch), or copy what you need out of the workspace, then retry");
    EXPECT_TRUE(store_has(rig.workspace / ".git" / "lfs" / "objects", art));
    EXPECT_TRUE(state->get_task("t1"));
  }
}

TEST(LargeFiles, ACheckpointCarriesTheContentItself) {
  HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
  const std::string art = "a new picture\n", changed = "the base picture, retouched\n";
  write_text(rig.workspace / "art.png", art);
  write_text(rig.workspace / "base.png", changed);
  auto state = rig.restored();

  auto draft = build_workspace_checkpoint(*state, "t1");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_TRUE(draft->complete());
  // The bundle holds the files as they are, not pointers to a store it
  // does not carry: what a restore from it reads.
  const fs::path bundle = *files::app_data_dir() / "checkpoint-staging" / "t1" / (draft->artifact_digest + ".bundle");
  const fs::path restored = make_temp_dir("restored") / "r";
  must_sh("git clone -q --no-checkout " + quoted(rig.checkout) + " " + quoted(restored) + " && git -C " +
          quoted(restored) + " fetch -q " + quoted(bundle) + " 'refs/*:refs/from-bundle/*'");
  const std::string snapshot = draft->snapshot_commit_sha;
  EXPECT_EQ(must_sh("git -C " + quoted(restored) + " cat-file blob " + snapshot + ":art.png"), art);
  EXPECT_EQ(must_sh("git -C " + quoted(restored) + " cat-file blob " + snapshot + ":base.png"), changed);
}

// git-lfs's pointer text for `content`.
std::string pointer_text(const std::string& content) {
  return "version https://git-lfs.github.com/spec/v1\noid sha256:" + crypto::sha256_hex(content) + "\nsize " +
         std::to_string(content.size()) + "\n";
}

// A pointer whose content neither the workspace's store nor the checkout's
// holds: git-lfs sends nothing for it, even where the remote has it.
TEST(LargeFiles, APointerWhoseContentNoStoreHereHoldsIsNamedUnlessTheBaseNamesIt) {
  struct Case {
    std::string name;
    std::function<void(HandoffRig&)> agent;
    std::string refusal;  // empty: the push goes
  };
  const std::string lost = "content nobody here has\n";
  for (const Case& c : {
           Case{"a pointer written by hand",
                [&](HandoffRig& rig) { write_text(rig.workspace / "art.png", pointer_text(lost)); },
                "workspace holds art.png, a large-file pointer whose content no large-file store here holds (neither "
                "the workspace's nor the checkout's), so a push would name content no one could fetch; where the "
                "remote's large-file store holds it, fetch it into the checkout (git lfs fetch --all), then retry; "
                "else that content is lost, and only work without art.png can be pushed"},
           // The picture moved, its content never fetched into either
           // store: the remote holds it as it holds the base's.
           Case{"the base's picture moved",
                [](HandoffRig& rig) {
                  rig.sh_in_workspace("git cat-file blob HEAD:base.png > moved.png && rm base.png");
                  fs::remove_all(rig.checkout / ".git" / "lfs" / "objects" / "");
                  fs::create_directories(rig.checkout / ".git" / "lfs" / "objects");
                },
                ""},
       }) {
    SCOPED_TRACE(c.name);
    HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
    // Neither store holds the base's picture; the workspace's store stands.
    fs::remove_all(rig.workspace / ".git" / "lfs" / "objects");
    fs::create_directories(rig.workspace / ".git" / "lfs" / "objects");
    c.agent(rig);
    auto state = rig.restored();

    auto pushed = finalize_worktree(*state, HandoffRig::input(A::Push));
    if (c.refusal.empty()) {
      ASSERT_TRUE(pushed) << pushed.error();
      EXPECT_EQ(rig.remote_tip(), pushed->head_sha);
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error(), c.refusal);
      EXPECT_EQ(rig.remote_tip(), "");
    }
  }
}

// The files under `watched_store`, relative to it, at the first rename of
// an atomic write.
fs::path watched_store;
std::optional<std::vector<std::string>> at_rename;
void note_store_files() {
  if (at_rename) return;
  at_rename.emplace();
  for (const auto& entry : fs::recursive_directory_iterator(watched_store))
    if (entry.is_regular_file()) at_rename->push_back(fs::relative(entry.path(), watched_store).string());
  std::ranges::sort(*at_rename);
}

// git-lfs takes a file at an object's place for the object: the copy into
// the checkout's store is made in git-lfs's own temporary folder, so that a
// copy cut short leaves nothing there.
TEST(LargeFiles, TheCopyIntoTheCheckoutsStoreIsWrittenInItsTemporaryFolder) {
  HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
  const std::string art = "a new picture\n";
  write_text(rig.workspace / "art.png", art);
  auto state = rig.restored();
  auto prepared = finalize_worktree(*state, HandoffRig::input(A::Prepare));
  ASSERT_TRUE(prepared) << prepared.error();

  const fs::path lfs = rig.checkout / ".git" / "lfs";
  const std::string base_object = fs::relative(object_of(lfs / "objects", kBasePicture), lfs).string();
  watched_store = lfs;
  at_rename.reset();
  files::set_before_rename_hook(note_store_files);
  auto carried =
      carry_large_file_content(rig.workspace, rig.checkout, "o/r", prepared->base_sha, prepared->head_sha, {});
  files::set_before_rename_hook(nullptr);
  ASSERT_TRUE(carried) << carried.error();
  ASSERT_TRUE(at_rename);
  ASSERT_EQ(at_rename->size(), 2u) << text::join(*at_rename, ", ");
  EXPECT_EQ(at_rename->front(), base_object);
  EXPECT_TRUE(at_rename->back().starts_with("tmp/." + crypto::sha256_hex(art) + ".tmp-")) << at_rename->back();
  EXPECT_TRUE(store_has(lfs / "objects", art));
  EXPECT_TRUE(fs::is_empty(lfs / "tmp"));
  EXPECT_TRUE(store_has(rig.bare / "lfs" / "objects", art));
}

// A copy the checkout's disk cannot take (here a file size limit stands for
// a full disk) says so, rather than blaming the workspace's content.
TEST(LargeFiles, ACopyTheDiskCannotTakeSaysSo) {
  HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
  std::string art;
  while (art.size() < 3 * files::AtomicWriter::kChunk) art += "a large picture's row of pixels\n";
  write_text(rig.workspace / "art.png", art);
  auto state = rig.restored();
  auto prepared = finalize_worktree(*state, HandoffRig::input(A::Prepare));
  ASSERT_TRUE(prepared) << prepared.error();

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = files::AtomicWriter::kChunk / 2;
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto carried =
      carry_large_file_content(rig.workspace, rig.checkout, "o/r", prepared->base_sha, prepared->head_sha, {});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);

  const fs::path lfs = rig.checkout / ".git" / "lfs";
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error(),
            "copy the large-file content of art.png into " + (lfs / "objects").string() + ": " + core::os_error(EFBIG));
  EXPECT_FALSE(fs::exists(object_of(lfs / "objects", art)));
  EXPECT_TRUE(fs::is_empty(lfs / "tmp"));
}

// A file on disk that is itself a pointer, its content left in the
// workspace's own store: the bundle would carry the pointer alone.
TEST(LargeFiles, ACheckpointNamesAPointerOnDiskWhoseContentOnlyTheWorkspaceHolds) {
  HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
  const std::string art = "a picture the agent staged\n", kept = "a picture kept as it is\n";
  write_text(rig.workspace / "art.png", art);
  write_text(rig.workspace / "kept.png", kept);
  // The agent stages it (its content goes to the workspace's store), then
  // writes the staged pointer over the file.
  rig.sh_in_workspace("git add art.png && git cat-file blob :art.png > art.tmp && mv art.tmp art.png");
  ASSERT_TRUE(store_has(rig.workspace / ".git" / "lfs" / "objects", art));
  auto state = rig.restored();

  auto draft = build_workspace_checkpoint(*state, "t1");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_FALSE(draft->complete());
  ASSERT_EQ(draft->exclusions.size(), 1u);
  EXPECT_EQ(draft->exclusions[0].path, "art.png");
  EXPECT_EQ(draft->exclusions[0].reason, "unscannable");
  EXPECT_EQ(draft->approved_untracked_paths, std::vector<std::string>{"kept.png"});
  const std::string snapshot = draft->snapshot_commit_sha;
  EXPECT_EQ(rig.sh_in_workspace("git ls-tree --name-only " + snapshot + " -- art.png"), "");
  EXPECT_EQ(rig.sh_in_workspace("git cat-file blob " + snapshot + ":kept.png"), kept);
  // Without a complete checkpoint, nothing vouches for the removal.
  EXPECT_FALSE(remove_local_task_files(*state, "t1", false));
  EXPECT_TRUE(store_has(rig.workspace / ".git" / "lfs" / "objects", art));
}

TEST(LargeFiles, TheWorkspacesOwnLargeFileSettingsNeverRunAProgram) {
  HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
  const fs::path marker = rig.base / "ran";
  rig.sh_in_workspace("git config lfs.extension.x.clean 'touch " + marker.string() +
                      "' && git config lfs.extension.x.smudge cat && git config lfs.extension.x.priority 0");
  write_text(rig.workspace / "art.png", "a new picture\n");
  auto state = rig.restored();

  auto pushed = finalize_worktree(*state, HandoffRig::input(A::Push));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "worktree Git configuration sets lfs.extension.x.clean; refusing host-owned Git");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(rig.remote_tip(), "");
}

TEST(LargeFilePointer, OnlyGitLfsPointerTextIsAPointer) {
  const std::string oid = std::string(63, 'a') + "b";
  const std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize 12345\n";
  EXPECT_EQ(parse_large_file_pointer(pointer), (LargeFilePointer{"", oid, 12345}));
  EXPECT_EQ(parse_large_file_pointer("version https://git-lfs.github.com/spec/v1\next-0-foo sha256:" + oid +
                                     "\noid sha256:" + oid + "\nsize 0\n"),
            (LargeFilePointer{"", oid, 0}));
  for (const std::string& not_one :
       {pointer.substr(0, pointer.size() - 1), "version https://example.invalid/spec\noid sha256:" + oid + "\nsize 1\n",
        "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid.substr(1) + "\nsize 1\n",
        "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'A') + "\nsize 1\n",
        "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize -1\n",
        "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\n",
        "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize 1\nsize 2\n",
        pointer + std::string(1024, 'x') + "\n", std::string("plain text\n")})
    EXPECT_FALSE(parse_large_file_pointer(not_one)) << not_one;
}

}  // namespace large_files_test
