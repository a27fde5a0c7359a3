// Preparing task workspaces with the real git: an attached checkout whose
// origin https://github.com/o/r is rewritten to a local bare remote by an
// insteadOf rule of the test HOME, and a managed repository served over
// smart HTTP.
#include "local_harness/worktrees/prepare_worktree.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "git_fixture.hpp"
#include "local_harness/isolation/execution_binding.hpp"
#include "local_harness/worktrees/build_leftovers.hpp"
#include "local_harness/worktrees/build_note.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "local_harness/worktrees/removal_note.hpp"
#include "local_harness/worktrees/repo_roots.hpp"
#include "local_harness/worktrees/repository_cache.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace prepare_worktree_test {
namespace {

using namespace local_harness;
using namespace worktree_tests;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;

// Follows task workspaces through admission, creation, recovery, rollback of a failed preparation,
// start-up handling of builds cut short, and removal. The fixture gives each test its own
// temporary folder with a remote, a checkout pushed to it, and a state that remembers that
// checkout. Tests start from a request that is accepted, change a little of it, and compare the
// answer with the tasks and ports in memory, the task file on disk, and the folders and branches
// that exist afterwards. The managed-repository test sets itself up, since it has no attached
// checkout.
const std::string kDigest(64, 'd');

// Reports only the exit code, mostly to ask whether a ref exists. A folder that is missing or is
// no repository also gives false, so a false result proves an absent branch only where the
// repository is known to be there. The args reach the shell unquoted.
bool git_ok(const fs::path& dir, const std::string& args) {
  return testing_support::sh("git -C " + quoted(dir) + " " + args + " >/dev/null 2>&1").code == 0;
}

// The fence starts at 5, which leaves room for tests to raise it to 6 and 7; 0 is refused at
// admission.
LocalExecutionBindingV1 binding(uint64_t fence = 5) { return {1, "attempt-1", "plan-1", kDigest, fence}; }

// The members are initialised in the order they are declared, so dir must stay ahead of remote and
// repo, which are built from it.
class PrepareWorktree : public testing::Test {
 protected:
  void SetUp() override {
    clear_known_checkout_roots_for_tests();
    install_checkout_root_registry();
    must_sh("git init -q --bare -b main " + quoted(remote));
    // Written before the first push, because the checkout's origin is the https address and only
    // this rule leads git to the bare folder. The configured URL itself stays https, which later
    // tests read back.
    write_text(testing_support::test_home() / ".gitconfig",
               "[url \"" + remote.string() + "\"]\n\tinsteadOf = https://github.com/o/r\n");
    make_repo(repo, "https://github.com/o/r");
    // The push gives the empty remote its first commit, and the fetch leaves the checkout with
    // up-to-date tracking refs for origin.
    must_sh("cd " + quoted(repo) + " && git push -q origin main && git fetch -q origin");
    main_tip = git_out(repo, "rev-parse HEAD");
    // Without this entry a preparation stops at "no remembered local checkout for o/r".
    ASSERT_TRUE(remember_repo_root(state, "o/r", repo.string()));
  }

  // A request for the attached checkout that passes admission as it stands. It names no base,
  // branch or managed access, so a test that sets one of them tests just that.
  PrepareWorktreeInput input(const std::string& task_id = "t1") {
    PrepareWorktreeInput in;
    in.repo_full_name = "o/r";
    in.task_id = task_id;
    in.execution_binding = binding();
    in.execution_mode = LocalExecutionMode::Artifact;
    return in;
  }

  // The temporary that lock() returns lives until the end of the full expression, so the size is
  // read before it is released.
  size_t reserved_ports() { return (*state.ports.lock())->size(); }
  size_t task_count() { return (*state.tasks.lock())->size(); }
  fs::path state_file() { return *state_path(); }
  // Workspaces stand beside the checkout, under a folder named after the checkout's own: t1 goes
  // to .tessivar-worktrees/repo/t1. This path is not resolved through symbolic links, so
  // comparisons with returned paths use fs::canonical.
  fs::path workspace(const std::string& id = "t1") { return dir / ".tessivar-worktrees" / "repo" / id; }

  // The task file cannot be replaced while a folder stands in its place.
  void break_task_file() {
    std::error_code ec;
    // The saved file is deleted, not set aside, so after mend_task_file there is no task file
    // until the next successful save.
    fs::remove(state_file(), ec);
    fs::create_directories(state_file());
  }
  void mend_task_file() { fs::remove_all(state_file()); }

  fs::path dir = make_temp_dir("prepare");
  fs::path remote = dir / "remote.git";
  fs::path repo = dir / "repo";
  std::string main_tip;
  LocalHarnessState state;
};

TEST_F(PrepareWorktree, AdmissionRefusalsChangeNothing) {
  const std::string id_error = "task id must contain only ASCII letters, numbers, '-' or '_'";
  const std::string repair_mismatch = "repair source does not match the sealed base SHA and branch";
  const std::string sha(40, 'a');
  struct Case {
    std::function<void(PrepareWorktreeInput&)> change;
    std::string error;
  };
  // "o/none" has no remembered checkout: reaching that error means admitted.
  const std::string admitted = "no remembered local checkout for o/none";
  // An id may be up to 128 characters long: 128 is admitted and 129 is refused. The repair cases
  // all set a source SHA and branch, and differ in how well the base SHA and authorized branch
  // agree with them.
  const Case cases[] = {
      {[](auto& in) { in.task_id = "t 1"; }, id_error},
      {[](auto& in) { in.task_id = "t.1"; }, id_error},
      {[](auto& in) { in.task_id = "t\xC3\xA9"; }, id_error},
      {[](auto& in) { in.task_id = ""; }, id_error},
      {[](auto& in) { in.task_id = std::string(129, 'a'); }, id_error},
      {[](auto& in) { in.task_id = std::string(128, 'a'); }, admitted},
      {[](auto& in) {
         // Both the binding and the mode are removed, yet the expected error names the binding, so
         // the binding has to be checked first.
         in.execution_binding.reset();
         in.execution_mode.reset();
       },
       "local worktree preparation requires a sealed kernel-v3 execution binding; update/restart Desktop"},
      {[](auto& in) { in.execution_binding->custody_fence = 0; }, kInvalidExecutionBinding},
      {[](auto& in) { in.execution_mode.reset(); },
       "local worktree preparation requires a sealed Mission execution mode; update/restart Desktop"},
      {[](auto& in) { in.start_from_branch = "tv/wi-fix"; }, "repair source requires both an exact SHA and branch"},
      {[&](auto& in) { in.start_from_sha = sha; }, "repair source requires both an exact SHA and branch"},
      {[&](auto& in) {
         // The source is forty "a" and the base forty "A". The case is admitted, so the two SHAs
         // are compared without regard to letter case.
         in.start_from_sha = sha;
         in.start_from_branch = "tv/wi-fix";
         in.base_sha = std::string(40, 'A');
         in.authorized_branch = "tv/wi-fix";
       },
       admitted},
      {[&](auto& in) {
         // Here the SHAs agree and only the spaces around the authorized branch differ; the name
         // is not trimmed before it is compared.
         in.start_from_sha = sha;
         in.start_from_branch = "tv/wi-fix";
         in.base_sha = sha;
         in.authorized_branch = " tv/wi-fix ";
       },
       repair_mismatch},
      {[&](auto& in) {
         // SHA and branch both match, so the presence of a checkpoint, even an empty one, is what
         // causes the refusal: a repair and a restore cannot be combined.
         in.start_from_sha = sha;
         in.start_from_branch = "tv/wi-fix";
         in.base_sha = sha;
         in.authorized_branch = "tv/wi-fix";
         in.workspace_checkpoint = WorkspaceCheckpointRestoreInput{};
       },
       repair_mismatch},
      {[&](auto& in) {
         // The base SHA is left unset. A missing base counts as a mismatch and is not filled in
         // from the source SHA.
         in.start_from_sha = sha;
         in.start_from_branch = "tv/wi-fix";
         in.authorized_branch = "tv/wi-fix";
       },
       repair_mismatch},
  };
  for (const Case& c : cases) {
    auto in = input();
    // Set before the case's change runs, so a request that gets through admission ends at the
    // checkout lookup, before a workspace could be made.
    in.repo_full_name = "o/none";
    c.change(in);
    auto r = prepare_worktree(state, in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // This holds for the admitted cases too: a request that fails at the lookup must not keep a task
  // entry or a reserved port.
  EXPECT_EQ(task_count(), 0u);
  EXPECT_EQ(reserved_ports(), 0u);
  EXPECT_FALSE(fs::exists(dir / ".tessivar-worktrees"));
}

TEST_F(PrepareWorktree, CreatesThenRecoversTheSameWorkspace) {
  auto first = prepare_worktree(state, input());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->task_id, "t1");
  EXPECT_EQ(first->repo_full_name, "o/r");
  EXPECT_EQ(first->repo_root, fs::canonical(repo));
  // The answer carries the resolved path, so the expected one is built from the canonical form of
  // dir; the two can differ when the temporary folder is reached through a symbolic link.
  EXPECT_EQ(first->worktree_path, fs::canonical(dir) / ".tessivar-worktrees" / "repo" / "t1");
  EXPECT_EQ(first->branch, "tessivar-local-t1");
  EXPECT_EQ(first->base_sha, main_tip);
  EXPECT_NE(first->port, 0);
  const fs::path ws = first->worktree_path;
  EXPECT_EQ(git_out(ws, "rev-parse HEAD"), main_tip);
  EXPECT_EQ(git_out(ws, "symbolic-ref --short HEAD"), "tessivar-local-t1");
  // The workspace's origin must be the public address, not the path of a local repository,
  // although the clone is made on this machine.
  EXPECT_EQ(git_out(ws, "config remote.origin.url"), "https://github.com/o/r");
  // The task branch exists in the checkout's repository as well as in the workspace, which is why
  // the rollback tests look for leftovers there.
  EXPECT_EQ(git_out(repo, "rev-parse tessivar-local-t1"), main_tip);
  // The guards lie next to the workspaces, in a folder per task, and so outside the work tree.
  const fs::path guards = ws.parent_path() / ".tessivar-guards" / "t1";
  EXPECT_TRUE(fs::exists(guards / "pre-push"));
  EXPECT_FALSE(fs::exists(guards / "lease.json"));  // creation grants nothing
  // Kept so that the later comparison can show whether the task file was rewritten.
  const std::string saved = read_text(state_file());
  EXPECT_NE(saved.find("\"t1\""), std::string::npos);
  EXPECT_EQ(reserved_ports(), 1u);

  // Known now: the same answer, no new port, a lease that grants nothing,
  // and the task file untouched.
  fs::remove(guards / "pre-push");
  auto again_in = input();
  // Differing config paths do not stop a recovery, whereas differing resource needs do, as the
  // next test shows.
  again_in.local_config_paths = {"file.txt"};
  auto again = prepare_worktree(state, again_in);
  ASSERT_TRUE(again) << again.error();
  // Comparing the serialized answers covers the fields in one go, the port included.
  EXPECT_EQ(json::Value(to_json(*again)).dump(), json::Value(to_json(*first)).dump());
  EXPECT_EQ(reserved_ports(), 1u);
  // The hook deleted above is back, so recovery restores the guards and does not merely look the
  // task up.
  EXPECT_TRUE(fs::exists(guards / "pre-push"));
  // An expiry of 0 lies in the past, so the lease file exists after recovery but is already
  // expired.
  EXPECT_NE(read_text(guards / "lease.json").find("\"expires_at_unix\": 0,"), std::string::npos);
  EXPECT_EQ(read_text(state_file()), saved);

  // A higher fence is saved; when saving fails the old binding stays.
  auto task = *state.get_task("t1");
  auto fence6 = input();
  fence6.execution_binding = binding(6);
  // The fence goes from 5 to 6. Unlike the plain recovery before it, this one has to rewrite the
  // task file, since the new fence must survive a restart.
  ASSERT_TRUE(prepare_worktree(state, fence6));
  EXPECT_NE(read_text(state_file()), saved);
  EXPECT_EQ((**task->execution_binding.lock())->custody_fence, 6u);

  break_task_file();
  auto fence7 = input();
  fence7.execution_binding = binding(7);
  auto refused = prepare_worktree(state, fence7);
  // Mended before the assertion, because a failing ASSERT leaves the test at once and the folder
  // would stay in the task file's place.
  mend_task_file();
  ASSERT_FALSE(refused);
  // Had memory moved on to 7 while the disk did not, the running state and a restarted one would
  // disagree about the fence.
  EXPECT_EQ((**task->execution_binding.lock())->custody_fence, 6u);
}

TEST_F(PrepareWorktree, RecoveryRefusalsKeepTheTask) {
  auto made = prepare_worktree(state, input());
  ASSERT_TRUE(made) << made.error();
  struct Case {
    std::function<void(PrepareWorktreeInput&)> change;
    std::string error;
  };
  // The task was made in Artifact mode, without resource needs, on the tip of main. Each case
  // differs from that in one field. Asking for "main" gives the unmanaged-branch error and not the
  // different-branch one, so the naming rule is applied before the comparison with the recorded
  // branch.
  const Case cases[] = {
      {[](auto& in) { in.execution_mode = LocalExecutionMode::Verify; },
       "recovered worktree is bound to a different Mission execution mode; archive it before retrying"},
      {[](auto& in) { in.resource_needs = {"gpu"}; },
       "recovered worktree has different local resource needs; archive it before retrying"},
      {[](auto& in) { in.base_sha = std::string(40, 'b'); }, "recovered worktree is bound to a different base SHA"},
      {[](auto& in) { in.authorized_branch = "tv/wi-other"; }, "recovered worktree is bound to a different task branch"},
      {[](auto& in) { in.authorized_branch = "main"; }, kUnmanagedBranch},
      {[](auto& in) { in.managed_repository_access = ManagedRemote::access(); },
       "recovered workspace has a different managed/attached repository mode"},
  };
  for (const Case& c : cases) {
    auto in = input();
    c.change(in);
    auto r = prepare_worktree(state, in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Same needs after normalisation are the same needs.
  auto needs = input();
  needs.resource_needs = {};
  EXPECT_TRUE(prepare_worktree(state, needs));

  // A workspace whose .git now names the checkout's repository: the re-arm
  // writes no configuration there.
  const fs::path dot_git = made->worktree_path / ".git";
  fs::rename(dot_git, made->worktree_path / ".git-moved");
  // Git follows a .git file with a gitdir line to the folder it names, so configuration written
  // through this workspace would land in the user's own checkout.
  write_text(dot_git, "gitdir: " + (repo / ".git").string() + "\n");
  // Taken before the attempt, so the comparison afterwards would show even a small edit of the
  // checkout's configuration.
  const std::string config = read_text(repo / ".git" / "config");
  auto replaced = prepare_worktree(state, input());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(),
            "task workspace " + made->worktree_path.string() +
                " has no Git directory of its own (.git is not a directory); refusing host-owned Git");
  EXPECT_EQ(read_text(repo / ".git" / "config"), config);

  // With the folder gone the recorded task still stands. Recovery does not build a fresh workspace
  // in its place; the task has to be archived first.
  fs::remove_all(made->worktree_path);
  auto gone = prepare_worktree(state, input());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "local task t1 was recovered but its worktree is missing; archive it before retrying");
  EXPECT_EQ(task_count(), 1u);
}

TEST_F(PrepareWorktree, BaseResolution) {
  // A branch only the checkout has.
  must_sh("cd " + quoted(repo) + " && git checkout -q -b local-only && git commit -q --allow-empty -m l"
          " && git checkout -q main");
  // The commit was never pushed, so only the checkout itself can supply this tip.
  const std::string local_tip = git_out(repo, "rev-parse local-only");
  auto in = input("t-local");
  in.base_branch = "local-only";
  auto local = prepare_worktree(state, in);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->base_sha, local_tip);

  // A branch pushed since the checkout last fetched is fetched.
  const fs::path pusher = dir / "pusher";
  // The pusher clones the bare remote by its path and pushes a new branch, so the checkout has no
  // trace of "later" until the preparation fetches it. The identity is given on the command line
  // for this one commit.
  must_sh("git clone -q " + quoted(remote) + " " + quoted(pusher) + " && cd " + quoted(pusher) +
          " && git checkout -q -b later && git -c user.email=p@x -c user.name=P commit -q --allow-empty -m later"
          " && git push -q origin later");
  in = input("t-later");
  in.base_branch = "later";
  auto later = prepare_worktree(state, in);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->base_sha, git_out(pusher, "rev-parse HEAD"));

  // An exact base: upper case is fine; one that nobody has is refused.
  in = input("t-exact");
  in.base_sha = text::ascii_lower(main_tip);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : *in.base_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto exact = prepare_worktree(state, in);
  ASSERT_TRUE(exact) << exact.error();
  // The answer carries the SHA in git's lower case, not in the upper case of the request.
  EXPECT_EQ(exact->base_sha, main_tip);

  // Well formed as a SHA, so it passes as an exact base and fails only because the commit cannot
  // be found.
  const std::string nowhere(40, 'e');
  struct Case {
    std::function<void(PrepareWorktreeInput&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[&](auto& in) { in.base_sha = nowhere; }, "exact base commit " + nowhere + " is unavailable in the local checkout"},
      {[](auto& in) { in.base_branch = "nope"; }, "base branch does not exist locally or on origin: nope"},
      // Names git would read as an option or a refspec reach no git run.
      {[&](auto& in) { in.base_branch = "--upload-pack=touch " + (dir / "ran").string(); },
       "base branch does not exist locally or on origin: --upload-pack=touch " + (dir / "ran").string()},
      {[](auto& in) { in.base_branch = "main:refs/heads/taken"; },
       "base branch does not exist locally or on origin: main:refs/heads/taken"},
      {[](auto& in) { in.authorized_branch = "feature/x"; }, kUnmanagedBranch},
  };
  for (const Case& c : cases) {
    // The cases share one task id, so each refusal must also leave nothing that would block the
    // next, such as a folder, a branch or a preparation still marked as running.
    auto bad = input("t-bad");
    c.change(bad);
    auto r = prepare_worktree(state, bad);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(workspace("t-bad")));
  // The two odd branch names are chosen for their visible effects. Taken as an option, the first
  // would make git run touch and leave the file "ran"; taken as a refspec, the second would create
  // the branch "taken" in the checkout.
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_FALSE(git_ok(repo, "rev-parse --verify refs/heads/taken"));
  EXPECT_FALSE(git_ok(repo, "rev-parse --verify tessivar-local-t-bad"));
}

TEST_F(PrepareWorktree, ExistingWorkOrBranchIsNeverReset) {
  // The folder holds something of its own, so the test can tell a refusal from a delete and
  // rebuild.
  fs::create_directories(workspace("t2") / "mine");
  auto r = prepare_worktree(state, input("t2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "managed worktree path already exists: " + (fs::canonical(dir) / ".tessivar-worktrees" / "repo" / "t2").string() +
                           "; recover or archive it instead of deleting it");
  EXPECT_TRUE(fs::exists(workspace("t2") / "mine"));
  // The path is refused without leaving a task branch behind in the checkout.
  EXPECT_FALSE(git_ok(repo, "rev-parse --verify tessivar-local-t2"));

  // Now only the branch is in the way and the folder is free. Resetting the branch to the base
  // could drop commits that nothing else refers to.
  must_sh("cd " + quoted(repo) + " && git branch tessivar-local-t3");
  r = prepare_worktree(state, input("t3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "local branch tessivar-local-t3 already exists; refuse to reset existing work");
  EXPECT_FALSE(fs::exists(workspace("t3")));
  EXPECT_TRUE(git_ok(repo, "rev-parse --verify tessivar-local-t3"));
  EXPECT_EQ(task_count(), 0u);
}

TEST_F(PrepareWorktree, RepairReusesTheSourceBranchAtItsCommit) {
  // The repair branch lives on origin and (stale) in the checkout.
  must_sh("cd " + quoted(repo) + " && git checkout -q -b tv/wi-fix && git commit -q --allow-empty -m fix"
          " && git push -q origin tv/wi-fix && git checkout -q main");
  const std::string fix = git_out(repo, "rev-parse tv/wi-fix");
  auto in = input("t4");
  // A repair is admitted when the base SHA equals the source SHA and the authorized branch equals
  // the source branch, so the four fields are set in pairs.
  in.start_from_sha = fix;
  in.start_from_branch = "tv/wi-fix";
  in.base_sha = fix;
  in.authorized_branch = "tv/wi-fix";
  auto r = prepare_worktree(state, in);
  ASSERT_TRUE(r) << r.error();
  // The workspace works on the source branch itself; no tessivar-local-t4 takes its place.
  EXPECT_EQ(r->branch, "tv/wi-fix");
  EXPECT_EQ(git_out(r->worktree_path, "rev-parse HEAD"), fix);
  // The branch was there before the task, and the task records that, so that later handling can
  // tell it from a branch made for the task.
  EXPECT_TRUE((*state.get_task("t4"))->preserve_source_branch);
}

TEST_F(PrepareWorktree, FailuresAfterTheCloneLeaveNothingBehind) {
  // Saving the task file fails: task, port, workspace and branch all go.
  break_task_file();
  // The request itself is good, so the preparation gets as far as recording the task and then has
  // to take back what it made, in memory and on disk.
  auto r = prepare_worktree(state, input("t5"));
  mend_task_file();
  ASSERT_FALSE(r);
  EXPECT_EQ(task_count(), 0u);
  EXPECT_EQ(reserved_ports(), 0u);
  EXPECT_FALSE(fs::exists(workspace("t5")));
  // The guards lie outside the workspace folder, so deleting that folder alone would leave them
  // behind.
  EXPECT_FALSE(fs::exists(dir / ".tessivar-worktrees" / "repo" / ".tessivar-guards" / "t5"));
  EXPECT_FALSE(git_ok(repo, "rev-parse --verify tessivar-local-t5"));

  // A local config file that is not there: materialisation fails.
  auto in = input("t6");
  in.local_config_paths = {"missing.env.local"};
  r = prepare_worktree(state, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "selected local config does not exist: missing.env.local");
  EXPECT_FALSE(fs::exists(workspace("t6")));
  EXPECT_FALSE(git_ok(repo, "rev-parse --verify tessivar-local-t6"));

  // A repair source whose branch existed keeps its branch on failure.
  must_sh("cd " + quoted(repo) + " && git branch tv/wi-keep");
  break_task_file();
  in = input("t7");
  in.start_from_sha = main_tip;
  in.start_from_branch = "tv/wi-keep";
  in.base_sha = main_tip;
  in.authorized_branch = "tv/wi-keep";
  must_sh("cd " + quoted(repo) + " && git push -q origin tv/wi-keep");
  r = prepare_worktree(state, in);
  mend_task_file();
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(workspace("t7")));
  // Compare t5, whose branch goes with the workspace: a rollback deletes a branch the preparation
  // made, never one it found.
  EXPECT_TRUE(git_ok(repo, "rev-parse --verify tv/wi-keep"));
  // Nothing is left for a later start to undo.
  for (const std::string id : {"t5", "t6", "t7"}) EXPECT_FALSE(noted_build(id)) << id;
}

// A build whose task the task file records was finished but for its note:
// the start forgets the note and touches nothing. A note that names another
// place, or cannot be read, goes with a line; that place stays as it is.
TEST_F(PrepareWorktree, BuildNotesOfFinishedBuildsOrOtherPlacesTouchNothing) {
  auto made = prepare_worktree(state, input());
  ASSERT_TRUE(made) << made.error();
  // Writing the note by hand after a completed build recreates a process that ended after saving
  // the task but before forgetting its note.
  BuildNote note{.task_id = "t1",
                 .repo_full_name = "o/r",
                 .repo_root = made->repo_root,
                 .worktree = made->worktree_path,
                 .branch = made->branch,
                 .base_commit = made->base_sha};
  ASSERT_TRUE(note_build(note));
  BuildNote elsewhere = note;
  elsewhere.task_id = "t2";
  // A workspace for t2 would belong at .tessivar-worktrees/repo/t2, so this path does not fit the
  // task. The folder really exists, so deleting it by mistake would show.
  elsewhere.worktree = dir / "elsewhere";
  fs::create_directories(elsewhere.worktree);
  ASSERT_TRUE(note_build(elsewhere));
  // A lone brace is not complete JSON, so the note cannot even tell which task it belongs to.
  write_text(*files::app_data_dir() / "builds" / "unreadable.json", "{");
  // A check an end cut short leaves its scratch index, maybe for a task
  // whose note is gone: the start removes it, and nothing else of the folder.
  const fs::path scratch = *files::app_data_dir() / "builds" / (crypto::sha256_hex("gone") + ".index");
  write_text(scratch, "DIRC");
  write_text(scratch.string() + ".lock", "");
  // It has the same ending but no hash for a name, so it shows that the clean-up does not take
  // every .index file.
  const fs::path other = *files::app_data_dir() / "builds" / "notes.index";
  write_text(other, "kept");

  // A second state filled from the task file stands in for a restarted process; it knows t1
  // because the first preparation saved it.
  LocalHarnessState restarted;
  ASSERT_TRUE(restarted.restore());
  testing::internal::CaptureStderr();
  // The notes are taken up first and then undone, in the same order as in the undo test below.
  take_up_builds_cut_short(restarted);
  undo_builds_cut_short(restarted);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[local-harness] ignored a workspace build record of task t2 that names another place: " +
                      elsewhere.worktree.string()),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("[local-harness] removed a workspace build record that could not be read: "), std::string::npos)
      << said;
  EXPECT_FALSE(noted_build("t1"));
  EXPECT_FALSE(noted_build("t2"));
  EXPECT_FALSE(fs::exists(*files::app_data_dir() / "builds" / "unreadable.json"));
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_FALSE(fs::exists(scratch.string() + ".lock"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(made->worktree_path / "file.txt"));
  EXPECT_TRUE(fs::exists(elsewhere.worktree));
  EXPECT_TRUE(git_ok(repo, "rev-parse --verify " + made->branch));
  // The finished workspace is still usable: the restarted state recovers it like any known task.
  auto recovered = prepare_worktree(restarted, input());
  EXPECT_TRUE(recovered) << recovered.error();
}

// A folder that no longer looks like what a build makes (here: no ".git")
// is kept, its note too; once the undo has begun to delete it, what is left
// goes without that check.
TEST_F(PrepareWorktree, AnUndoBegunIsFinishedWithoutItsCheck) {
  // The order matters: the first pass must leave folder and note in place, and the second sets the
  // deleting mark and must clear both. The same folder without .git is used each time, so the mark
  // alone makes the difference.
  for (const bool deleting : {false, true}) {
    SCOPED_TRACE(deleting ? "deletion begun" : "not begun");
    const fs::path left = workspace("t3");
    write_text(left / "d" / "f.txt", "x\n");
    struct stat st {};
    // Device and inode identify this very folder, so the note describes it and not just whatever
    // stands at the path. lstat does not follow a symbolic link there.
    ASSERT_EQ(::lstat(left.c_str(), &st), 0);
    BuildNote note{.task_id = "t3",
                   .repo_full_name = "o/r",
                   .repo_root = repo,
                   .worktree = left,
                   .branch = "tessivar-local-t3",
                   .base_commit = main_tip,
                   .device = static_cast<uint64_t>(st.st_dev),
                   .inode = static_cast<uint64_t>(st.st_ino),
                   .deleting = deleting};
    ASSERT_TRUE(note_build(note));
    testing::internal::CaptureStderr();
    take_up_builds_cut_short(state);
    undo_builds_cut_short(state);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::exists(left / "d" / "f.txt"), !deleting);
    EXPECT_EQ(noted_build("t3").has_value(), !deleting);
    // The search result is compared with !deleting, so one statement demands the message in the
    // first pass and forbids it in the second.
    EXPECT_EQ(said.find("[local-harness] kept the workspace " + left.string() +
                        " that a build of task t3 cut "
                        "short left, since its Git directory is not one the build made (.git is missing)") !=
                  std::string::npos,
              !deleting)
        << said;
  }
  // This works only because the second pass removed the folder; otherwise the preparation would be
  // refused with "managed worktree path already exists".
  auto made = prepare_worktree(state, input("t3"));
  EXPECT_TRUE(made) << made.error();
}

TEST_F(PrepareWorktree, RecoveryOfAForgottenCheckoutAndAMissingOne) {
  auto in = input();
  in.repo_full_name = "o/other";
  auto r = prepare_worktree(state, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no remembered local checkout for o/other");

  // The checkout is remembered but no longer at its path. The error is the same as for one never
  // remembered.
  fs::rename(repo, dir / "moved");
  r = prepare_worktree(state, input());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no remembered local checkout for o/r");
  // The stale entry is dropped from memory and, as the next line checks, from the task file too,
  // so a restart does not bring it back.
  EXPECT_TRUE((*state.repo_roots.lock())->empty());
  EXPECT_EQ(read_text(state_file()).find("o/r"), std::string::npos);
}

TEST(PrepareManagedWorktree, ClonesFromTheCacheAndRefusesLocalConfig) {
  clear_known_checkout_roots_for_tests();
  install_checkout_root_registry();
  // Replaces the wait between retries with nothing, so a retried git run does not slow the test.
  // The last line puts the default back for later tests.
  set_retry_sleeper_for_tests([](std::chrono::milliseconds) {});
  ManagedRemote remote;
  LocalHarnessState state;
  PrepareWorktreeInput in;
  in.repo_full_name = "o/n";
  in.task_id = "m1";
  in.execution_binding = binding();
  in.execution_mode = LocalExecutionMode::Verify;
  in.managed_repository_access = ManagedRemote::access();
  // A managed repository has no attached checkout to copy config files from, so asking for any is
  // an error and is not ignored.
  in.local_config_paths = {"file.txt"};
  auto refused = prepare_worktree(state, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "managed repositories cannot copy files from an attached checkout");
  const fs::path ws = *files::app_data_dir() / "managed-worktrees" / repository_cache_key("o/n") / "m1";
  EXPECT_FALSE(fs::exists(ws));
  const fs::path cache = *files::app_data_dir() / "managed-repositories" / (repository_cache_key("o/n") + ".git");
  // The branch must be absent whether or not the refused attempt got as far as making the cache;
  // git_ok gives false in both cases.
  EXPECT_FALSE(git_ok(cache, "rev-parse --verify tessivar-local-m1"));

  // The same task id is used again, so this also shows that the refusal left nothing in the way.
  in.local_config_paths.clear();
  auto made = prepare_worktree(state, in);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->worktree_path, ws);
  // For a managed repository the cache takes the role of the checkout as the repository root.
  EXPECT_EQ(made->repo_root, cache);
  EXPECT_EQ(git_out(ws, "config remote.origin.url"), "https://github.com/o/n");
  // The patterns go into the repository's private exclude file, so no tracked file such as
  // .gitignore has to change.
  EXPECT_NE(read_text(ws / ".git" / "info" / "exclude").find("node_modules/"), std::string::npos);
  // The access token must not appear among git's logged arguments, since other processes can often
  // read a command line.
  EXPECT_EQ(read_text(remote.args_log).find(kToken), std::string::npos);

  // Recovery refreshes the cache and answers the same.
  auto again = prepare_worktree(state, in);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->worktree_path, ws);
  set_retry_sleeper_for_tests(nullptr);
}

TEST_F(PrepareWorktree, RemoveWorktreeRefusesAWorkspaceThatIsNotItsOwnRepository) {
  auto made = prepare_worktree(state, input());
  ASSERT_TRUE(made) << made.error();
  // The source repository itself, and a plain folder inside it.
  auto self = remove_worktree(repo, repo);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), "refuse to remove task workspace with mismatched Git root: " + repo.string());
  // An empty .git folder is no repository, so git searches upwards and finds the checkout around
  // it. The root it reports is then not the folder to be removed.
  fs::create_directories(repo / "sub" / ".git");
  auto inner = remove_worktree(repo, repo / "sub");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), "refuse to remove task workspace with mismatched Git root: " + (repo / "sub").string());
  EXPECT_TRUE(fs::exists(repo / "file.txt"));

  ASSERT_TRUE(remove_worktree(repo, made->worktree_path));
  EXPECT_FALSE(fs::exists(made->worktree_path));
  // Removal takes the guards along, though they lie outside the workspace.
  EXPECT_FALSE(fs::exists(made->worktree_path.parent_path() / ".tessivar-guards" / "t1"));

  // A linked worktree (never made by the harness) goes as a folder, and its
  // entry in the repository with it.
  must_sh("cd " + quoted(repo) + " && git worktree add -q " + quoted(dir / "linked") + " -b tv/wi-linked");
  ASSERT_TRUE(remove_worktree(repo, dir / "linked"));
  EXPECT_FALSE(fs::exists(dir / "linked"));
  EXPECT_EQ(git_out(repo, "worktree list").find("linked"), std::string::npos);
}

// What is left of a workspace whose removal began is never armed again, and
// no new workspace takes its place before that removal is finished.
TEST_F(PrepareWorktree, APreparationWhileARemovalIsNotedIsRefused) {
  auto made = prepare_worktree(state, input());
  ASSERT_TRUE(made) << made.error();
  auto task = state.get_task("t1");
  ASSERT_TRUE(task);
  // Only the note is written and nothing is deleted, as if the process had ended right after the
  // removal began.
  ASSERT_TRUE(note_removal(*removal_note_for(**task)));
  const std::string refusal = "the removal of task t1 began and is not finished; remove the task again to finish it";
  EXPECT_EQ(prepare_worktree(state, input()).error(), refusal);
  // The task is now unknown, yet the refusal stays the same, so it rests on the note and not on
  // the task record.
  ASSERT_TRUE(state.remove_task("t1"));
  EXPECT_EQ(prepare_worktree(state, input()).error(), refusal);
  // Finishes the removal by hand. The note, the folder and the branch must all go, since any one
  // of them would make the next preparation fail with its own error.
  forget_removal("t1");
  fs::remove_all(workspace());
  must_sh("git -C " + quoted(repo) + " branch -D " + made->branch);
  auto again = prepare_worktree(state, input());
  EXPECT_TRUE(again) << again.error();
}

TEST_F(PrepareWorktree, ASecondPreparationOfOneTaskWhileTheFirstRunsIsRefused) {
  // The first preparation waits inside a git run until released.
  const fs::path gate = dir / "gate";
  const fs::path wrap = make_temp_dir("wrap");
  // The wrapper holds back only clone commands, polling for the gate file for up to 1200 rounds of
  // 0.05 seconds, about a minute, so a broken test still ends. It then calls git by its full path,
  // because a lookup through PATH would find the wrapper again.
  write_script(wrap / "git", "case \" $* \" in *' clone '*) n=0; while [ ! -e " + quoted(gate) +
                                 " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done;; esac\n"
                                 "exec /usr/bin/git \"$@\"\n");
  // Set before the first preparation starts, so that its clone already goes through the wrapper.
  ScopedEnv path("PATH", path_with_front(wrap.string()));
  auto first = std::async(std::launch::async, [&] { return prepare_worktree(state, input()); });
  // Wait until the clone has started (its parent folder exists).
  for (int i = 0; i < 2000 && !fs::exists(dir / ".tessivar-worktrees" / "repo"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Runs on this thread while the first is held at the gate. The wait above gives up after 2000
  // rounds of 10 milliseconds, about 20 seconds.
  auto second = prepare_worktree(state, input());
  // The gate opens before any assertion, because a future from std::async waits in its destructor,
  // and leaving the test early would hang until the wrapper gave up.
  write_text(gate, "");
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "worktree preparation for task t1 is already in progress");
  EXPECT_EQ(task_count(), 1u);
  // One port for one workspace: the refused call must not have reserved a second.
  EXPECT_EQ(reserved_ports(), 1u);
}

}  // namespace
}  // namespace prepare_worktree_test
