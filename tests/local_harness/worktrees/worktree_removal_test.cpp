// Removal only with proof that nothing is lost, on real workspaces; the
// prune of a vanished one, stop and keep, the disk-pressure collector and the
// start-up sweep.
#include "local_harness/worktrees/worktree_removal.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/folder_walk.hpp"
#include "core/process.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/isolation/isolation_fixture.hpp"
#include "local_harness/proofs/disk_space.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/checkpoint_leftovers.hpp"
#include "local_harness/worktrees/durable_checkpoint.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "local_harness/worktrees/removal_note.hpp"
#include "local_harness/worktrees/user_git_settings.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/task_record.hpp"

namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::insert_saved_task;
using testing_support::make_temp_dir;
using testing_support::task_record;
using testing_support::write_text;
using worktree_tests::make_repo;
using worktree_tests::must_sh;
using worktree_tests::quoted;

constexpr const char* kNoEvidence =
    "remove local files requires an unchanged durable checkpoint, an unchanged pushed HEAD, or clean unstarted "
    "workspace proof";

std::string sh_in(const fs::path& dir, const std::string& line) { return must_sh("cd " + quoted(dir) + " && " + line); }

class WorktreeRemoval : public testing::Test {
 protected:
  void SetUp() override {
    set_mcp_broker_stopper([this](std::string_view id) { stopped.emplace_back(id); });
    make_repo(repo);
    head = sh_in(repo, "git rev-parse HEAD").substr(0, 40);
    sh_in(repo, "git branch tessivar-local-t1");
  }
  void TearDown() override { set_mcp_broker_stopper({}); }

  // A standalone shared clone on the task branch, with its guards folder.
  TaskHandle add_task(const std::string& id = "t1", bool managed = false) {
    const fs::path ws = workspaces / id;
    must_sh("git clone -q --shared " + quoted(repo) + " " + quoted(ws));
    sh_in(ws, "git checkout -q -b tessivar-local-" + id + " && git config user.email t@e.invalid && git config user.name T");
    write_text(workspaces / ".tessivar-guards" / id / "lease.json", "{}");
    PersistedTask saved = task_record(id, repo, ws, "tessivar-local-" + id, head);
    saved.port = 40000;
    saved.managed_repository = managed;
    saved.execution_mode = mode;
    saved.preserve_source_branch = preserve;
    return insert_saved_task(state, std::move(saved));
  }

  std::string listing(const fs::path& ws) {
    return sh_in(ws.parent_path(), "find . -print0 | sort -z | xargs -0 sha256sum 2>/dev/null; find . | sort");
  }

  fs::path dir = make_temp_dir("removal");
  fs::path repo = dir / "repo";
  fs::path workspaces = dir / ".tessivar-worktrees" / "repo";
  std::string head;
  LocalHarnessState state;
  std::vector<std::string> stopped;
  std::optional<LocalExecutionMode> mode = LocalExecutionMode::Artifact;
  bool preserve = false;
};

TEST_F(WorktreeRemoval, UnstartedRemovalDeletesWorkspaceGuardsBranchAndTask) {
  auto task = add_task();
  write_text(task->worktree_path / "scratch.txt", "deleted with it\n");
  ASSERT_TRUE(remove_local_task_files(state, "t1", true));
  EXPECT_FALSE(fs::exists(task->worktree_path));
  EXPECT_FALSE(fs::exists(workspaces / ".tessivar-guards" / "t1"));
  EXPECT_EQ(sh_in(repo, "git branch --list tessivar-local-t1"), "");
  EXPECT_EQ(state.get_task("t1").error(), "task t1 not found");
  EXPECT_EQ(stopped, std::vector<std::string>{"t1"});
  const std::string saved = testing_support::read_text(*state_path());
  EXPECT_EQ(saved.find("\"t1\""), std::string::npos);

  // A preserved source branch stays; a branch already gone is no error.
  preserve = true;
  add_task("t2");
  sh_in(repo, "git branch tessivar-local-t2");
  ASSERT_TRUE(remove_local_task_files(state, "t2", true));
  EXPECT_NE(sh_in(repo, "git branch --list tessivar-local-t2"), "");
  preserve = false;
  add_task("t3");
  ASSERT_TRUE(remove_local_task_files(state, "t3", true));
}

TEST_F(WorktreeRemoval, AnUnstartedWorkspaceGoesWhateverTheLookCouldNotReach) {
  // Folders nested deeper than the look at the work tree goes: a task no
  // agent ever ran in goes with them, as it goes with any work it holds.
  auto task = add_task();
  testing_support::make_folder_chain(task->worktree_path, 3000);
  auto removed = remove_local_task_files(state, "t1", true);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(task->worktree_path));
  // Evidence that relies on git's view still needs the look.
  auto other = add_task("t2");
  testing_support::make_folder_chain(other->worktree_path, files::kMaxLinkWalkDepth + 1);
  sh_in(other->worktree_path, "git commit -q --allow-empty -m mine");
  std::string deep = "d";
  for (size_t i = 0; i < files::kMaxLinkWalkDepth; ++i) deep += "/d";
  EXPECT_EQ(remove_local_task_files(state, "t2", true).error(),
            "workspace nests folders more than 128 deep at " + deep.substr(0, 120) +
                "…; move what they hold to a shallower path or delete them, then retry");
  EXPECT_TRUE(fs::exists(other->worktree_path / "d"));
}

TEST_F(WorktreeRemoval, RefusalsLeaveTheTreeAsItWas) {
  auto task = add_task();
  const fs::path ws = task->worktree_path;
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool unstarted;
    std::string error;
    std::function<void()> undo;
  };
  const auto none = [] {};
  const Case cases[] = {
      {"no evidence", none, false, kNoEvidence, none},
      {"a live custody lease, even when unstarted",
       [&] {
         **task->execution_binding.lock() = isolation_tests::binding();
         ASSERT_TRUE(write_local_custody_lease_file(*task, 4'000'000'000, isolation_tests::binding()));
       },
       true, "workspace holds a live custody lease; release or expire it before removal",
       [&] {
         **task->execution_binding.lock() = std::nullopt;
         write_text(workspaces / ".tessivar-guards" / "t1" / "lease.json", "{}");
       }},
      {"a command was launched",
       [&] { **task->command.lock() = "claude"; }, true, "workspace has spawned an executor and is not unstarted",
       [&] { **task->command.lock() = std::nullopt; }},
      {"unstarted with a new commit", [&] { sh_in(ws, "git commit -q --allow-empty -m mine"); }, true,
       "workspace contains uncheckpointed Git history and cannot be removed",
       [&] { sh_in(ws, "git reset -q --hard HEAD~1"); }},
      {"pushed with an untracked file",
       [&] {
         FinalizeWorktreeOutput f;
         f.task_id = "t1";
         f.head_sha = head;
         f.pushed = true;
         **task->finalized.lock() = f;
         write_text(ws / "left.txt", "x");
       },
       false, kNoEvidence,
       [&] {
         **task->finalized.lock() = std::nullopt;
         fs::remove(ws / "left.txt");
       }},
      {"edited after the proof",
       [&] {
         **task->durable_checkpoint.lock() =
             DurableCheckpointProof{std::string(36, '-'), head, *workspace_state_digest(ws)};
         write_text(ws / "file.txt", "edited\n");
       },
       false, kNoEvidence,
       [&] {
         **task->durable_checkpoint.lock() = std::nullopt;
         sh_in(ws, "git checkout -q -- file.txt");
       }},
  };
  for (const auto& c : cases) {
    c.setup();
    const std::string before = listing(ws);
    auto r = remove_local_task_files(state, "t1", c.unstarted);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(listing(ws), before) << c.name;
    c.undo();
  }
  EXPECT_TRUE(state.get_task("t1"));
  EXPECT_TRUE(stopped.empty());

  // A running task is refused before any git runs.
  proc::Command sleeper("sleep", {"60"});
  sleeper.env = proc::inherit_env({"PATH"});
  auto child = proc::spawn(sleeper);
  ASSERT_TRUE(child);
  **task->pid.lock() = static_cast<uint32_t>(child->pid());
  **task->pid_start_time.lock() = process_start_time(child->pid());
  EXPECT_EQ(remove_local_task_files(state, "t1", true).error(),
            "running workspaces cannot be removed; stop the attempt first");
  (void)proc::signal_group_checked(child->pid(), SIGKILL);
  (void)child->wait();
}

TEST_F(WorktreeRemoval, AWorkspaceThatIsTheRepositoryItselfIsNeverDeleted) {
  insert_saved_task(state, task_record("t9", repo, repo, "tessivar-local-t9", head));
  const std::string before = listing(repo / "file.txt");
  EXPECT_EQ(remove_local_task_files(state, "t9", true).error(),
            "refuse to remove task workspace with mismatched Git root: " + repo.string());
  EXPECT_TRUE(fs::exists(repo / "file.txt"));
  EXPECT_EQ(listing(repo / "file.txt"), before);
}

TEST_F(WorktreeRemoval, EachEvidenceRemoves) {
  // An unchanged durable checkpoint.
  auto a = add_task("ta");
  write_text(a->worktree_path / "work.txt", "kept in the checkpoint\n");
  **a->durable_checkpoint.lock() = DurableCheckpointProof{std::string(36, 'a'), head, *workspace_state_digest(a->worktree_path)};
  EXPECT_TRUE(remove_local_task_files(state, "ta", false));
  // A pushed HEAD with a clean status.
  auto b = add_task("tb");
  sh_in(b->worktree_path, "printf 'x\\n' > x.txt && git add x.txt && git commit -qm pushed");
  FinalizeWorktreeOutput f;
  f.pushed = true;
  f.head_sha = sh_in(b->worktree_path, "git rev-parse HEAD").substr(0, 40);
  **b->finalized.lock() = f;
  EXPECT_TRUE(remove_local_task_files(state, "tb", false));
  // A verifier on its base with only an untracked file.
  mode = LocalExecutionMode::Verify;
  auto c = add_task("tc");
  write_text(c->worktree_path / "report.txt", "untracked\n");
  EXPECT_TRUE(remove_local_task_files(state, "tc", false));
  EXPECT_FALSE(fs::exists(c->worktree_path));
  // ... but not with a tracked change.
  auto d = add_task("td");
  write_text(d->worktree_path / "file.txt", "changed\n");
  EXPECT_EQ(remove_local_task_files(state, "td", false).error(), kNoEvidence);
}

TEST_F(WorktreeRemoval, AFileGitCannotSeeIsNeverRemovedOnEvidenceThatMissesIt) {
  const std::string refusal = "workspace holds " + std::string(120, 'd') +
                              "…, a path too long for Git to reach; move what it holds to a shorter path or delete it, "
                              "then retry";
  // A durable checkpoint recorded before the file appeared.
  auto a = add_task("ta");
  write_text(a->worktree_path / "work.txt", "kept in the checkpoint\n");
  **a->durable_checkpoint.lock() =
      DurableCheckpointProof{std::string(36, 'a'), head, *workspace_state_digest(a->worktree_path)};
  const testing_support::DeepFile after_proof(a->worktree_path, "precious\n");
  EXPECT_EQ(remove_local_task_files(state, "ta", false).error(), refusal);
  EXPECT_EQ(after_proof.read(), "precious\n");
  // A pushed HEAD whose status is clean.
  auto b = add_task("tb");
  sh_in(b->worktree_path, "printf 'x\\n' > x.txt && git add x.txt && git commit -qm pushed");
  FinalizeWorktreeOutput f;
  f.pushed = true;
  f.head_sha = sh_in(b->worktree_path, "git rev-parse HEAD").substr(0, 40);
  **b->finalized.lock() = f;
  const testing_support::DeepFile after_push(b->worktree_path, "precious\n");
  EXPECT_EQ(sh_in(b->worktree_path, "(git status --porcelain 2>/dev/null)"), "");
  EXPECT_EQ(remove_local_task_files(state, "tb", false).error(), refusal);
  EXPECT_EQ(after_push.read(), "precious\n");
  EXPECT_TRUE(state.get_task("ta") && state.get_task("tb"));
}

TEST_F(WorktreeRemoval, UnsavedWorkIsNeverDeletedWithoutEvidenceHoweverItsGitLooks) {
  // A prepared task (no agent launched) with work nowhere else, asked to be
  // removed with no evidence at all.
  const fs::path own = dir / "own";
  make_repo(own);
  write_text(dir / "shared-exclude", "*.log\n");
  auto no_git = [&](const fs::path& ws, const std::string& why) {
    return "task workspace " + ws.string() + " has no Git directory of its own (" + why +
           "), so nothing shows that removing it would lose no work; copy what you need out of the folder, delete "
           "the folder yourself, then remove the task again to forget it";
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& ws)> change;
    std::function<std::string(const fs::path& ws)> error;
  };
  const Case cases[] = {
      // As a dotfiles setup or a tool links it: git only reads it, so the
      // workspace is its own and the usual evidence is asked for.
      {"linked exclude",
       [&](const fs::path& ws) {
         fs::remove(ws / ".git/info/exclude");
         fs::create_symlink(dir / "shared-exclude", ws / ".git/info/exclude");
       },
       [](const fs::path&) { return std::string(kNoEvidence); }},
      {"gitdir file",
       [&](const fs::path& ws) {
         fs::remove_all(ws / ".git");
         write_text(ws / ".git", "gitdir: " + (own / ".git").string() + "\n");
       },
       [&](const fs::path& ws) { return no_git(ws, ".git is not a directory"); }},
      {"deleted .git", [](const fs::path& ws) { fs::remove_all(ws / ".git"); },
       [&](const fs::path& ws) { return no_git(ws, ".git is missing"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    const fs::path ws = add_task(id)->worktree_path;
    write_text(ws / "precious.txt", "only here\n");
    c.change(ws);
    auto removed = remove_local_worktree(state, {id, std::nullopt, std::nullopt, false, false});
    EXPECT_EQ(removed ? *removed : removed.error(), c.error(ws));
    EXPECT_EQ(testing_support::read_text(ws / "precious.txt"), "only here\n");
    EXPECT_TRUE(state.get_task(id));
  }
}

TEST_F(WorktreeRemoval, AVanishedWorkspaceIsPrunedNotRemoved) {
  auto task = add_task();
  fs::remove_all(task->worktree_path);
  RemoveLocalWorktreeInput in{"t1", std::nullopt, std::nullopt, true, false};
  auto plain = remove_local_worktree(state, in);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(state.get_task("t1"));
  in.prune_missing = true;
  EXPECT_EQ(remove_local_worktree(state, in).value_or(""), "pruned");
  EXPECT_FALSE(state.get_task("t1"));
  EXPECT_EQ(stopped, std::vector<std::string>{"t1"});
  EXPECT_NE(sh_in(repo, "git branch --list tessivar-local-t1"), "");

  // A workspace that still exists is removed with proof as usual.
  add_task("t2");
  EXPECT_EQ(remove_local_worktree(state, {"t2", std::nullopt, std::nullopt, true, true}).value_or(""), "removed");

  auto read = json::read_as<RemoveLocalWorktreeInput>(json::parse(R"({"task_id":"t","unstarted":true,"x":1})").value());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->unstarted);
  EXPECT_FALSE(read->prune_missing);
}

// A sealed checkpoint bundle is a plain copy of the task's work, and only
// the task's live entry could ever upload it: a removal that forgets the
// task, with proof or by prune, deletes the task's staging folder and its
// host commit note, and nothing of another task.
TEST_F(WorktreeRemoval, ForgettingATaskDeletesItsCheckpointBundlesAndHostCommitNote) {
  const fs::path data = *files::app_data_dir();
  auto note = [&](const std::string& id) { return data / "host-commits" / (crypto::sha256_hex(id) + ".json"); };
  auto kept = add_task("kept");
  write_text(kept->worktree_path / "new.txt", "other work\n");
  ASSERT_TRUE(build_workspace_checkpoint(state, "kept"));
  write_text(note("kept"), "{}");
  for (const bool prune : {false, true}) {
    SCOPED_TRACE(prune ? "pruned" : "removed");
    const std::string id = prune ? "t2" : "t1";
    auto task = add_task(id);
    write_text(task->worktree_path / "new.txt", "new work\n");
    ASSERT_TRUE(build_workspace_checkpoint(state, id));
    ASSERT_FALSE(fs::is_empty(data / "checkpoint-staging" / id));
    write_text(note(id), "{}");
    if (prune) fs::remove_all(task->worktree_path);
    EXPECT_EQ(remove_local_worktree(state, {id, std::nullopt, std::nullopt, true, prune}).value_or(""),
              prune ? "pruned" : "removed");
    EXPECT_FALSE(fs::exists(data / "checkpoint-staging" / id));
    EXPECT_FALSE(fs::exists(note(id)));
  }
  EXPECT_FALSE(fs::is_empty(data / "checkpoint-staging" / "kept"));
  EXPECT_TRUE(fs::exists(note("kept")));
}

// What an end of the program in the middle of a removal's deletion leaves:
// the removal noted, the workspace's ".git" and part of its files gone, so
// that no evidence can be had any more.
void cut_short(const LocalTask& task) {
  ASSERT_TRUE(note_removal(*removal_note_for(task)));
  fs::remove_all(task.worktree_path / ".git");
  fs::remove(task.worktree_path / "file.txt");
}

// A removal cut short is finished by the next removal, also one asked to
// prune, and by the next start, without its evidence, and leaves what an
// uninterrupted removal leaves. No road works on what is left meanwhile,
// and a start stops the task first: no agent starts in it.
TEST_F(WorktreeRemoval, ARemovalCutShortIsFinishedWithoutItsEvidence) {
  const fs::path data = *files::app_data_dir();
  auto finished = [&](const std::string& id, const fs::path& ws) {
    EXPECT_FALSE(fs::exists(ws));
    EXPECT_FALSE(fs::exists(workspaces / ".tessivar-guards" / id));
    EXPECT_EQ(sh_in(repo, "git branch --list tessivar-local-" + id), "");
    EXPECT_FALSE(state.get_task(id));
    EXPECT_EQ(testing_support::read_text(*state_path()).find("\"" + id + "\""), std::string::npos);
    EXPECT_FALSE(fs::exists(data / "checkpoint-staging" / id));
    EXPECT_FALSE(removal_noted(id));
  };
  struct Way {
    std::string name;
    std::function<Status(const std::string& id)> finish;
  };
  const Way ways[] = {
      {"a removal", [&](const std::string& id) { return remove_local_task_files(state, id, false); }},
      {"a removal asked to prune",
       [&](const std::string& id) -> Status {
         auto removed = remove_local_worktree(state, {id, std::nullopt, std::nullopt, false, true});
         if (!removed) return fail(removed.error());
         EXPECT_EQ(*removed, "removed");
         return {};
       }},
      {"a start",
       [&](const std::string& id) -> Status {
         const std::vector<TaskHandle> taken = take_up_removals_cut_short(state);
         EXPECT_EQ(taken.size(), 1u);
         if (taken.size() != 1) return fail("not taken up");
         EXPECT_EQ(taken[0]->task_id, id);
         EXPECT_TRUE(taken[0]->stop_word.load() & kStopRequested);
         finish_removals_cut_short(state, taken);
         return {};
       }},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string id = "c" + std::to_string(++n);
    auto task = add_task(id);
    sh_in(repo, "git branch tessivar-local-" + id);
    sh_in(task->worktree_path, "git commit -q --allow-empty -m 'no evidence for this'");
    write_text(data / "checkpoint-staging" / id / "sealed.bundle", "work\n");
    cut_short(*task);
    // Nothing else works on what is left of it meanwhile.
    EXPECT_EQ(build_workspace_checkpoint(state, id).error(),
              "the removal of task " + id + " began and is not finished; remove the task again to finish it");
    auto done = way.finish(id);
    ASSERT_TRUE(done) << done.error();
    finished(id, task->worktree_path);
  }
  // Once its folder is gone too (the deletion ended with the last name).
  auto task = add_task("c4");
  sh_in(repo, "git branch tessivar-local-c4");
  cut_short(*task);
  fs::remove_all(task->worktree_path);
  EXPECT_EQ(remove_local_worktree(state, {"c4", std::nullopt, std::nullopt, false, true}).value_or(""), "removed");
  finished("c4", task->worktree_path);
}

// A lock file that stands in the user's checkout, which no git of the
// program holds (one left by a git that ended before it finished), stops the
// branch's deletion: the removal says so and names the file, and finishes
// once the file is gone.
TEST_F(WorktreeRemoval, ALockInTheCheckoutThatNoGitOfOursHoldsIsNamed) {
  auto task = add_task();
  const fs::path lock = repo / ".git" / "packed-refs.lock";
  write_text(lock, "");
  auto removed = remove_local_task_files(state, "t1", true);
  EXPECT_EQ(removed ? "removed" : removed.error(),
            "the branch tessivar-local-t1 of task t1 cannot be deleted while the lock file " + lock.string() +
                " stands (no Git of this program holds it: a Git that ended before it finished left it); if no Git "
                "runs in " +
                repo.string() + ", delete that file, then remove the task again");
  EXPECT_FALSE(fs::exists(task->worktree_path));
  EXPECT_TRUE(state.get_task("t1"));
  fs::remove(lock);
  removed = remove_local_task_files(state, "t1", true);
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_EQ(sh_in(repo, "git branch --list tessivar-local-t1"), "");
  EXPECT_FALSE(state.get_task("t1"));
}

// The user moves the checkout a task was made from away: the workspace's
// borrowed objects go with it. Work that cannot be shown safe is never
// deleted, and the refusal names the checkout and the way out; a workspace
// no agent ran in goes as ever, and so does what a removal cut short left.
// Once the workspace folder is gone, a prune drops the task, whether a
// removal of it began or not. The branch stays with the checkout. Whatever
// stands at the checkout's place instead (an empty folder, a file, another
// repository) is no checkout of the task's: git runs neither there nor in
// the repository around it.
TEST_F(WorktreeRemoval, ATaskWhoseCheckoutIsGoneCanStillBeDropped) {
  const fs::path moved = dir / "moved";
  sh_in(dir, "git init -q -b main . && git -c user.email=t@e.invalid -c user.name=T commit -q --allow-empty -m around");
  auto checkout_gone = [&](const std::string& id, const fs::path& ws) {
    return "the checkout " + repo.string() + " that task " + id +
           " was made from is gone (moved, deleted or replaced), so nothing shows that removing its workspace " +
           ws.string() + " would lose no work; move the checkout back to " + repo.string() +
           " and remove the task again, or copy what you need out of " + ws.string() +
           ", delete that folder yourself, then remove the task again to forget it";
  };
  enum class Instead { Nothing, EmptyFolder, File, OtherRepository };
  struct Case {
    std::string name;
    bool cut_short;        // a removal of it began and was cut short
    bool deleted_by_hand;  // the user deleted the workspace folder too
    Instead instead = Instead::Nothing;  // what stands at the checkout's place
  };
  const Case cases[] = {{"no removal began", false, false},
                        {"no removal began, the folder deleted by hand", false, true},
                        {"a removal cut short", true, false},
                        {"a removal cut short, the folder deleted by hand", true, true},
                        {"an empty folder instead", false, true, Instead::EmptyFolder},
                        {"an empty folder instead, a removal cut short", true, true, Instead::EmptyFolder},
                        {"a file instead, a removal cut short", true, true, Instead::File},
                        {"another repository instead", false, true, Instead::OtherRepository},
                        {"another repository instead, a removal cut short", true, true, Instead::OtherRepository}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(++n);
    if (fs::exists(moved)) {
      fs::remove_all(repo);
      fs::rename(moved, repo);
    }
    auto task = add_task(id);
    sh_in(repo, "git branch tessivar-local-" + id);
    sh_in(dir, "git branch tessivar-local-" + id);
    sh_in(task->worktree_path, "git commit -q --allow-empty -m 'work no remote holds'");
    write_text(task->worktree_path / "work.txt", "only here\n");
    if (c.cut_short) cut_short(*task);
    fs::rename(repo, moved);
    if (c.instead == Instead::EmptyFolder) fs::create_directory(repo);
    if (c.instead == Instead::File) write_text(repo, "not a checkout\n");
    if (c.instead == Instead::OtherRepository) {
      fs::create_directory(repo);
      sh_in(repo,
            "git init -q -b main . && git -c user.email=t@e.invalid -c user.name=T commit -q --allow-empty "
            "-m other");
      sh_in(repo, "git branch tessivar-local-" + id);
    }
    if (!c.cut_short) {
      for (const bool unstarted : {false, true}) {
        auto refused = remove_local_task_files(state, id, unstarted);
        EXPECT_EQ(refused ? "removed" : refused.error(), checkout_gone(id, task->worktree_path));
      }
      EXPECT_EQ(testing_support::read_text(task->worktree_path / "work.txt"), "only here\n");
      EXPECT_TRUE(state.get_task(id));
    }
    if (c.deleted_by_hand) fs::remove_all(task->worktree_path);
    testing::internal::CaptureStderr();
    auto dropped = remove_local_worktree(state, {id, std::nullopt, std::nullopt, false, true});
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.cut_short || c.deleted_by_hand) {
      EXPECT_EQ(dropped ? *dropped : dropped.error(), c.cut_short ? "removed" : "pruned");
      EXPECT_FALSE(state.get_task(id));
      EXPECT_FALSE(fs::exists(task->worktree_path));
      EXPECT_FALSE(removal_noted(id));
      EXPECT_EQ(testing_support::read_text(*state_path()).find("\"" + id + "\""), std::string::npos);
    } else {
      EXPECT_EQ(dropped ? *dropped : dropped.error(), checkout_gone(id, task->worktree_path));
    }
    if (c.cut_short) {
      EXPECT_NE(err.find("[local-harness] kept the branch tessivar-local-" + id + " of task " + id + ": its checkout " +
                         repo.string() + " is gone\n"),
                std::string::npos)
          << err;
    }
    EXPECT_NE(sh_in(moved, "git branch --list tessivar-local-" + id), "");
    EXPECT_NE(sh_in(dir, "git branch --list tessivar-local-" + id), "");
    if (c.instead == Instead::OtherRepository) {
      EXPECT_NE(sh_in(repo, "git branch --list tessivar-local-" + id), "");
    }
  }
  // A workspace no agent ran in, still on its base, needs nothing of the
  // checkout.
  fs::remove_all(repo);
  fs::rename(moved, repo);
  auto unstarted = add_task("u1");
  write_text(unstarted->worktree_path / "scratch.txt", "deleted with it\n");
  fs::rename(repo, moved);
  auto removed = remove_local_task_files(state, "u1", true);
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(unstarted->worktree_path));
  EXPECT_FALSE(state.get_task("u1"));
}

// A note deletes nothing it does not name: not a folder or a link put in the
// workspace's place since, not the workspace of a note that names another
// folder, and nothing at all once its task is gone, whatever task takes the
// id afterwards.
TEST_F(WorktreeRemoval, ARemovalNoteDeletesNothingItDoesNotName) {
  const fs::path elsewhere = dir / "elsewhere";
  write_text(elsewhere / "precious.txt", "only here\n");
  auto replaced = [&](const fs::path& ws) {
    return "task workspace " + ws.string() +
           " is not the folder whose removal was begun; move it out of the way, then remove the task again";
  };
  struct Case {
    std::string name;
    std::function<void(LocalTask& task)> after_note;
    std::function<std::string(const fs::path& ws)> error;
  };
  const Case cases[] = {
      {"a folder in its place",
       [&](LocalTask& task) {
         fs::rename(task.worktree_path, dir / "moved");
         write_text(task.worktree_path / "precious.txt", "only here\n");
       },
       replaced},
      {"a link in its place",
       [&](LocalTask& task) {
         fs::rename(task.worktree_path, dir / "moved-too");
         fs::create_symlink(elsewhere, task.worktree_path);
       },
       replaced},
      {"a note of another folder",
       [&](LocalTask& task) {
         RemovalNote other = *removal_note_for(task);
         other.worktree = elsewhere;
         ASSERT_TRUE(note_removal(other));
         write_text(task.worktree_path / "precious.txt", "only here\n");
       },
       [](const fs::path&) { return std::string(kNoEvidence); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "n" + std::to_string(++n);
    auto task = add_task(id);
    ASSERT_TRUE(note_removal(*removal_note_for(*task)));
    c.after_note(*task);
    auto removed = remove_local_task_files(state, id, false);
    EXPECT_EQ(removed ? "removed" : removed.error(), c.error(task->worktree_path));
    EXPECT_EQ(testing_support::read_text(task->worktree_path / "precious.txt"), "only here\n");
    EXPECT_TRUE(state.get_task(id));
  }
  EXPECT_EQ(testing_support::read_text(elsewhere / "precious.txt"), "only here\n");

  // A note left by a removal that was finished but for it: the start drops
  // it, and a task that takes the id again needs its own evidence.
  auto gone = add_task("g1");
  ASSERT_TRUE(note_removal(*removal_note_for(*gone)));
  ASSERT_TRUE(state.remove_task("g1"));
  // And notes that cannot be read, or that name another task than their
  // file's, authorise nothing and go.
  const fs::path removals = *files::app_data_dir() / "removals";
  write_text(removals / (crypto::sha256_hex("g2") + ".json"), "{ not a note");
  write_text(removals / (crypto::sha256_hex("g3") + ".json"),
             testing_support::read_text(removals / (crypto::sha256_hex("n1") + ".json")));
  testing::internal::CaptureStderr();
  const std::vector<TaskHandle> taken = take_up_removals_cut_short(state);
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> ids;
  for (const TaskHandle& t : taken) ids.push_back(t->task_id);
  std::ranges::sort(ids);
  // n1 and n2 were noted for their own folders; n3's note names another.
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_NE(err.find("[local-harness] ignored a removal record of task n3 that names another workspace: " +
                     elsewhere.string() + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[local-harness] removed a removal record that could not be read: "), std::string::npos) << err;
  EXPECT_FALSE(removal_noted("g1"));
  EXPECT_FALSE(removal_noted("g2"));
  EXPECT_FALSE(removal_noted("g3"));
  EXPECT_FALSE(removal_noted("n3"));
  fs::remove_all(gone->worktree_path);
  auto again = add_task("g1");
  write_text(again->worktree_path / "work.txt", "new work\n");
  EXPECT_EQ(remove_local_task_files(state, "g1", false).error(), kNoEvidence);
  EXPECT_TRUE(fs::exists(again->worktree_path / "work.txt"));
}

// An end of the program between a note's write and its rename leaves its
// temporary file, which no later note write reuses: the start removes it,
// and nothing else in the folder.
TEST_F(WorktreeRemoval, TheStartRemovesANoteWriteCutShort) {
  const fs::path removals = *files::app_data_dir() / "removals";
  const std::string note = crypto::sha256_hex("t1") + ".json";
  const fs::path left = removals / ("." + note + ".tmp-0123456789ab");
  const fs::path other = removals / ("." + note + ".tmp-not-ours");
  write_text(left, "{\"task_id\":");
  write_text(other, "kept");
  EXPECT_TRUE(take_up_removals_cut_short(state).empty());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(WorktreeRemoval, StopKeepsTheWorkspaceAndAnnouncesTheArchive) {
  auto task = add_task();
  **task->resources_claimed.lock() = true;
  std::vector<std::pair<std::string, std::string>> events;
  EventSink sink = [&](std::string_view e, const json::Value& p) { events.emplace_back(e, p.dump()); };
  ASSERT_TRUE(stop_and_retain_worktree(state, "t1", sink));
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"local-harness:archive:t1", "null"}}));
  EXPECT_FALSE(**task->resources_claimed.lock());
  EXPECT_TRUE(fs::exists(task->worktree_path));
  EXPECT_TRUE(state.get_task("t1"));
  EXPECT_EQ(stopped, std::vector<std::string>{"t1"});
  events.clear();
  EXPECT_EQ(stop_and_retain_worktree(state, "nope", sink).error(), "task nope not found");
  EXPECT_TRUE(events.empty());
}

TEST_F(WorktreeRemoval, TheCollectorActsOnlyUnderPressure) {
  struct Pressure {
    uint64_t bytes;
    uint8_t percent;
    bool pressure;
  };
  constexpr uint64_t GiB = 1ull << 30;
  const Pressure table[] = {{12 * GiB, 5, true}, {12 * GiB, 10, false}, {9 * GiB, 50, true}};
  for (const auto& p : table) {
    set_disk_space_probe([&](const fs::path&) -> Result<DiskSpace> { return DiskSpace{p.bytes, p.percent, "/"}; });
    auto out = garbage_collect_local_worktrees(state, {{"bad id", "unknown"}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->disk_pressure, p.pressure);
    EXPECT_EQ(out->skipped.size(), p.pressure ? 1u : 0u);
  }
  GarbageCollectLocalWorktreesInput many;
  many.candidate_task_ids.assign(201, "x");
  EXPECT_EQ(garbage_collect_local_worktrees(state, many).error(), "local cleanup candidate list is too large");

  set_disk_space_probe([](const fs::path&) -> Result<DiskSpace> { return DiskSpace{GiB, 1, "/"}; });
  add_task("attached");
  auto pushed = add_task("pushed", true);
  FinalizeWorktreeOutput f;
  f.pushed = true;
  f.head_sha = head;
  **pushed->finalized.lock() = f;
  add_task("bare", true);
  auto out = garbage_collect_local_worktrees(state, {{"pushed", "bare", "attached", "pushed", "ghost", "x y"}});
  set_disk_space_probe({});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(to_json(*out).dump(),
            R"({"disk_pressure":true,"available_bytes":1073741824,"available_percent":1,"removed_task_ids":["pushed"],)"
            R"("skipped":[{"task_id":"bare","reason":")" + std::string(kNoEvidence) +
                R"("},{"task_id":"attached","reason":"attached checkouts are never removed by automatic cleanup"},)"
                R"({"task_id":"x y","reason":"task id must contain only ASCII letters, numbers, '-' or '_'"}]})");
}

TEST_F(WorktreeRemoval, TheSweepDropsOrphanGuardsAndKeepsUnownedCheckouts) {
  const fs::path root = *app_data_subdir("managed-worktrees");
  const fs::path key = root / "o-r";
  fs::create_directories(key / "owned");
  fs::create_directories(key / "orphan");
  fs::create_directories(key / ".tessivar-guards" / "owned");
  fs::create_directories(key / ".tessivar-guards" / "gone");
  write_text(key / "plain-file", "x");
  insert_saved_task(state, task_record("owned", repo, key / "owned", "tessivar-local-owned"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sweep_managed_worktrees(state));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[local-harness] kept managed checkout with no task record for recovery: " + (key / "orphan").string() + "\n");
  EXPECT_TRUE(fs::exists(key / "orphan"));
  EXPECT_TRUE(fs::exists(key / ".tessivar-guards" / "owned"));
  EXPECT_FALSE(fs::exists(key / ".tessivar-guards" / "gone"));
}

// What ended builds left goes out of the way at the start in one rename a
// folder, and is deleted later, off the road to the first answer: a build
// made in between keeps its files.
TEST_F(WorktreeRemoval, TheStartSetsCheckpointLeftoversAsideAndABuildAfterItKeepsItsOwn) {
  const fs::path data = *files::app_data_dir();
  auto task = add_task();
  write_text(task->worktree_path / "new.txt", "new work\n");
  auto entries = [](const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  };
  write_text(data / "checkpoint-staging" / "t1" / (std::string(24, 'a') + ".index"), "left by an ended build");
  write_text(data / "checkpoint-staging" / "gone" / "sealed.bundle", "left by an ended build");
  write_text(data / "index-views" / "index-view-0123", "left by an ended build");
  std::vector<std::string> before = entries(data);

  set_checkpoint_leftovers_aside();
  EXPECT_FALSE(fs::exists(data / "checkpoint-staging"));
  EXPECT_FALSE(fs::exists(data / "index-views"));
  const std::vector<std::string> aside = entries(data);
  EXPECT_EQ(aside.size(), before.size());  // the two folders under names of their own
  EXPECT_EQ(std::ranges::count_if(aside, [](const std::string& n) { return n.starts_with(".ended-"); }), 2);
  // A build of this run between the rename and the removal.
  auto built = build_workspace_checkpoint(state, "t1");
  ASSERT_TRUE(built) << built.error();
  const std::vector<std::string> bundles = entries(data / "checkpoint-staging" / "t1");
  ASSERT_EQ(bundles.size(), 1u);
  remove_checkpoint_leftovers_set_aside();
  EXPECT_EQ(entries(data / "checkpoint-staging"), std::vector<std::string>{"t1"});
  EXPECT_EQ(entries(data / "checkpoint-staging" / "t1"), bundles);
  std::erase(before, "index-views");  // this build needed no index copy
  before.emplace_back(kUserGitExcludesFolder);  // its host git took the checkout's ignores
  std::ranges::sort(before);
  EXPECT_EQ(entries(data), before);
}

// The temporary references that ended builds left, loose and packed, go at
// the start; a name no build makes, and a reference of a build that runs
// now, stay. A workspace the guard refuses keeps them, with one line.
TEST_F(WorktreeRemoval, TheStartDeletesTheTemporaryReferencesEndedBuildsLeft) {
  const std::string prefix = "refs/tessivar/checkpoints/t1/";
  const std::string packed = prefix + std::string(24, 'a');
  const std::string loose = prefix + std::string(24, 'b');
  const std::string live = prefix + std::string(24, 'c');
  const std::string other = prefix + "kept-by-the-user";
  auto task = add_task();
  const fs::path& ws = task->worktree_path;
  sh_in(ws, "git update-ref " + packed + " HEAD && git pack-refs --all && git update-ref " + loose +
                " HEAD && git update-ref " + live + " HEAD && git update-ref " + other + " HEAD");
  EXPECT_EQ(leftover_checkpoint_refs(ws, "t1"), (std::vector<std::string>{packed, loose, live}));
  EXPECT_EQ(leftover_checkpoint_refs(ws, "t2"), std::vector<std::string>{});
  auto refs = [&] { return sh_in(ws, "git for-each-ref --format='%(refname)' refs/tessivar"); };

  sh_in(ws, "git config core.pager cat");
  testing::internal::CaptureStderr();
  remove_leftover_checkpoint_refs(state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[local-harness] kept the temporary checkpoint references of task t1: worktree Git configuration sets "
            "core.pager; refusing host-owned Git\n");
  EXPECT_EQ(refs(), packed + "\n" + loose + "\n" + live + "\n" + other + "\n");

  sh_in(ws, "git config --unset core.pager");
  {
    const LiveCheckpointRef building(live);
    remove_leftover_checkpoint_refs(state);
  }
  EXPECT_EQ(refs(), live + "\n" + other + "\n");
}

// An agent can make a reference where the start sweeps symbolic: the sweep
// deletes that reference, never the branch it names, and the workspace
// builds and goes on its proof afterwards.
TEST_F(WorktreeRemoval, TheStartDeletesASymbolicReferenceNotWhatItNames) {
  auto task = add_task();
  const fs::path& ws = task->worktree_path;
  const std::string prefix = "refs/tessivar/checkpoints/t1/";
  const std::string targets[] = {"refs/heads/tessivar-local-t1", "refs/heads/main", "refs/remotes/origin/main"};
  char nonce = 'a';
  for (const std::string& target : targets)
    sh_in(ws, "git symbolic-ref " + prefix + std::string(24, nonce++) + " " + target);
  const std::string named = "git for-each-ref --format='%(refname) %(objectname)' refs/heads refs/remotes";
  const std::string before = sh_in(ws, named);
  ASSERT_EQ(leftover_checkpoint_refs(ws, "t1").size(), 3u);
  remove_leftover_checkpoint_refs(state);
  EXPECT_EQ(sh_in(ws, named), before);
  EXPECT_EQ(sh_in(ws, "git for-each-ref refs/tessivar"), "");
  EXPECT_EQ(sh_in(ws, "git symbolic-ref HEAD"), "refs/heads/tessivar-local-t1\n");
  auto built = build_workspace_checkpoint(state, "t1");
  EXPECT_TRUE(built) << built.error();
  EXPECT_TRUE(remove_local_task_files(state, "t1", true));
}

}  // namespace
