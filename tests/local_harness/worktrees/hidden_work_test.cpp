// Work that git's listings miss (the workspace's own settings hide it, or it
// lies where git takes a folder for a submodule's), through
// the roads that decide what a checkpoint carries and what evidence shows:
// the checkpoint build, the durable mark and the removal. Each hidden edit
// is carried by a complete checkpoint, or the checkpoint is partial; and no
// removal deletes it.
#include <gtest/gtest.h>

#include <functional>

#include "core/text.hpp"
#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/durable_checkpoint.hpp"
#include "local_harness/worktrees/finalize.hpp"
#include "local_harness/worktrees/handoff_fixture.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"
#include "local_harness/worktrees/worktree_removal.hpp"

namespace hidden_work_test {
namespace {

using namespace local_harness;
using worktree_tests::HandoffRig;
using worktree_tests::must_sh;
using worktree_tests::quoted;

constexpr const char* kNoEvidence =
    "remove local files requires an unchanged durable checkpoint, an unchanged pushed HEAD, or clean unstarted "
    "workspace proof";

// The rig's checkout with a submodule "lib", its repository served beside
// the rig's, and file transport allowed for it.
void with_submodule(HandoffRig& r, const std::string& gitmodules_ignore = "") {
  const fs::path lib = r.served / "o" / "lib";
  must_sh("git init -q --bare -b main " + quoted(lib));
  worktree_tests::make_repo(r.base / "lib-work", lib.string());
  must_sh("cd " + quoted(r.base / "lib-work") + " && git push -q origin main");
  must_sh("git config --global protocol.file.allow always");
  std::string line = "cd " + quoted(r.checkout) + " && git submodule add -q https://github.com/o/lib lib";
  if (!gitmodules_ignore.empty()) line += " && git config -f .gitmodules submodule.lib.ignore " + gitmodules_ignore;
  must_sh(line + " && git add .gitmodules && git commit -q -m 'add lib' && git push -q origin main");
}

struct Case {
  std::string name;
  std::function<void(HandoffRig&)> shape;  // the task's base
  std::function<void(HandoffRig&)> hide;   // the work, as the agent leaves it
  std::string path;                        // where the work lies
  // The checkpoint's exclusions; none: the work is carried.
  std::vector<CheckpointExclusion> exclusions;
  // The removal's refusal on the pushed evidence.
  std::string pushed_refusal = kNoEvidence;
  // The mark's refusal of a partial checkpoint.
  std::string mark_refusal = "workspace changed after the checkpoint artifact was built";
};

// The refusal of a .git that git passes over.
std::string hidden_git(const std::string& path) {
  return "workspace holds " + path +
         ", a .git that Git passes over without listing what it holds; move what it holds elsewhere or delete it, "
         "then retry";
}

std::string read(const fs::path& p) { return testing_support::read_text(p); }

// The rig with `files` (path and text) added to its base, and its workspace
// then made sparse as the agent makes it: `git sparse-checkout set {how}`.
HandoffRig sparse_rig(const std::vector<std::pair<std::string, std::string>>& files, const std::string& how) {
  HandoffRig rig(LocalExecutionMode::Artifact, [&](HandoffRig& r) {
    for (const auto& [path, text] : files) testing_support::write_text(r.checkout / path, text);
    must_sh("cd " + quoted(r.checkout) + " && git add . && git commit -q -m sparse && git push -q origin main");
  });
  rig.sh_in_workspace("git sparse-checkout set " + how);
  return rig;
}

TEST(HiddenWork, IsCarriedOrLeavesTheCheckpointPartialAndIsNeverRemoved) {
  // An edit in the submodule, with a setting of the workspace's.
  const auto in_lib = [](std::string setting) {
    return [setting](HandoffRig& r) {
      r.sh_in_workspace("git submodule update --init -q");
      testing_support::write_text(r.workspace / "lib" / "file.txt", "edited in the submodule\n");
      if (!setting.empty()) r.sh_in_workspace("git config " + setting);
    };
  };
  // An edit of a tracked file whose index entry has a mark.
  const auto marked = [](std::string mark) {
    return [mark](HandoffRig& r) {
      r.sh_in_workspace("git update-index " + mark + " file.txt");
      testing_support::write_text(r.workspace / "file.txt", "kept locally\n");
    };
  };
  const auto submodule = [](HandoffRig& r) { with_submodule(r); };
  const std::vector<CheckpointExclusion> lib_unsafe = {{"lib", "unsafe"}};
  const Case cases[] = {
      {"an upstream .gitmodules ignores the dirty submodule", [](HandoffRig& r) { with_submodule(r, "dirty"); },
       in_lib(""), "lib/file.txt", lib_unsafe},
      {"the configuration ignores the submodule", submodule, in_lib("submodule.lib.ignore all"), "lib/file.txt",
       lib_unsafe},
      {"the configuration ignores dirty submodules", submodule, in_lib("diff.ignoreSubmodules dirty"), "lib/file.txt",
       lib_unsafe},
      {"an assume-unchanged file", {}, marked("--assume-unchanged"), "file.txt", {}},
      {"a skip-worktree file on disk", {}, marked("--skip-worktree"), "file.txt", {}},
      {"a new file whose name differs from a tracked one in case only",
       {},
       [](HandoffRig& r) {
         r.sh_in_workspace("git config core.ignoreCase true");
         testing_support::write_text(r.workspace / "FILE.txt", "new\n");
       },
       "FILE.txt",
       {}},
      {"a folder named .git that is no repository",
       {},
       [](HandoffRig& r) { testing_support::write_text(r.workspace / "docs" / ".git" / "notes.txt", "notes\n"); },
       "docs/.git/notes.txt",
       {{"docs/.git", "unscannable"}},
       hidden_git("docs/.git"),
       hidden_git("docs/.git")},
      {"a repository made inside a tracked folder",
       [](HandoffRig& r) {
         must_sh("cd " + quoted(r.checkout) +
                 " && mkdir src && printf 'main\\n' > src/main.txt && git add src && git commit -q -m src && git push "
                 "-q origin main");
       },
       [](HandoffRig& r) {
         r.sh_in_workspace("cd src && git init -q && git add main.txt && git -c user.name=A -c "
                           "user.email=a@example.invalid commit -q -m 'history of its own'");
       },
       "src/.git/HEAD",
       {{"src/.git", "unscannable"}},
       hidden_git("src/.git"),
       hidden_git("src/.git")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffRig rig(LocalExecutionMode::Artifact, c.shape);
    c.hide(rig);
    const fs::path work = rig.workspace / c.path;
    const std::string content = read(work);
    auto state = rig.restored();
    TaskHandle task = *state->get_task("t1");

    auto built = build_workspace_checkpoint(*state, "t1");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->exclusions, c.exclusions);
    if (built->complete()) {
      EXPECT_EQ(rig.sh_in_workspace("git show " + built->snapshot_commit_sha + ":" + c.path), content);
    }

    // The durable mark records only a checkpoint that holds the work.
    (**task->pending_checkpoint_artifacts.lock())[built->artifact_digest].uploaded = true;
    const MarkDurableCheckpointInput mark{"t1",         std::string(36, 'a'),       built->artifact_digest,
                                          rig.base_sha, built->snapshot_commit_sha, true};
    auto marked = mark_durable_checkpoint(*state, mark);
    EXPECT_EQ(marked ? "" : marked.error(), built->complete() ? "" : c.mark_refusal);
    // Work done since the proof is not in it.
    if (marked) testing_support::write_text(work, "edited after the proof\n");
    const std::string kept = read(work);

    // Pushed and otherwise clean: the removal still sees the work.
    **task->finalized.lock() =
        FinalizeWorktreeOutput{"t1", LocalExecutionMode::Artifact, rig.base_sha, rig.base_sha, rig.branch, {}, true};
    auto removed = remove_local_task_files(*state, "t1", false);
    EXPECT_EQ(removed ? "" : removed.error(), c.pushed_refusal);
    EXPECT_EQ(read(work), kept);
  }
}

// Work in a submodule's folder that holds no repository, as a workspace's
// checkout leaves it (empty): git lists nothing below a gitlink, so the
// checkpoint and the commit leave the work behind, and no removal may
// delete it. For a submodule that .gitmodules names, and for a gitlink
// committed alone.
struct GitlinkShape {
  std::string name;
  std::function<void(HandoffRig&)> shape;
};

std::vector<GitlinkShape> gitlink_shapes() {
  return {{"a submodule", [](HandoffRig& r) { with_submodule(r); }},
          {"a gitlink without .gitmodules", [](HandoffRig& r) {
             must_sh("cd " + quoted(r.checkout) + " && git update-index --add --cacheinfo 160000,$(git rev-parse " +
                     "HEAD),lib && git commit -q -m 'add lib' && git push -q origin main");
           }}};
}

std::string unlisted_folder(const std::string& path) {
  return "workspace holds " + path +
         ", a submodule's folder without its repository, whose files Git does not list; move what it holds "
         "elsewhere or delete it, then retry";
}

MarkDurableCheckpointInput mark_of(const HandoffRig& rig, const WorkspaceCheckpointDraft& built) {
  return {"t1", std::string(36, 'a'), built.artifact_digest, rig.base_sha, built.snapshot_commit_sha, true};
}

// A checkpoint built now leaves the submodule's folder out, naming it, and
// the durable mark refuses it with `refusal`.
void lib_left_out_and_not_marked(LocalHarnessState& state, const HandoffRig& rig, const std::string& refusal) {
  TaskHandle task = *state.get_task("t1");
  auto built = build_workspace_checkpoint(state, "t1");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->exclusions, (std::vector<CheckpointExclusion>{{"lib", "unscannable"}}));
  (**task->pending_checkpoint_artifacts.lock())[built->artifact_digest].uploaded = true;
  auto marked = mark_durable_checkpoint(state, mark_of(rig, *built));
  EXPECT_EQ(marked ? "" : marked.error(), refusal);
}

// Work written into the submodule's folder after the proof: the removal
// refuses, naming the folder, and keeps it; emptied again, the folder holds
// nothing the proof lacks, and the workspace goes.
void removal_keeps_later_work(LocalHarnessState& state, const HandoffRig& rig, const fs::path& work) {
  testing_support::write_text(work, "written after the proof\n");
  RemoveLocalWorktreeInput input;
  input.task_id = "t1";
  auto removed = remove_local_worktree(state, input);
  EXPECT_EQ(removed ? "" : removed.error(), unlisted_folder("lib"));
  EXPECT_EQ(read(work), "written after the proof\n");
  fs::remove(work);
  removed = remove_local_worktree(state, input);
  EXPECT_EQ(removed.value_or(removed.error()), "removed");
  EXPECT_FALSE(fs::exists(rig.workspace));
}

TEST(HiddenWork, WorkInASubmodulesFolderLeavesTheCheckpointPartialAndIsNeverRemoved) {
  for (const GitlinkShape& g : gitlink_shapes()) {
    SCOPED_TRACE(g.name);
    HandoffRig rig(LocalExecutionMode::Artifact, g.shape);
    ASSERT_TRUE(fs::is_empty(rig.workspace / "lib"));
    const fs::path work = rig.workspace / "lib" / "new.txt";
    auto state = rig.restored();
    TaskHandle task = *state->get_task("t1");

    // Built with the work there: partial, naming the folder; not marked.
    testing_support::write_text(work, "the submodule's new code\n");
    lib_left_out_and_not_marked(*state, rig, unlisted_folder("lib"));

    // The empty folder changes nothing: complete and marked.
    fs::remove(work);
    auto built = build_workspace_checkpoint(*state, "t1");
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(built->complete()) << to_json(*built).dump();
    (**task->pending_checkpoint_artifacts.lock())[built->artifact_digest].uploaded = true;
    auto marked = mark_durable_checkpoint(*state, mark_of(rig, *built));
    ASSERT_TRUE(marked) << marked.error();
    removal_keeps_later_work(*state, rig, work);
  }
}

TEST(HiddenWork, WorkInASubmodulesFolderIsNeitherPushedAwayNorRemovedOnThePushedProof) {
  for (const GitlinkShape& g : gitlink_shapes()) {
    SCOPED_TRACE(g.name);
    HandoffRig rig(LocalExecutionMode::Artifact, g.shape);
    const fs::path work = rig.workspace / "lib" / "new.txt";
    auto state = rig.restored();
    testing_support::write_text(rig.workspace / "file.txt", "pushed\n");

    // The commit could not hold the work: the finalize refuses, pushing
    // nothing.
    testing_support::write_text(work, "the submodule's new code\n");
    auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
    EXPECT_EQ(finalized ? "" : finalized.error(), unlisted_folder("lib"));
    EXPECT_EQ(rig.remote_tip(), "");

    // Pushed with the folder empty: the pushed HEAD holds no later work.
    fs::remove(work);
    finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
    ASSERT_TRUE(finalized) << finalized.error();
    EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
    removal_keeps_later_work(*state, rig, work);
  }
}

std::string own_commits(const std::string& path) {
  return "workspace holds " + path +
         ", a submodule whose repository holds commits that neither the commit recorded for it nor its remotes "
         "hold; push them to the submodule's remote or delete them, then retry";
}

// A submodule back at the commit recorded for it and clean, whose
// repository holds commits no remote holds (on a branch of its own, or a
// stash): git's listings of the workspace show nothing, yet no push carries
// them and removing the workspace deletes them. The checkpoint leaves the
// folder out and every road refuses it, naming it, until they are on the
// submodule's remote; then the push goes, and commits made after its proof
// keep the workspace.
TEST(HiddenWork, ASubmodulesOwnCommitsAreNeitherPushedAwayNorRemoved) {
  const std::string git = "git -c user.name=A -c user.email=a@example.invalid";
  struct Case {
    std::string name;
    std::string keep;  // in lib: leaves commits of its own in `ref`
    std::string ref;
  };
  const Case cases[] = {
      {"a commit on a branch of its own",
       "git checkout -q -B fix && printf 'fixed\\n' >> file.txt && " + git +
           " commit -q -am 'fix' && cd .. && git submodule update -q",
       "refs/heads/fix"},
      {"a stash", "printf 'stashed\\n' >> file.txt && " + git + " stash -q", "refs/stash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) { with_submodule(r); });
    rig.sh_in_workspace("git submodule update --init -q");
    const fs::path lib = rig.workspace / "lib";
    const std::string recorded = rig.sh_in_workspace("git -C lib rev-parse HEAD");
    // Each round's commits dated apart: made within one second, the same
    // change would be the same commit, which the first round pushed.
    int round = 0;
    const auto keep = [&] {
      const std::string date = "'@" + std::to_string(1700000000 + ++round) + " +0000'";
      rig.sh_in_workspace("cd lib && export GIT_AUTHOR_DATE=" + date + " GIT_COMMITTER_DATE=" + date + " && " + c.keep);
      EXPECT_EQ(rig.sh_in_workspace("git -C lib rev-parse HEAD && git -C lib status --porcelain"), recorded);
      return std::string(text::trim(rig.sh_in_workspace("git -C lib rev-parse " + c.ref)));
    };
    const auto kept = [&](const std::string& commit) {
      EXPECT_EQ(testing_support::sh("git -C " + quoted(lib) + " cat-file -t " + commit).out, "commit\n");
    };
    // On the submodule's remote, the commits are no longer the workspace's
    // alone.
    int pushed = 0;
    const auto push_them = [&] {
      rig.sh_in_workspace("cd lib && git push -q origin " + c.ref + ":refs/heads/kept-" + std::to_string(++pushed));
    };
    std::string commit = keep();
    testing_support::write_text(rig.workspace / "file.txt", "edited\n");
    auto state = rig.restored();

    lib_left_out_and_not_marked(*state, rig, own_commits("lib"));
    for (const auto action : {FinalizeWorktreeAction::Prepare, FinalizeWorktreeAction::Push}) {
      auto finalized = finalize_worktree(*state, HandoffRig::input(action));
      EXPECT_EQ(finalized ? "finalized" : finalized.error(), own_commits("lib"));
    }
    EXPECT_EQ(rig.remote_tip(), "");
    auto removed = remove_local_task_files(*state, "t1", false);
    EXPECT_EQ(removed ? "removed" : removed.error(), kNoEvidence);
    kept(commit);

    push_them();
    auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
    ASSERT_TRUE(finalized) << finalized.error();
    EXPECT_EQ(finalized->changed_paths, std::vector<std::string>{"file.txt"});
    EXPECT_EQ(rig.remote_tip(), finalized->head_sha);

    // Made after the pushed proof, which does not hold them.
    commit = keep();
    RemoveLocalWorktreeInput input;
    input.task_id = "t1";
    auto gone = remove_local_worktree(*state, input);
    EXPECT_EQ(gone ? "" : gone.error(), own_commits("lib"));
    kept(commit);
    push_them();
    gone = remove_local_worktree(*state, input);
    EXPECT_EQ(gone.value_or(gone.error()), "removed");
    EXPECT_FALSE(fs::exists(rig.workspace));
  }
}

// A submodule's repository whose folder is no longer checked out (the
// agent ran `git submodule deinit`, as a clean-up step, after committing in
// it, or emptied the folder): git's listings show nothing of it, yet its
// Git directory, kept in
// the workspace's .git/modules, holds commits no remote holds, which a
// removal of the workspace would delete. Every road asks it as it asks a
// checked-out submodule and refuses, naming it, until the commits are on
// the submodule's remote.
TEST(HiddenWork, ACommitOfASubmoduleNoLongerCheckedOutIsNeitherPushedAwayNorRemoved) {
  const std::string git = "git -c user.name=A -c user.email=a@example.invalid";
  struct Case {
    std::string name;
    std::string commit;  // in lib, after its checkout
    std::string ref;     // what names the commit in lib's repository
    std::string away = "git submodule deinit -q -f lib";  // how the checkout goes
    // The agent staged the commit as the submodule's in the index: its own
    // claim, which holds nothing (and a change the checkpoint leaves out).
    bool staged = false;
  };
  const Case cases[] = {
      {"a commit on the checked-out commit", "printf 'fixed\\n' >> file.txt && " + git + " commit -q -am fix", "HEAD"},
      {"a commit on a side branch",
       "git checkout -q -b side && printf 'fixed\\n' >> file.txt && " + git + " commit -q -am fix && git checkout -q -",
       "refs/heads/side"},
      // The repository's configuration still names the folder as its work
      // tree, and no .git leads there.
      {"a commit, then the submodule's folder emptied",
       "printf 'fixed\\n' >> file.txt && " + git + " commit -q -am fix", "HEAD", "rm -rf lib && mkdir lib"},
      {"a commit whose pointer is staged, then the checkout gone",
       "printf 'fixed\\n' >> file.txt && " + git + " commit -q -am fix && git -C .. add lib", "HEAD",
       "git submodule deinit -q -f lib", true},
      // Another work tree of the repository, beside the workspace, holds
      // the commit at its detached HEAD, which only that work tree names.
      {"a commit in another work tree of it",
       "git worktree add -q --detach ../../lib-side && cd ../../lib-side && printf 'fixed\\n' >> file.txt && " + git +
           " commit -q -am fix && cd - >/dev/null",
       "worktrees/lib-side/HEAD"},
  };
  const std::string refusal = own_commits(".git/modules/lib");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) { with_submodule(r); });
    rig.sh_in_workspace("git submodule update --init -q && cd lib && " + c.commit + " && cd .. && " + c.away);
    const fs::path module = rig.workspace / ".git" / "modules" / "lib";
    const std::string in_module = "git --git-dir=" + quoted(module) + " --work-tree=" + quoted(module);
    const std::string commit = must_sh(in_module + " rev-parse " + c.ref);
    const auto kept = [&] { EXPECT_EQ(must_sh(in_module + " cat-file -t " + commit), "commit\n"); };
    ASSERT_EQ(rig.sh_in_workspace("git status --porcelain"), c.staged ? "M  lib\n" : "");
    testing_support::write_text(rig.workspace / "file.txt", "edited\n");
    auto state = rig.restored();
    TaskHandle task = *state->get_task("t1");

    auto built = build_workspace_checkpoint(*state, "t1");
    ASSERT_TRUE(built) << built.error();
    std::vector<CheckpointExclusion> left_out = {{".git/modules/lib", "unscannable"}};
    if (c.staged) left_out.insert(left_out.begin(), {"lib", "unsafe"});
    EXPECT_EQ(built->exclusions, left_out);
    (**task->pending_checkpoint_artifacts.lock())[built->artifact_digest].uploaded = true;
    auto marked = mark_durable_checkpoint(*state, mark_of(rig, *built));
    EXPECT_EQ(marked ? "" : marked.error(), refusal);
    for (const auto action : {FinalizeWorktreeAction::Prepare, FinalizeWorktreeAction::Push}) {
      auto finalized = finalize_worktree(*state, HandoffRig::input(action));
      EXPECT_EQ(finalized ? "finalized" : finalized.error(), refusal);
    }
    EXPECT_EQ(rig.remote_tip(), "");
    // On a pushed proof, as the web interface may claim one.
    rig.sh_in_workspace("git checkout -q -- file.txt");
    // A staged pointer as a push that took it for held would have left it:
    // committed, and the commit pushed.
    if (c.staged) rig.sh_in_workspace("git diff --cached --quiet || " + git + " commit -q -m 'host commit'");
    const std::string pushed(text::trim(rig.sh_in_workspace("git rev-parse HEAD")));
    **task->finalized.lock() =
        FinalizeWorktreeOutput{"t1", LocalExecutionMode::Artifact, rig.base_sha, pushed, rig.branch, {}, true};
    RemoveLocalWorktreeInput input;
    input.task_id = "t1";
    auto removed = remove_local_worktree(*state, input);
    EXPECT_EQ(removed ? "removed" : removed.error(), refusal);
    kept();

    // On the submodule's remote, the commit is the workspace's alone no more.
    must_sh(in_module + " push -q origin " + commit.substr(0, 40) + ":refs/heads/kept");
    removed = remove_local_worktree(*state, input);
    EXPECT_EQ(removed.value_or(removed.error()), "removed");
    EXPECT_FALSE(fs::exists(rig.workspace));
  }
}

// The removal as the web interface asks for it, on the task's own records.
std::string removal_answer(LocalHarnessState& state) {
  RemoveLocalWorktreeInput input;
  input.task_id = "t1";
  auto removed = remove_local_worktree(state, input);
  return removed.value_or(removed.error());
}

// A submodule's repository kept after `deinit` whose references git keeps
// in its table format (a user's git set to make repositories so): no
// reference file names the agent's commit, and only git can list them. The
// push and the removal go only on git's answer: the commit is its own, or
// git cannot read the repository; either way nothing is pushed or deleted.
TEST(HiddenWork, ASubmodulesReferencesKeptInTablesAreListedByGit) {
  const std::string git = "git -c user.name=A -c user.email=a@example.invalid";
  HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) { with_submodule(r); });
  rig.sh_in_workspace("git submodule update --init -q && cd lib && printf 'fixed\\n' >> file.txt && " + git +
                      " commit -q -am fix && cd .. && git submodule deinit -q -f lib");
  const fs::path module = rig.workspace / ".git" / "modules" / "lib";
  const std::string commit(text::trim(must_sh("git --git-dir=" + quoted(module) + " rev-parse HEAD")));
  const std::string in_module = "git --git-dir=" + quoted(module);
  if (testing_support::sh(in_module + " refs migrate --ref-format=reftable 2>&1").code != 0) {
    // A git that cannot move references into tables: the layout such a
    // repository has, which a git without tables refuses to read.
    if (testing_support::sh("git init -q --ref-format=reftable " + quoted(rig.base / "probe") + " 2>&1").code == 0)
      GTEST_SKIP() << "this git reads tables but cannot move references into them";
    must_sh(in_module + " config core.repositoryformatversion 1 && " + in_module +
            " config extensions.refStorage reftable && cd " + quoted(module) +
            " && rm -rf refs packed-refs && mkdir refs reftable && : > reftable/tables.list && printf 'this "
            "repository uses the reftable format\\n' > refs/heads && printf 'ref: refs/heads/.invalid\\n' > HEAD");
  }
  ASSERT_TRUE(fs::is_regular_file(module / "refs" / "heads"));
  testing_support::write_text(rig.workspace / "file.txt", "edited\n");
  auto state = rig.restored();
  TaskHandle task = *state->get_task("t1");
  const auto refused = [&](const std::string& said) {
    EXPECT_TRUE(said == own_commits(".git/modules/lib") ||
                said.starts_with("inspect the submodule's repository in .git/modules/lib: "))
        << said;
  };

  auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
  refused(finalized ? "pushed" : finalized.error());
  EXPECT_EQ(rig.remote_tip(), "");
  rig.sh_in_workspace("git checkout -q -- file.txt");
  **task->finalized.lock() =
      FinalizeWorktreeOutput{"t1", LocalExecutionMode::Artifact, rig.base_sha, rig.base_sha, rig.branch, {}, true};
  refused(removal_answer(*state));
  EXPECT_TRUE(fs::exists(module / "objects" / commit.substr(0, 2) / commit.substr(2)));
}

// The rig with the submodule "lib", whose remote tags `tag` on a commit
// no branch holds (holding `text`), as release scripts tag a detached HEAD.
void with_release_tag(HandoffRig& r, const std::string& tag, const std::string& text) {
  with_submodule(r);
  must_sh("cd " + quoted(r.base / "lib-work") + " && git checkout -q --detach && printf '" + text +
          "\\n' > release.txt && git add release.txt && git -c user.name=A -c user.email=a@example.invalid commit "
          "-q -m release && git tag -a " +
          tag + " -m " + tag + " && git push -q origin " + tag + " && git checkout -q main");
}

// A release the submodule's remote tags on a commit no branch holds, as
// release scripts tag a detached HEAD: the clone fetches the tag, yet the
// tagged commit is the remote's, not the workspace's alone, and the push
// goes, checked out and after `git submodule deinit`. A commit the agent
// tags itself is its own all the same, and refused.
TEST(HiddenWork, ATagTheSubmodulesRemoteHoldsIsNoHindranceAndAnOwnTagIsStillRefused) {
  const std::string git = "git -c user.name=A -c user.email=a@example.invalid";
  const std::string own_tag = " && cd lib && printf 'mine\\n' >> file.txt && " + git +
                              " commit -q -am mine && git tag mine && git checkout -q HEAD~1 && cd ..";
  const std::string deinit = " && git submodule deinit -q -f lib";
  struct Case {
    std::string name;
    std::string steps;    // after the submodule's checkout
    std::string refusal;  // none: pushed
  };
  const Case cases[] = {
      {"the release tag, checked out", "", ""},
      {"the release tag, after deinit", deinit, ""},
      {"a commit the agent tagged, checked out", own_tag, own_commits("lib")},
      {"a commit the agent tagged, after deinit", own_tag + deinit, own_commits(".git/modules/lib")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) { with_release_tag(r, "v1.0", "release"); });
    rig.sh_in_workspace("git submodule update --init -q -- lib" + c.steps);
    const fs::path module = rig.workspace / ".git" / "modules" / "lib";
    ASSERT_EQ(must_sh("git --git-dir=" + quoted(module) + " tag --list v1.0"), "v1.0\n");
    ASSERT_EQ(rig.sh_in_workspace("git status --porcelain"), "");
    testing_support::write_text(rig.workspace / "file.txt", "edited\n");
    auto state = rig.restored();
    auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
    if (!c.refusal.empty()) {
      EXPECT_EQ(finalized ? "pushed" : finalized.error(), c.refusal);
      EXPECT_EQ(rig.remote_tip(), "");
      continue;
    }
    ASSERT_TRUE(finalized) << finalized.error();
    EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
    EXPECT_EQ(removal_answer(*state), "removed");
  }
}

// The same release while the submodule's remote cannot be reached (the
// machine offline, the remote moved): whether the tagged commit is the
// remote's cannot be told. The checkpoint, which exists to keep work, is
// built all the same and names the submodule as left out; the push, which
// publishes, refuses saying why, and goes once the remote answers again.
TEST(HiddenWork, ASubmodulesRemoteThatCannotBeAskedLeavesTheCheckpointPartialAndStopsThePush) {
  struct Case {
    std::string name;
    std::string steps;  // after the submodule's checkout
    std::string shown;  // what the checkpoint and the refusal name
  };
  const Case cases[] = {
      {"checked out", "", "lib"},
      {"after deinit", " && git submodule deinit -q -f lib", ".git/modules/lib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) { with_release_tag(r, "v2.0", "offline release"); });
    rig.sh_in_workspace("git submodule update --init -q -- lib" + c.steps);
    testing_support::write_text(rig.workspace / "file.txt", "edited\n");
    const fs::path remote = rig.served / "o" / "lib";
    fs::rename(remote, remote.string() + "-away");
    auto state = rig.restored();
    TaskHandle task = *state->get_task("t1");

    auto built = build_workspace_checkpoint(*state, "t1");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->exclusions, (std::vector<CheckpointExclusion>{{c.shown, "unscannable"}}));
    EXPECT_EQ(rig.sh_in_workspace("git show " + built->snapshot_commit_sha + ":file.txt"), "edited\n");
    (**task->pending_checkpoint_artifacts.lock())[built->artifact_digest].uploaded = true;
    const std::string refusal_start =
        "workspace holds " + c.shown +
        ", a submodule whose repository holds commits only its tags reach, and its remote could not be asked which "
        "tags it holds (";
    const std::string refusal_end = "); retry once it can be reached, or delete the tags it does not hold, then retry";
    const auto refused = [&](const std::string& said) {
      EXPECT_TRUE(said.starts_with(refusal_start) && said.ends_with(refusal_end)) << said;
    };
    auto marked = mark_durable_checkpoint(*state, mark_of(rig, *built));
    refused(marked ? "marked" : marked.error());
    auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
    refused(finalized ? "pushed" : finalized.error());
    EXPECT_EQ(rig.remote_tip(), "");

    fs::rename(remote.string() + "-away", remote);
    built = build_workspace_checkpoint(*state, "t1");
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(built->complete()) << to_json(*built).dump();
    finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
    ASSERT_TRUE(finalized) << finalized.error();
    EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
  }
}

// A gitlink the push would record anew names a commit the submodule's
// remote holds, or the finalize refuses and pushes nothing: also where no
// repository of the submodule is left to look at (the agent deleted it, or
// wrote the gitlink by hand). A checked-out submodule at another commit is
// refused as a repository of the workspace, as ever; after deinit, a
// pointer moved to a commit of the remote's branch goes, costing no
// question to the remote where the kept repository's remote-tracking
// branch already names it.
TEST(HiddenWork, APushedGitlinkNamesACommitTheSubmodulesRemoteHolds) {
  const std::string git = "git -c user.name=A -c user.email=a@example.invalid";
  const std::string mine = "git submodule update --init -q && cd lib && " + git +
                           " commit -q --allow-empty -m mine && cd .. && git add lib && ";
  struct Case {
    std::string name;
    std::string steps;    // in the workspace; {new} and {older} name the remote's later commits
    bool refused;         // else pushed, recording lib at `pointer`
    std::string pointer;  // "new", "older", or a commit
    bool asks_remote = false;
    bool remote_away = false;
    bool checked_out = false;  // refused as a repository of the workspace
  };
  const std::string nowhere = std::string(40, '7');
  const Case cases[] = {
      {"a commit of its own staged, then its repository deleted", mine + "rm -rf lib .git/modules/lib && mkdir lib",
       true, "HEAD of lib", true},
      {"a gitlink written by hand to a commit found nowhere", "git update-index --cacheinfo 160000," + nowhere + ",lib",
       true, nowhere, true},
      {"moved to the remote's new commit", "git submodule update --init -q && git submodule update --remote -q lib",
       true, "new", false, false, true},
      {"moved to the remote's new commit, then deinit",
       "git submodule update --init -q && git submodule update --remote -q lib && git add lib && git submodule "
       "deinit -q -f lib",
       false, "new"},
      {"moved to an older commit of the remote's branch",
       "git submodule update --init -q && git submodule update --remote -q lib && git -C lib checkout -q {older}",
       true, "older", false, false, true},
      {"a gitlink written by hand to the remote's new commit", "git update-index --cacheinfo 160000,{new},lib", false,
       "new", true},
      {"a gitlink written by hand while the remote cannot be reached", "git update-index --cacheinfo 160000,{new},lib",
       true, "new", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffRig rig(LocalExecutionMode::Artifact, [&](HandoffRig& r) {
      with_submodule(r);
      // The remote's branch moves on twice after the task's base; each
      // row's commits its own, as what one remote address was once heard
      // to hold is not asked again in the run, and two rows made within
      // one second would otherwise make the same commits.
      const std::string row = std::to_string(&c - cases);
      must_sh("cd " + quoted(r.base / "lib-work") + " && " + git + " commit -q --allow-empty -m older-" + row + " && " +
              git + " commit -q --allow-empty -m new-" + row + " && git push -q origin main");
    });
    const fs::path remote = rig.served / "o" / "lib";
    const std::string newer(text::trim(must_sh("git -C " + quoted(remote) + " rev-parse main")));
    const std::string older(text::trim(must_sh("git -C " + quoted(remote) + " rev-parse main~1")));
    std::string steps = c.steps;
    for (const auto& [word, id] : {std::pair<std::string, std::string>{"{new}", newer}, {"{older}", older}})
      if (const size_t at = steps.find(word); at != std::string::npos) steps.replace(at, word.size(), id);
    rig.sh_in_workspace(steps);
    std::string pointer = c.pointer == "new" ? newer : c.pointer == "older" ? older : c.pointer;
    if (c.pointer == "HEAD of lib") pointer = text::trim(rig.sh_in_workspace("git rev-parse :lib"));
    if (c.remote_away) fs::rename(remote, remote.string() + "-away");
    testing_support::write_text(rig.workspace / "file.txt", "edited\n");
    auto state = rig.restored();
    const size_t before = rig.git_calls();

    auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
    const std::string said = finalized ? "pushed" : finalized.error();
    const auto lines = text::split(testing_support::read_text(rig.git_log), '\n');
    std::string ran;
    for (size_t i = before; i < lines.size(); ++i) ran += std::string(lines[i]) + "\n";
    EXPECT_EQ(ran.find("ls-remote --heads") != std::string::npos, c.asks_remote) << ran;
    if (c.refused && c.checked_out) {
      EXPECT_EQ(said, inner_repository_refusal({"lib", true}));
      EXPECT_EQ(rig.remote_tip(), "");
      continue;
    }
    if (c.refused) {
      const std::string start = "the commit to push records lib at " + pointer + ", ";
      const std::string end = "put back what the task's base records at lib, then retry";
      EXPECT_TRUE(said.starts_with(start) && said.ends_with(end)) << said;
      EXPECT_EQ(said.find("could not be asked") != std::string::npos, c.remote_away) << said;
      EXPECT_EQ(rig.remote_tip(), "");
      // No host commit waits on the refusal.
      EXPECT_EQ(rig.sh_in_workspace("git rev-parse HEAD"), rig.base_sha + "\n");
      continue;
    }
    ASSERT_TRUE(finalized) << finalized.error();
    EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
    EXPECT_EQ(must_sh("git -C " + quoted(rig.bare) + " rev-parse " + finalized->head_sha + ":lib"), pointer + "\n");
    EXPECT_EQ(removal_answer(*state), "removed");
  }
}

// The agent replaces the base's .gitmodules object (refs/replace) with one
// that names a remote of its own, which holds the commit it wrote by hand
// as the submodule's: the base's own text still decides where to ask.
TEST(HiddenWork, AReplacedGitmodulesObjectNamesNoRemote) {
  HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) { with_submodule(r); });
  const fs::path own = rig.served / "o" / "own";
  worktree_tests::make_repo(rig.base / "own-work", "");
  must_sh("git init -q --bare -b main " + quoted(own) + " && cd " + quoted(rig.base / "own-work") +
          " && git -c user.name=A -c user.email=a@example.invalid commit -q --allow-empty -m the-agents && git push -q " +
          quoted(own) + " HEAD:main");
  const std::string commit(text::trim(must_sh("git -C " + quoted(own) + " rev-parse main")));
  rig.sh_in_workspace("git update-index --cacheinfo 160000," + commit +
                      ",lib && git replace \"$(git rev-parse HEAD:.gitmodules)\" \"$(git show HEAD:.gitmodules | "
                      "sed 's|o/lib|o/own|' | git hash-object -w --stdin)\"");
  ASSERT_EQ(rig.sh_in_workspace("git show HEAD:.gitmodules").find("o/own") != std::string::npos, true);
  testing_support::write_text(rig.workspace / "file.txt", "edited\n");
  auto state = rig.restored();
  auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
  ASSERT_FALSE(finalized);
  EXPECT_TRUE(finalized.error().starts_with("the commit to push records lib at " + commit + ", ")) << finalized.error();
  EXPECT_EQ(rig.remote_tip(), "");
}

// Two submodules of one address, each given by hand a commit of the
// remote's: one its branch holds, one no branch or tag holds yet. The push
// is refused for the second; once the remote holds that commit too (tagged
// there), the retry in the same run asks again and pushes, rather than
// answering from what the remote held when the first submodule was asked.
TEST(HiddenWork, TwoSubmodulesOfOneAddressEachLookForTheirOwnCommit) {
  HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) {
    with_submodule(r);
    must_sh("cd " + quoted(r.checkout) +
            " && git submodule add -q https://github.com/o/lib lib2 && git commit -q -m 'add lib2' && "
            "git push -q origin main");
    must_sh("cd " + quoted(r.base / "lib-work") +
            " && git -c user.name=A -c user.email=a@example.invalid commit -q --allow-empty -m two-addresses-older && "
            "git -c user.name=A -c user.email=a@example.invalid commit -q --allow-empty -m two-addresses-new && "
            "git push -q origin main");
  });
  const fs::path remote = rig.served / "o" / "lib";
  const std::string newer(text::trim(must_sh("git -C " + quoted(remote) + " rev-parse main")));
  const std::string older(text::trim(must_sh("git -C " + quoted(remote) + " rev-parse main~1")));
  rig.sh_in_workspace("git update-index --cacheinfo 160000," + newer + ",lib && git update-index --cacheinfo 160000," +
                      older + ",lib2");
  testing_support::write_text(rig.workspace / "file.txt", "edited\n");
  auto state = rig.restored();
  auto refused = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the commit to push records lib2 at " + older + ", ")) << refused.error();

  must_sh("git -C " + quoted(remote) + " tag v0.9 " + older);
  auto pushed = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(rig.remote_tip(), pushed->head_sha);
}

// The address the task's base names for a submodule is the upstream
// project's text: where the push asks that remote whether it holds a
// gitlink's commit, the address is used as git uses a submodule's, never
// by a transport that git keeps for addresses the user types (a command
// run in place of a remote, here allowed for what the user types).
TEST(HiddenWork, ASubmodulesAddressRunsNoTransportGitKeepsForTheUser) {
  HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) {
    with_submodule(r);
    must_sh("cd " + quoted(r.checkout) + " && git config -f .gitmodules submodule.lib.url 'ext::sh -c touch% " +
            (r.base / "ran").string() + "' && git commit -q -am 'lib elsewhere' && git push -q origin main");
  });
  must_sh("git config --global protocol.ext.allow user");
  rig.sh_in_workspace("git update-index --cacheinfo 160000," + std::string(40, '7') + ",lib");
  testing_support::write_text(rig.workspace / "file.txt", "edited\n");
  auto state = rig.restored();
  auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
  const std::string said = finalized ? "pushed" : finalized.error();
  EXPECT_TRUE(said.starts_with("the commit to push records lib at " + std::string(40, '7') +
                               ", and the submodule's remote could not be asked"))
      << said;
  EXPECT_EQ(rig.remote_tip(), "");
  EXPECT_FALSE(fs::exists(rig.base / "ran"));
}

// Repositories an agent makes by the thousand below .git/modules, empty or
// each with a branch of a commit no object holds, cost no road a git each:
// the checkpoint, the finalize with push and the removal on its proof go,
// with the gits the workspace takes without them, and a real submodule
// checked out beside them stands in the way of none.
TEST(HiddenWork, ThousandsOfRepositoriesInGitModulesCostNoGitEach) {
  for (const bool with_branch : {false, true}) {
    SCOPED_TRACE(with_branch ? "each with a branch" : "empty");
    HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) { with_submodule(r); });
    rig.sh_in_workspace("git submodule update --init -q");
    testing_support::write_text(rig.workspace / "file.txt", "edited\n");
    for (int i = 0; i < 3000; ++i) {
      const fs::path dir = rig.workspace / ".git" / "modules" / ("m" + std::to_string(i));
      fs::create_directories(dir / "objects");
      fs::create_directories(dir / "refs" / "heads");
      testing_support::write_text(dir / "HEAD", "ref: refs/heads/main\n");
      if (with_branch) {
        char id[41];
        std::snprintf(id, sizeof id, "%040x", i + 1);
        testing_support::write_text(dir / "refs" / "heads" / "main", std::string(id) + "\n");
      }
    }
    auto state = rig.restored();
    TaskHandle task = *state->get_task("t1");
    const size_t before = rig.git_calls();

    auto built = build_workspace_checkpoint(*state, "t1");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->exclusions, std::vector<CheckpointExclusion>{});
    auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
    ASSERT_TRUE(finalized) << finalized.error();
    EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
    EXPECT_EQ(removal_answer(*state), "removed");
    // What the three roads take on a workspace with one submodule, with
    // room to spare; far from one git per repository.
    EXPECT_LT(rig.git_calls() - before, 150u);
  }
}

// A repository inside the workspace that the agent made or checked out and
// committed in: the push of the task branch would carry none of its work,
// at most a gitlink to a commit only it holds. The checkpoint leaves it out
// ("unsafe"); the finalize refuses it too, naming it, and pushes nothing;
// and no removal deletes it, also on a pushed proof whose commit records it
// (as an earlier push that carried the gitlink left one).
TEST(HiddenWork, ARepositoryInsideTheWorkspaceIsNeitherPushedAwayNorRemoved) {
  const std::string commit = "git -c user.name=A -c user.email=a@example.invalid commit -q";
  const auto nested = [commit](std::string path, bool uncommitted) {
    return [=](HandoffRig& r) {
      r.sh_in_workspace("git init -q " + path + " && cd " + path + " && printf 'a\\n' > a.txt && git add a.txt && " +
                        commit + " -m 'its own history'");
      if (uncommitted) testing_support::write_text(r.workspace / path / "b.txt", "not committed\n");
    };
  };
  const auto in_lib = [commit](bool commits) {
    return [=](HandoffRig& r) {
      r.sh_in_workspace("git submodule update --init -q");
      testing_support::write_text(r.workspace / "lib" / "file.txt", "the submodule's new code\n");
      if (commits) r.sh_in_workspace("cd lib && " + commit + " -am 'a commit only the workspace holds'");
    };
  };
  struct Case {
    std::string name;
    std::function<void(HandoffRig&)> shape;
    std::function<void(HandoffRig&)> agent;
    InnerRepository repository;
    // Whether the pushed proof's commit records the repository with a
    // commit only it holds, and nothing else is left (or else the status
    // shows what is).
    bool recorded;
  };
  const Case cases[] = {
      {"a nested repository with a commit", {}, nested("nest", false), {"nest", false}, true},
      {"a nested repository with a commit and uncommitted files", {}, nested("nest", true), {"nest", false}, false},
      {"a nested repository two folders down", {}, nested("x/y/nest", false), {"x/y/nest", false}, true},
      {"a submodule with a local commit", [](HandoffRig& r) { with_submodule(r); }, in_lib(true), {"lib", true}, true},
      {"a submodule with a change .gitmodules tells git to ignore",
       [](HandoffRig& r) { with_submodule(r, "dirty"); },
       in_lib(false),
       {"lib", true},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffRig rig(LocalExecutionMode::Artifact, c.shape);
    c.agent(rig);
    testing_support::write_text(rig.workspace / "file.txt", "edited\n");
    const fs::path inner = rig.workspace / c.repository.path;
    // Its commit and its files, as they are now.
    const auto now = [&] {
      return must_sh("git -C " + quoted(inner) + " rev-parse HEAD && cd " + quoted(inner) +
                     " && find . -path ./.git -prune -o -type f -print | sort");
    };
    const std::string before = now();
    const auto nothing_lost = [&] { EXPECT_EQ(now(), before); };
    auto state = rig.restored();
    TaskHandle task = *state->get_task("t1");
    const std::string refusal = inner_repository_refusal(c.repository);

    auto built = build_workspace_checkpoint(*state, "t1");
    ASSERT_TRUE(built) << built.error();
    const std::string excluded = c.repository.path + (c.repository.submodule ? "" : "/");
    EXPECT_EQ(built->exclusions, (std::vector<CheckpointExclusion>{{excluded, "unsafe"}}));

    for (const auto action : {FinalizeWorktreeAction::Prepare, FinalizeWorktreeAction::Push}) {
      auto finalized = finalize_worktree(*state, HandoffRig::input(action));
      EXPECT_EQ(finalized ? "finalized" : finalized.error(), refusal);
    }
    EXPECT_EQ(rig.remote_tip(), "");
    EXPECT_EQ(rig.sh_in_workspace("git rev-parse HEAD"), rig.base_sha + "\n");
    auto removed = remove_local_task_files(*state, "t1", false);
    EXPECT_EQ(removed ? "" : removed.error(), kNoEvidence);
    nothing_lost();

    // A pushed proof whose commit records the repository's commit as a
    // gitlink covers the superproject alone.
    rig.sh_in_workspace("git add --all 2>/dev/null && " + commit + " -m 'carried the gitlink'");
    const std::string head = std::string(text::trim(rig.sh_in_workspace("git rev-parse HEAD")));
    **task->finalized.lock() =
        FinalizeWorktreeOutput{"t1", LocalExecutionMode::Artifact, rig.base_sha, head, rig.branch, {"file.txt"}, true};
    removed = remove_local_task_files(*state, "t1", false);
    EXPECT_EQ(removed ? "removed" : removed.error(), c.recorded ? inner_repository_refusal(c.repository) : kNoEvidence);
    nothing_lost();
  }
}

// A repository made while the finalize runs, after its look at the work
// tree: the host commit's `add --all` enters it as a gitlink to a commit
// only it holds, and the push would carry that gitlink alone.
TEST(HiddenWork, ARepositoryMadeWhileTheFinalizeRunsIsNotPushed) {
  HandoffRig rig(LocalExecutionMode::Artifact);
  testing_support::write_text(rig.workspace / "file.txt", "edited\n");
  const fs::path nest = rig.workspace / "nest";
  worktree_tests::write_script(
      rig.wrap_dir / "git",
      "case \" $* \" in *\" add --all \"*)\n  [ -e " + quoted(nest) + " ] || (mkdir " + quoted(nest) + " && cd " +
          quoted(nest) +
          " && /usr/bin/git init -q && printf 'a\\n' > a.txt && /usr/bin/git add a.txt && /usr/bin/git -c "
          "user.name=A -c user.email=a@example.invalid commit -q -m 'its own history');;\n"
          "esac\nexec /usr/bin/git \"$@\"\n");
  auto state = rig.restored();
  const std::string refusal = inner_repository_refusal({"nest", false});
  auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
  EXPECT_EQ(finalized ? "finalized" : finalized.error(), refusal);
  const std::string commit = must_sh("git -C " + quoted(nest) + " rev-parse HEAD");
  // The commit that recorded the gitlink stays unpushed.
  finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
  EXPECT_EQ(finalized ? "finalized" : finalized.error(), refusal);
  EXPECT_EQ(rig.remote_tip(), "");
  auto removed = remove_local_task_files(*state, "t1", false);
  EXPECT_EQ(removed ? "removed" : removed.error(), kNoEvidence);
  EXPECT_EQ(must_sh("git -C " + quoted(nest) + " rev-parse HEAD"), commit);
}

// The same commit left after finalization prepared its host commit: the
// push, which carries the prepared commit alone, refuses it too.
TEST(HiddenWork, ASubmoduleCommitKeptAfterThePrepareStopsThePush) {
  HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) { with_submodule(r); });
  testing_support::write_text(rig.workspace / "file.txt", "edited\n");
  auto state = rig.restored();
  auto prepared = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Prepare));
  ASSERT_TRUE(prepared) << prepared.error();
  rig.sh_in_workspace(
      "git submodule update --init -q && cd lib && git -c user.name=A -c user.email=a@example.invalid commit -q "
      "--allow-empty -m mine && cd .. && git submodule deinit -q -f lib");
  auto pushed = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
  EXPECT_EQ(pushed ? "pushed" : pushed.error(), own_commits(".git/modules/lib"));
  EXPECT_EQ(rig.remote_tip(), "");
}

// An edit that an index mark hides from git's plain listings (the agent's
// `git update-index --assume-unchanged` or `--skip-worktree`): the host
// commit, which `git add --all` makes from the index, would leave it
// behind while the push answers as complete. Finalization refuses, naming
// the path, on every action, and pushes nothing; a skip-worktree entry
// whose file is not on disk (a sparse checkout's) is no edit.
TEST(HiddenWork, AnEditAnIndexMarkHidesIsNotLeftBehindByThePush) {
  for (const std::string mark : {"--assume-unchanged", "--skip-worktree"}) {
    SCOPED_TRACE(mark);
    HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) {
      must_sh("cd " + quoted(r.checkout) +
              " && printf 'far\\n' > far.txt && git add far.txt && git commit -q -m far && git push -q origin main");
    });
    rig.sh_in_workspace("git update-index " + mark + " file.txt && git update-index --skip-worktree far.txt");
    testing_support::write_text(rig.workspace / "file.txt", "kept locally\n");
    fs::remove(rig.workspace / "far.txt");
    testing_support::write_text(rig.workspace / "new.txt", "new\n");
    auto state = rig.restored();
    const std::string refusal =
        "workspace holds file.txt, a change that a mark of its index entry (assume-unchanged or skip-worktree) keeps "
        "out of the commit; clear the mark to carry the change, or undo it, then retry";
    for (const auto action : {FinalizeWorktreeAction::Prepare, FinalizeWorktreeAction::Push}) {
      auto finalized = finalize_worktree(*state, HandoffRig::input(action));
      EXPECT_EQ(finalized ? "finalized" : finalized.error(), refusal);
    }
    EXPECT_EQ(rig.remote_tip(), "");
    EXPECT_EQ(rig.sh_in_workspace("git rev-parse HEAD"), rig.base_sha + "\n");

    // Carried once the mark is cleared.
    rig.sh_in_workspace("git update-index --no" + mark.substr(1) + " file.txt");
    auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
    ASSERT_TRUE(finalized) << finalized.error();
    EXPECT_EQ(finalized->changed_paths, (std::vector<std::string>{"file.txt", "new.txt"}));
    EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
  }
}

// The agent makes its workspace sparse (`git sparse-checkout set --cone`),
// then a tool rewrites a tracked file the cone leaves out: the workspace's
// own git clears that entry's skip-worktree mark as it reads the index,
// shows the file as changed and adds it, so the host commit carries it as
// git shows it, and the push with it. Where the workspace says files are
// expected outside its patterns (sparse.expectFilesOutsideOfPatterns), git
// keeps the mark and shows nothing, as for a mark set by hand: the edit is
// refused rather than left behind.
TEST(HiddenWork, AFileRewrittenOutsideTheAgentsSparseCheckoutIsCarriedAsGitShowsIt) {
  for (const bool expected : {false, true}) {
    SCOPED_TRACE(expected ? "files expected outside the patterns" : "sparse checkout");
    HandoffRig rig = sparse_rig({{"packages/a/x.txt", "a\n"}, {"docs/f2.txt", "f2\n"}}, "--cone packages/a");
    ASSERT_FALSE(fs::exists(rig.workspace / "docs"));
    if (expected) rig.sh_in_workspace("git config sparse.expectFilesOutsideOfPatterns true");
    testing_support::write_text(rig.workspace / "docs/f2.txt", "rewritten\n");
    testing_support::write_text(rig.workspace / "packages/a/x.txt", "edited\n");
    auto state = rig.restored();
    auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
    if (expected) {
      EXPECT_EQ(finalized ? "finalized" : finalized.error(),
                "workspace holds docs/f2.txt, a change that a mark of its index entry (assume-unchanged or "
                "skip-worktree) keeps out of the commit; clear the mark to carry the change, or undo it, then retry");
      EXPECT_EQ(rig.remote_tip(), "");
      continue;
    }
    ASSERT_TRUE(finalized) << finalized.error();
    EXPECT_EQ(finalized->changed_paths, (std::vector<std::string>{"docs/f2.txt", "packages/a/x.txt"}));
    EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
    EXPECT_EQ(must_sh("git -C " + quoted(rig.bare) + " show " + finalized->head_sha + ":docs/f2.txt"), "rewritten\n");
    EXPECT_EQ(rig.sh_in_workspace("git status --porcelain"), "");
  }
}

// A submodule checked out at the commit the task's base records, holding
// nothing of its own, stands in the way of no push.
TEST(HiddenWork, ASubmoduleAtItsRecordedCommitIsNoHindrance) {
  HandoffRig rig(LocalExecutionMode::Artifact, [](HandoffRig& r) { with_submodule(r); });
  rig.sh_in_workspace("git submodule update --init -q");
  testing_support::write_text(rig.workspace / "file.txt", "edited\n");
  auto state = rig.restored();
  auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
  ASSERT_TRUE(finalized) << finalized.error();
  EXPECT_EQ(finalized->changed_paths, std::vector<std::string>{"file.txt"});
  EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
}

TEST(HiddenWork, ASparseCheckoutIsNeitherDeletedByTheCheckpointNorSeenToChange) {
  HandoffRig rig = sparse_rig({{"far/away.txt", "away\n"}}, "--no-cone /file.txt");
  ASSERT_FALSE(fs::exists(rig.workspace / "far"));
  testing_support::write_text(rig.workspace / "file.txt", "edited\n");
  auto state = rig.restored();
  TaskHandle task = *state->get_task("t1");

  auto built = build_workspace_checkpoint(*state, "t1");
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->complete()) << to_json(*built).dump();
  EXPECT_EQ(rig.sh_in_workspace("git show " + built->snapshot_commit_sha + ":far/away.txt"), "away\n");
  EXPECT_EQ(rig.sh_in_workspace("git show " + built->snapshot_commit_sha + ":file.txt"), "edited\n");
  const auto first = workspace_state_digest(rig.workspace);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*workspace_state_digest(rig.workspace), *first);

  // A file written where the sparse checkout leaves one out is work.
  testing_support::write_text(rig.workspace / "far" / "away.txt", "back\n");
  built = build_workspace_checkpoint(*state, "t1");
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->complete()) << to_json(*built).dump();
  EXPECT_EQ(rig.sh_in_workspace("git show " + built->snapshot_commit_sha + ":far/away.txt"), "back\n");
  EXPECT_NE(*workspace_state_digest(rig.workspace), *first);

  // Nothing is lost with the folder: what the sparse checkout leaves out is
  // in HEAD, and the work in the checkpoint.
  (**task->pending_checkpoint_artifacts.lock())[built->artifact_digest].uploaded = true;
  ASSERT_TRUE(mark_durable_checkpoint(
      *state, {"t1", std::string(36, 'a'), built->artifact_digest, rig.base_sha, built->snapshot_commit_sha, true}));
  auto removed = remove_local_task_files(*state, "t1", false);
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(rig.workspace));
}

// Sparse checkout turned on by the agent, with patterns that leave a folder
// out and that git's matcher tries at every place of ten long names: host
// git takes none of it (the program's own commits need no sparse
// checkout). The file written where the patterns leave it out is pushed
// with the rest, and no road waits on the patterns (before, the host
// commit's add ran to git's time limit).
TEST(HiddenWork, ASparseCheckoutTurnedOnInTheWorkspaceBindsNoHostGit) {
  HandoffRig rig;
  std::string patterns = "/*\n!/far/\n";
  for (int i = 1; i <= 200; ++i)
    patterns += "!*a*a*a" + std::string(i < 10 ? "000" : i < 100 ? "00" : "0") + std::to_string(i) + "\n";
  rig.sh_in_workspace("git config core.sparseCheckout true");
  testing_support::write_text(rig.workspace / ".git/info/sparse-checkout", patterns);
  testing_support::write_text(rig.workspace / "far/new.txt", "work\n");
  testing_support::write_text(rig.workspace / "file.txt", "edited\n");
  for (int i = 0; i < 10; ++i)
    testing_support::write_text(rig.workspace / (std::string(249, 'a') + std::to_string(i)), "x\n");
  // Each road within the 20 s a road may take here.
  set_host_git_road_limit_for_tests(20);
  struct Restore {
    ~Restore() { set_host_git_road_limit_for_tests(std::nullopt); }
  } restore;
  auto state = rig.restored();

  auto built = build_workspace_checkpoint(*state, "t1");
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->complete());
  auto finalized = finalize_worktree(*state, HandoffRig::input(FinalizeWorktreeAction::Push));
  ASSERT_TRUE(finalized) << finalized.error();
  EXPECT_EQ(finalized->changed_paths.size(), 12u);
  EXPECT_EQ(rig.remote_tip(), finalized->head_sha);
  EXPECT_EQ(must_sh("git -C " + quoted(rig.bare) + " show " + finalized->head_sha + ":far/new.txt"), "work\n");
  auto removed = remove_local_task_files(*state, "t1", false);
  EXPECT_TRUE(removed) << removed.error();
}

}  // namespace
}  // namespace hidden_work_test
