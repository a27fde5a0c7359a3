// Building and uploading encrypted workspace checkpoints: real git, and an
// HTTPS loopback server trusted through the test authority.
#include "local_harness/worktrees/workspace_checkpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/folder_walk.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/durable_checkpoint.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/task_record.hpp"

namespace {

using namespace local_harness;
using namespace worktree_tests;
using testing_support::file_mode;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using testing_support::write_text;

std::string in(const fs::path& dir, const std::string& line) {
  return std::string(text::trim(must_sh("cd " + quoted(dir) + " && " + line)));
}

// What the staging folder holds, by name, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A workspace (a repository with a tracked key file and a file to delete)
// registered as task "t1" on its HEAD.
class WorkspaceCheckpoint : public testing::Test {
 protected:
  void SetUp() override {
    make_repo(ws);
    fs::create_directories(ws / "keys");
    write_text(ws / "keys" / "server.pem", "public part\n");
    write_text(ws / "gone.txt", "deleted later\n");
    in(ws, "git add -A && git commit -qm more");
    head = in(ws, "git rev-parse HEAD");
    task = testing_support::insert_saved_task(state,
                                              testing_support::task_record("t1", ws, ws, "tessivar-local-t1", head));
  }

  fs::path staging() const { return *files::app_data_dir() / "checkpoint-staging" / "t1"; }
  std::map<std::string, PendingCheckpointArtifact> pending() { return **task->pending_checkpoint_artifacts.lock(); }

  // The snapshot made by hand: a fresh index on HEAD, one add per path, and
  // the commit with the fixed identity and date.
  std::string snapshot_by_hand(const std::vector<std::string>& paths) { return snapshot_by_hand(paths, ws, head); }
  static std::string snapshot_by_hand(const std::vector<std::string>& paths, const fs::path& dir,
                                      const std::string& parent) {
    const fs::path index = make_temp_dir("hand") / "index";
    const std::string env = "GIT_INDEX_FILE=" + quoted(index) + " ";
    in(dir, env + "git read-tree HEAD");
    for (const auto& path : paths)
      in(dir, env + "git --literal-pathspecs add --all -- " + worktree_tests::quoted(fs::path(path)));
    const std::string tree = in(dir, env + "git write-tree");
    return in(dir,
              "GIT_AUTHOR_NAME='Tessivar Checkpoint' GIT_COMMITTER_NAME='Tessivar Checkpoint' "
              "GIT_AUTHOR_EMAIL=checkpoint@tessivar.invalid GIT_COMMITTER_EMAIL=checkpoint@tessivar.invalid "
              "GIT_AUTHOR_DATE=2000-01-01T00:00:00Z GIT_COMMITTER_DATE=2000-01-01T00:00:00Z git commit-tree " +
                  tree + " -p " + parent + " -m 'Tessivar encrypted workspace checkpoint'");
  }

  fs::path ws = make_temp_dir("checkpoint") / "ws";
  std::string head;
  LocalHarnessState state;
  TaskHandle task;
};

TEST_F(WorkspaceCheckpoint, PartialSnapshotLeavesTheWorkspaceAndIndexAlone) {
  write_text(ws / "file.txt", "edited\n");
  fs::remove(ws / "gone.txt");
  write_text(ws / "keys" / "server.pem", "-----BEGIN PRIVATE KEY-----\n");
  std::string generated, lockfile;
  for (int i = 0; generated.size() < 2 * 1024 * 1024; ++i) generated += "line " + std::to_string(i) + "\n";
  for (int i = 0; lockfile.size() < 2 * 1024 * 1024; ++i) lockfile += "  pkg-" + std::to_string(i) + ": 1.0.0\n";
  write_text(ws / "generated.txt", generated);
  write_text(ws / "pnpm-lock.yaml", lockfile);
  write_text(ws / ".env", "A=1\n");
  write_text(ws / "*", "a file named star\n");
  fs::create_symlink("file.txt", ws / "link");
  fs::create_symlink("missing-target", ws / "dangling");
  in(ws, "git add file.txt");  // the real index must stay as it is
  const std::string status_before = in(ws, "git status --porcelain=v1 -z | od -c");
  const std::string index_before = crypto::sha256_hex(read_text(ws / ".git" / "index"));

  auto draft = build_workspace_checkpoint(state, "t1");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(crypto::sha256_hex(read_text(ws / ".git" / "index")), index_before);
  EXPECT_EQ(in(ws, "git status --porcelain=v1 -z | od -c"), status_before);
  EXPECT_EQ(draft->head_sha, head);
  EXPECT_EQ(draft->base_sha, head);
  EXPECT_TRUE(draft->tracked_dirty);
  const std::vector<CheckpointExclusion> excluded = {
      {"keys/server.pem", "secret"}, {".env", "secret"}, {"generated.txt", "unscannable"}, {"link", "unsafe"}};
  EXPECT_EQ(draft->exclusions, excluded);
  EXPECT_EQ(draft->approved_untracked_paths, (std::vector<std::string>{"*", "dangling", "pnpm-lock.yaml"}));
  EXPECT_EQ(draft->environment_digest, checkpoint_environment_digest(ws));

  // The same commit as one add per taken path, with the fixed identity.
  EXPECT_EQ(draft->snapshot_commit_sha, snapshot_by_hand({"file.txt", "gone.txt", "*", "dangling", "pnpm-lock.yaml"}));
  const std::string listed = in(ws, "git ls-tree -r --name-only " + draft->snapshot_commit_sha);
  EXPECT_EQ(listed, "*\ndangling\nfile.txt\nkeys/server.pem\npnpm-lock.yaml");
  EXPECT_EQ(in(ws, "git show " + draft->snapshot_commit_sha + ":keys/server.pem"), "public part");
  EXPECT_EQ(in(ws, "git cat-file -p " + draft->snapshot_commit_sha + ":dangling"), "missing-target");

  // The kept bundle, and nothing else of the build.
  const fs::path bundle = staging() / (draft->artifact_digest + ".bundle");
  const std::string bytes = read_text(bundle);
  EXPECT_EQ(crypto::sha256_hex(bytes), draft->artifact_digest);
  EXPECT_EQ(draft->artifact_size_bytes, bytes.size());
  EXPECT_EQ(draft->encrypted_size_bytes, bytes.size() + 33);
  EXPECT_EQ(names_in(staging()), std::vector<std::string>{draft->artifact_digest + ".bundle"});
  EXPECT_EQ(file_mode(staging()), 0700u);
  EXPECT_EQ(file_mode(staging().parent_path()), 0700u);
  EXPECT_EQ(in(ws, "git for-each-ref refs/tessivar"), "");
  EXPECT_EQ(in(ws, "git bundle list-heads " + quoted(bundle) + " | cut -d' ' -f1"), draft->snapshot_commit_sha);
  in(ws, "git bundle verify -q " + quoted(bundle));

  const PendingCheckpointArtifact entry{draft->snapshot_commit_sha, head, std::nullopt, false};
  EXPECT_EQ(pending(), (std::map<std::string, PendingCheckpointArtifact>{{draft->artifact_digest, entry}}));

  // The answer as the web interface reads it.
  const std::string json = to_json(*draft).dump();
  EXPECT_TRUE(json.starts_with(R"({"task_id":"t1","base_sha":")" + head + R"(","head_sha":")")) << json;
  EXPECT_NE(json.find(R"("tracked_dirty":true,"approved_untracked_paths":["*","dangling","pnpm-lock.yaml"],)"
                      R"("excluded_path_count":4,"completeness":"partial","exclusions":[{"path":"keys/server.pem",)"
                      R"("reason":"secret"},)"),
            std::string::npos)
      << json;

  // A second build of the same state: the same snapshot, one bundle kept.
  auto again = build_workspace_checkpoint(state, "t1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->snapshot_commit_sha, draft->snapshot_commit_sha);
  std::set<std::string> digests = {draft->artifact_digest, again->artifact_digest};
  EXPECT_EQ(names_in(staging()).size(), digests.size());
}

// What the agent leaves in its workspace's index never decides what the
// snapshot holds: in each case the snapshot is the one that a fresh index on
// HEAD and one add per changed path make, and each path holds what the disk
// holds (or, where the disk holds no file, what HEAD does, or nothing).
TEST_F(WorkspaceCheckpoint, TheSnapshotHoldsTheDiskWhateverTheIndexSays) {
  struct Case {
    const char* name;
    std::string setup;  // a shell line in the workspace
    std::vector<std::string> taken;
    std::map<std::string, std::optional<std::string>> holds;  // nullopt: no such path
  };
  const std::vector<Case> cases = {
      {"a staged change edited again on disk",
       "printf 'staged\\n' > file.txt && git add file.txt && printf 'on disk\\n' > file.txt",
       {"file.txt"},
       {{"file.txt", "on disk\n"}}},
      {"a staged change undone on disk",
       "printf 'staged\\n' > file.txt && git add file.txt && printf 'one\\n' > file.txt",
       {},
       {{"file.txt", "one\n"}}},
      {"an assume-unchanged entry whose file was edited",
       "git update-index --assume-unchanged file.txt && printf 'kept locally\\n' > file.txt",
       {"file.txt"},
       {{"file.txt", "kept locally\n"}}},
      {"a skip-worktree entry whose file was edited",
       "git update-index --skip-worktree file.txt && printf 'kept locally\\n' > file.txt",
       {"file.txt"},
       {{"file.txt", "kept locally\n"}}},
      {"a file deleted on disk but not in the index", "rm gone.txt", {"gone.txt"}, {{"gone.txt", std::nullopt}}},
      {"a deletion staged while the file stays on disk",
       "git rm -q --cached gone.txt && printf 'still here\\n' > gone.txt",
       {"gone.txt", "gone.txt"},
       {{"gone.txt", "still here\n"}}},
      {"a new file staged, then deleted from disk",
       "printf 'x\\n' > staged.txt && git add staged.txt && rm staged.txt",
       {},
       {{"staged.txt", std::nullopt}}},
      {"an intent-to-add entry",
       "printf 'new\\n' > new.txt && git add -N new.txt",
       {"new.txt"},
       {{"new.txt", "new\n"}}},
      {"a file where a tracked one was a folder's",
       "rm -r dir && printf 'flat\\n' > dir",
       {"dir/c.txt", "dir"},
       {{"dir", "flat\n"}, {"dir/c.txt", std::nullopt}}},
      {"a sparse checkout with an edit inside it",
       "git sparse-checkout set --no-cone /file.txt && printf 'edited\\n' > file.txt",
       {"file.txt"},
       {{"file.txt", "edited\n"}, {"dir/c.txt", "c\n"}}},
      // Racily clean: the index holds the first content with the stat the
      // second one has (same size, same mtime, the index written in that
      // second), so only its content tells the edit.
      {"an edit of the same size in the second the index was written",
       "printf 'two\\n' > file.txt && git add file.txt && touch -r file.txt .git/stamp && "
       "printf 'six\\n' > file.txt && touch -r .git/stamp file.txt .git/index",
       {"file.txt"},
       {{"file.txt", "six\n"}}},
      {"a split index",
       "git update-index --split-index && printf 'edited\\n' > file.txt",
       {"file.txt"},
       {{"file.txt", "edited\n"}}},
      {"an index of version 4",
       "git update-index --index-version 4 && printf 'edited\\n' > file.txt",
       {"file.txt"},
       {{"file.txt", "edited\n"}}},
      {"an index with an untracked cache",
       "git config core.untrackedCache true && git update-index --untracked-cache && git status -s >/dev/null && "
       "printf 'new\\n' > new.txt",
       {"new.txt"},
       {{"new.txt", "new\n"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path dir = make_repo(make_temp_dir("index-cases") / "ws");
    write_text(dir / "gone.txt", "gone\n");
    write_text(dir / "dir" / "c.txt", "c\n");
    in(dir, "git add -A && git commit -qm more");
    const std::string base = in(dir, "git rev-parse HEAD");
    const std::string id = "case" + std::to_string(i);
    testing_support::insert_saved_task(state, testing_support::task_record(id, dir, dir, "tessivar-local-" + id, base));
    in(dir, c.setup);

    auto draft = build_workspace_checkpoint(state, id);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_TRUE(draft->complete()) << to_json(*draft).dump();
    EXPECT_EQ(in(dir, "git rev-parse " + draft->snapshot_commit_sha + "^{tree}"),
              in(dir, "git rev-parse " + snapshot_by_hand(c.taken, dir, base) + "^{tree}"));
    for (const auto& [path, content] : c.holds) {
      auto shown = testing_support::sh("git -C " + quoted(dir) + " show " + draft->snapshot_commit_sha + ":" + path +
                                       " 2>/dev/null");
      EXPECT_EQ(shown.code == 0 ? std::optional(shown.out) : std::nullopt, content) << path;
    }
  }
}

// A recorded submodule the agent turned into a plain folder of files (its
// gitlink dropped from the index) is carried as those files, as a tracked
// file turned into a folder is; the gitlink itself is left out as unsafe.
TEST_F(WorkspaceCheckpoint, ASubmoduleTurnedIntoAFolderIsCarriedAsItsFiles) {
  in(ws, "git update-index --add --cacheinfo 160000," + head + ",sub && git commit -qm sub");
  const std::string base = in(ws, "git rev-parse HEAD");
  testing_support::insert_saved_task(state, testing_support::task_record("t2", ws, ws, "tessivar-local-t2", base));
  in(ws, "git rm -q --cached sub && mkdir -p sub && printf 'plain\\n' > sub/file.txt");
  auto draft = build_workspace_checkpoint(state, "t2");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->exclusions, (std::vector<CheckpointExclusion>{{"sub", "unsafe"}}));
  EXPECT_EQ(draft->approved_untracked_paths, std::vector<std::string>{"sub/file.txt"});
  EXPECT_EQ(in(ws, "git show " + draft->snapshot_commit_sha + ":sub/file.txt"), "plain");
}

// Names git lists as untracked but will not store (forms of ".git" other
// systems take for it, a link named ".gitmodules"): each is left out and
// named, never missing from a snapshot that says it is whole.
TEST_F(WorkspaceCheckpoint, ANameGitWillNotStoreIsLeftOutByName) {
  const std::vector<std::string> refused = {".GIT", ".gitmodules", "dir/.git.", "git~1"};
  for (const std::string& name : refused)
    if (name != ".gitmodules") write_text(ws / name, "the agent's\n");
  fs::create_symlink("missing-target", ws / ".gitmodules");
  write_text(ws / "new.txt", "new\n");

  auto draft = build_workspace_checkpoint(state, "t1");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_FALSE(draft->complete());
  std::vector<CheckpointExclusion> expected;
  for (const std::string& name : refused) expected.push_back({name, "unsafe"});
  auto excluded = draft->exclusions;
  std::ranges::sort(excluded, {}, &CheckpointExclusion::path);
  EXPECT_EQ(excluded, expected);
  EXPECT_EQ(draft->approved_untracked_paths, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(in(ws, "git show " + draft->snapshot_commit_sha + ":new.txt"), "new");
}

TEST_F(WorkspaceCheckpoint, CleanWorkspaceIsCompleteAndRemembersItsState) {
  auto draft = build_workspace_checkpoint(state, "t1");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_FALSE(draft->tracked_dirty);
  EXPECT_TRUE(draft->approved_untracked_paths.empty());
  EXPECT_TRUE(draft->complete());
  EXPECT_EQ(in(ws, "git rev-parse " + draft->snapshot_commit_sha + "^{tree}"), in(ws, "git rev-parse HEAD^{tree}"));
  EXPECT_NE(to_json(*draft).dump().find(R"("excluded_path_count":0,"completeness":"complete","exclusions":[]})"),
            std::string::npos);
  EXPECT_EQ(pending().at(draft->artifact_digest).workspace_state_digest, *workspace_state_digest(ws));
}

TEST_F(WorkspaceCheckpoint, AFileGitCannotSeeLeavesItPartialUnlessGitIgnoresItsPlace) {
  write_text(ws / "new.txt", "new\n");
  {
    // git lists nothing of it, warns and exits 0.
    const testing_support::DeepFile deep(ws, "precious\n");
    auto draft = build_workspace_checkpoint(state, "t1");
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->approved_untracked_paths, std::vector<std::string>{"new.txt"});
    ASSERT_EQ(draft->exclusions.size(), 1u);
    EXPECT_EQ(draft->exclusions[0].reason, "unscannable");
    EXPECT_TRUE(deep.rel().string().starts_with(draft->exclusions[0].path + "/")) << draft->exclusions[0].path;
    EXPECT_EQ(pending().at(draft->artifact_digest).workspace_state_digest, std::nullopt);
    EXPECT_EQ(deep.read(), "precious\n");
  }
  // Below a folder git ignores it would not be carried anyway.
  write_text(ws / ".git" / "info" / "exclude", "build/\n");
  fs::create_directories(ws / "build");
  const testing_support::DeepFile ignored(ws / "build", "generated\n");
  auto draft = build_workspace_checkpoint(state, "t1");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_TRUE(draft->complete()) << to_json(*draft).dump();
  EXPECT_EQ(pending().at(draft->artifact_digest).workspace_state_digest, *workspace_state_digest(ws));
}

// An excludes file of the workspace's own choosing hides nothing: only the
// user's own is obeyed, as the user's git obeys it.
TEST_F(WorkspaceCheckpoint, AnExcludesFileTheWorkspaceNamesHidesNoWork) {
  write_text(ws / ".git" / "hide", "*\n");
  write_text(testing_support::test_home() / ".config" / "git" / "ignore", "*.log\n");
  in(ws, "git config core.excludesFile .git/hide");
  write_text(ws / "new.txt", "new work\n");
  write_text(ws / "build.log", "ignored by the user\n");
  auto draft = build_workspace_checkpoint(state, "t1");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->approved_untracked_paths, std::vector<std::string>{"new.txt"});
  EXPECT_TRUE(draft->complete());
  // The proof's state follows the new work too.
  write_text(ws / "new.txt", "changed after the build\n");
  EXPECT_NE(pending().at(draft->artifact_digest).workspace_state_digest, *workspace_state_digest(ws));
}

TEST_F(WorkspaceCheckpoint, FoldersGitIgnoresAreNotWalkedUnlessTheyHoldATrackedPath) {
  // An ignored dependency folder: git opens nothing there, so neither a FIFO
  // nor a chain too deep to walk there holds or hides anything.
  write_text(ws / ".git" / "info" / "exclude", "node_modules/\nvendored/\n");
  fs::create_directories(ws / "node_modules" / "pkg");
  ASSERT_EQ(::mkfifo((ws / "node_modules" / "pkg" / ".gitattributes").c_str(), 0600), 0);
  testing_support::make_folder_chain(ws / "node_modules", files::kMaxLinkWalkDepth + 2);
  write_text(ws / "new.txt", "new\n");
  auto draft = build_workspace_checkpoint(state, "t1");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_TRUE(draft->complete()) << to_json(*draft).dump();
  EXPECT_EQ(draft->approved_untracked_paths, std::vector<std::string>{"new.txt"});

  // A file force-added below an ignored folder is tracked: git reads the
  // attributes along its path, so a FIFO there is refused, and only there.
  fs::create_directories(ws / "vendored" / "lib");
  fs::create_directories(ws / "vendored" / "other");
  write_text(ws / "vendored" / "lib" / "keep.txt", "kept\n");
  in(ws, "git add -f vendored/lib/keep.txt && git commit -qm vendored");
  testing_support::insert_saved_task(
      state, testing_support::task_record("t2", ws, ws, "tessivar-local-t2", in(ws, "git rev-parse HEAD")));
  write_text(ws / "vendored" / "lib" / "keep.txt", "edited\n");
  ASSERT_EQ(::mkfifo((ws / "vendored" / "other" / ".gitattributes").c_str(), 0600), 0);
  draft = build_workspace_checkpoint(state, "t2");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(in(ws, "git show " + draft->snapshot_commit_sha + ":vendored/lib/keep.txt"), "edited");
  ASSERT_EQ(::mkfifo((ws / "vendored" / "lib" / ".gitattributes").c_str(), 0600), 0);
  EXPECT_EQ(build_workspace_checkpoint(state, "t2").error(),
            "workspace holds vendored/lib/.gitattributes, a FIFO where Git reads, on which host Git would wait; "
            "delete it, then retry");
}

// What the build leaves out costs git no diff of its content: the binary
// diff is taken only for the state digest of a checkpoint that carries
// every change.
TEST_F(WorkspaceCheckpoint, LeavesOutAChangedBinaryFileWithoutDiffingIt) {
  std::string asset(2 * 1024 * 1024, '\0');  // past the scan limit
  for (size_t i = 0; i < asset.size(); ++i) asset[i] = static_cast<char>(i * 7919 % 251);
  write_text(ws / "asset.bin", asset);
  in(ws, "git add asset.bin && git commit -qm asset");
  const TaskHandle t2 = testing_support::insert_saved_task(
      state, testing_support::task_record("t2", ws, ws, "tessivar-local-t2", in(ws, "git rev-parse HEAD")));
  const fs::path bin = make_temp_dir("logged-git");
  const fs::path calls = bin / "calls.log";
  write_script(bin / "git", "printf '%s\\n' \"$*\" >> " + quoted(calls) + "\nexec /usr/bin/git \"$@\"\n");
  ScopedEnv path("PATH", path_with_front(bin.string()));

  asset[0] = 'x';
  write_text(ws / "asset.bin", asset);
  auto draft = build_workspace_checkpoint(state, "t2");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->exclusions, (std::vector<CheckpointExclusion>{{"asset.bin", "unscannable"}}));
  EXPECT_EQ(read_text(calls).find("--binary"), std::string::npos) << read_text(calls);

  // Carried whole, the state is digested.
  in(ws, "/usr/bin/git checkout -q -- asset.bin");
  write_text(ws / "file.txt", "edited\n");
  draft = build_workspace_checkpoint(state, "t2");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_TRUE(draft->complete()) << to_json(*draft).dump();
  EXPECT_NE(read_text(calls).find("--binary"), std::string::npos);
  EXPECT_EQ((**t2->pending_checkpoint_artifacts.lock()).at(draft->artifact_digest).workspace_state_digest,
            *workspace_state_digest(ws));
}

TEST_F(WorkspaceCheckpoint, RefusalsWriteNothing) {
  EXPECT_EQ(build_workspace_checkpoint(state, "t/1").error(),
            "task id must contain only ASCII letters, numbers, '-' or '_'");
  EXPECT_EQ(build_workspace_checkpoint(state, "t2").error(), "task t2 not found");
  in(ws, "git commit -q --allow-empty -m 'the agent committed'");
  EXPECT_EQ(build_workspace_checkpoint(state, "t1").error(),
            "checkpoint blocked because the harness created Git history; Tessivar checkpoints only uncommitted "
            "workspace state");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(pending().empty());
}

TEST_F(WorkspaceCheckpoint, AFailedBuildLeavesNoIndexBundleOrReference) {
  // A git that writes the bundle and then fails.
  const fs::path bin = make_temp_dir("failing-git");
  write_script(bin / "git",
               "/usr/bin/git \"$@\"; rc=$?; for a in \"$@\"; do [ \"$a\" = bundle ] && "
               "{ echo 'injected bundle failure' >&2; exit 1; }; done; exit $rc\n");
  ScopedEnv path("PATH", path_with_front(bin.string()));
  write_text(ws / "new.txt", "new\n");
  auto r = build_workspace_checkpoint(state, "t1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("injected bundle failure"), std::string::npos) << r.error();
  EXPECT_TRUE(names_in(staging()).empty()) << testing::PrintToString(names_in(staging()));
  EXPECT_EQ(in(ws, "/usr/bin/git for-each-ref refs/tessivar"), "");
  EXPECT_TRUE(pending().empty());
}

// Upload of a built checkpoint to an HTTPS server answering `answer`.
class CheckpointUpload : public WorkspaceCheckpoint {
 protected:
  void SetUp() override {
    WorkspaceCheckpoint::SetUp();
    write_text(ws / "file.txt", "edited\n");
    write_text(ws / "notes.md", "new\n");
    auto built = build_workspace_checkpoint(state, "t1");
    ASSERT_TRUE(built) << built.error();
    draft = *built;
    input.task_id = "t1";
    input.artifact_digest = draft.artifact_digest;
    for (char& c : input.artifact_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    input.data_key = "  " + text::base64_encode(kKey) + "\n";
    input.signed_url = " " + server.origin() + "/o/t1.ckpt?sig=abc&exp=9 ";
    input.content_type = "application/octet-stream";
  }

  void serve(ScriptedResponse r) {
    std::lock_guard lock(mutex);
    answer = std::move(r);
  }

  const std::string kKey = std::string(31, 'k') + "!";
  WorkspaceCheckpointDraft draft;
  UploadWorkspaceCheckpointInput input;
  ScopedEnv trust{"SSL_CERT_FILE", testing_support::test_certificates().ca_cert.string()};
  std::mutex mutex;
  ScriptedResponse answer{200, "OK", {}, "stored"};
  std::function<void()> while_serving = [] {};
  testing_support::HttpTestServer server{[this](const RecordedRequest&) {
                                           while_serving();
                                           std::lock_guard lock(mutex);
                                           return answer;
                                         },
                                         testing_support::HttpTestServer::Tls::On};
};

TEST_F(CheckpointUpload, SendsTheEncryptedBundleAndMarksItUploaded) {
  auto out = upload_workspace_checkpoint(state, input);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->uploaded_size_bytes, draft.artifact_size_bytes + 33);
  EXPECT_EQ(to_json(*out).dump(), R"({"uploaded_size_bytes":)" + std::to_string(draft.encrypted_size_bytes) + "}");
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest sent = server.requests()[0];
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.target, "/o/t1.ckpt?sig=abc&exp=9");
  EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent.header("x-upsert"), "false");
  EXPECT_EQ(sent.body.size(), draft.encrypted_size_bytes);

  // Node opens what was sent into the bundle that git accepts.
  auto opened = testing_support::node_open_checkpoint(kKey, sent.body);
  if (opened) {
    EXPECT_EQ(crypto::sha256_hex(*opened), draft.artifact_digest);
    const fs::path copy = make_temp_dir("opened") / "checkpoint.bundle";
    write_text(copy, *opened);
    in(ws, "git bundle verify -q " + quoted(copy));
  }
  EXPECT_TRUE(pending().at(draft.artifact_digest).uploaded);

  // The upload is what the durability proof waits for.
  const MarkDurableCheckpointInput mark{
      "t1", "0123abcd-0000-0000-0000-00000000000f", draft.artifact_digest, head, draft.snapshot_commit_sha, true};
  EXPECT_TRUE(mark_durable_checkpoint(state, mark));
  if (!opened) GTEST_SKIP() << "node is not installed: the independent decryption was not checked";
}

TEST_F(CheckpointUpload, RefusalsInOrderSendNothing) {
  struct Case {
    std::string name;
    std::function<void(UploadWorkspaceCheckpointInput&)> change;
    std::string error;
  };
  const auto bad_key = [](UploadWorkspaceCheckpointInput& in) { in.data_key = "not base64"; };
  const Case cases[] = {
      {"task id", [](auto& in) { in.task_id = "t 1"; }, "task id must contain only ASCII letters, numbers, '-' or '_'"},
      {"unknown task", [](auto& in) { in.task_id = "t9"; }, "task t9 not found"},
      {"short digest", [](auto& in) { in.artifact_digest.pop_back(); }, "checkpoint artifact digest is invalid"},
      {"not a URL",
       [&](auto& in) {
         bad_key(in);
         in.signed_url = "::";
       },
       "checkpoint signed upload URL is invalid"},
      {"plain http",
       [&](auto& in) {
         bad_key(in);
         in.signed_url = "http://127.0.0.1:1/x";
       },
       "checkpoint upload requires a credential-free HTTPS URL"},
      {"user name",
       [&](auto& in) {
         bad_key(in);
         in.signed_url = "https://u@127.0.0.1:1/x";
       },
       "checkpoint upload requires a credential-free HTTPS URL"},
      {"password",
       [&](auto& in) {
         bad_key(in);
         in.signed_url = "https://:p@127.0.0.1:1/x";
       },
       "checkpoint upload requires a credential-free HTTPS URL"},
      {"content type", [](auto& in) { in.content_type = "application/octet-stream; x=1"; },
       "checkpoint upload content type is invalid"},
      {"not built here",
       [&](auto& in) {
         bad_key(in);
         in.artifact_digest = std::string(64, 'a');
       },
       "checkpoint artifact was not built by this Desktop runtime"},
      {"key", bad_key, "checkpoint data key is invalid"},
      {"31-byte key", [](auto& in) { in.data_key = text::base64_encode(std::string(31, 'k')); },
       "checkpoint data key must contain exactly 32 bytes"},
      {"33-byte key", [](auto& in) { in.data_key = text::base64_encode(std::string(33, 'k')); },
       "checkpoint data key must contain exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    UploadWorkspaceCheckpointInput changed = input;
    c.change(changed);
    auto r = upload_workspace_checkpoint(state, changed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  // A bundle altered after the build is never encrypted nor sent.
  const fs::path bundle = staging() / (draft.artifact_digest + ".bundle");
  std::string bytes = read_text(bundle);
  bytes.back() ^= 1;
  write_text(bundle, bytes);
  EXPECT_EQ(upload_workspace_checkpoint(state, input).error(), "staged checkpoint artifact digest changed");
  fs::remove(bundle);
  EXPECT_TRUE(upload_workspace_checkpoint(state, input).error().starts_with("read staged checkpoint artifact: "));

  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(pending().at(draft.artifact_digest).uploaded);
}

TEST_F(CheckpointUpload, AnswersOutsideSuccessFailWithoutMarking) {
  serve({307, "Temporary Redirect", {{"Location", server.origin() + "/elsewhere"}}, ""});
  EXPECT_EQ(upload_workspace_checkpoint(state, input).error(),
            "checkpoint upload failed with status 307 Temporary Redirect");
  ASSERT_EQ(server.requests().size(), 1u);  // the redirect is not followed
  EXPECT_FALSE(pending().at(draft.artifact_digest).uploaded);

  // The pending artifact vanishes while the service stores the bytes.
  serve({201, "Created", {}, ""});
  while_serving = [this] { (**task->pending_checkpoint_artifacts.lock()).clear(); };
  EXPECT_EQ(upload_workspace_checkpoint(state, input).error(),
            "checkpoint artifact proof disappeared before upload completed");
}

TEST(UploadWorkspaceCheckpointInput, ReadsFiveStrings) {
  auto ok = json::read_as<UploadWorkspaceCheckpointInput>(*json::parse(
      R"({"task_id":"t","artifact_digest":"d","data_key":"k","signed_url":"u","content_type":"c","extra":1})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->content_type, "c");
  auto positional = json::read_as<UploadWorkspaceCheckpointInput>(*json::parse(R"(["t","d","k","u","c"])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->signed_url, "u");
  const std::pair<std::string, std::string> refused[] = {
      {R"({"task_id":"t","artifact_digest":"d","data_key":"k","signed_url":"u"})", "missing field `content_type`"},
      {R"({"task_id":"t","artifact_digest":"d","data_key":"k","signed_url":"u","content_type":null})", "invalid type"},
      {R"(["t","d","k","u"])", "invalid length 4, expected struct UploadWorkspaceCheckpointInput with 5 elements"},
  };
  for (const auto& [text, error] : refused) {
    auto r = json::read_as<UploadWorkspaceCheckpointInput>(*json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
  }
}

}  // namespace
