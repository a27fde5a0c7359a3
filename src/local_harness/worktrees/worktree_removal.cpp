#include "local_harness/worktrees/worktree_removal.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/proofs/disk_space.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/runtime/supervision.hpp"
#include "local_harness/runtime/task_control.hpp"
#include "local_harness/runtime/task_id.hpp"
#include "local_harness/worktrees/build_leftovers.hpp"
#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/checkpoint_leftovers.hpp"
#include "local_harness/worktrees/host_git_hold.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/large_files.hpp"
#include "local_harness/worktrees/removal_note.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
#include "local_harness/worktrees/work_tree_view.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoEvidence =
    "remove local files requires an unchanged durable checkpoint, an unchanged pushed HEAD, or clean unstarted "
    "workspace proof";
constexpr size_t kMaxCandidates = 200;
constexpr uint64_t kPressureBytes = 10'737'418'240;
constexpr uint8_t kPressurePercent = 10;
constexpr std::chrono::milliseconds kStopWait{5000};

std::mutex stopper_mutex;
McpBrokerStopper& stopper_slot() {
  static McpBrokerStopper stopper;
  return stopper;
}

// Whether the path exists, looked at without following a link.
Result<bool> workspace_exists(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail("inspect task workspace: " + core::last_os_error());
}

// A clean verifier workspace: HEAD on the base commit and neither the tree
// nor the index differing from HEAD in a tracked file. nullopt: look further.
Result<bool> verifier_workspace_unchanged(const WorkTreeView& view) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"diff", "--quiet", "HEAD", "--"},
                                               std::vector<std::string>{"diff", "--cached", "--quiet", "--"}}) {
    auto out = view.git(args);
    if (!out) return fail(out.error());
    const auto code = out->status.code();
    if (code == 1) return false;
    if (code != 0) return fail("could not verify tracked workspace changes");
  }
  return true;
}

// Drops the task from the table with what only its entry served: its port,
// checkpoint staging folder and host commit note.
Status forget_task(LocalHarnessState& state, const LocalTask& task) {
  auto dropped = state.remove_task(task.task_id);
  if (!dropped) return fail(dropped.error());
  state.release_port(task.port);
  forget_task_checkpoint_files(task.task_id);
  return {};
}

// A lock file that git takes to delete the branch and that stands in the
// repository now: its packed references', or the branch's own.
std::optional<fs::path> standing_branch_lock(const fs::path& repo_root, const std::string& branch) {
  auto common = git_success(repo_root, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return std::nullopt;
  for (const fs::path& lock :
       {fs::path(*common) / "packed-refs.lock", fs::path(*common) / "refs" / "heads" / (branch + ".lock")}) {
    struct stat st {};
    if (::lstat(lock.c_str(), &st) == 0) return lock;
  }
  return std::nullopt;
}

Status delete_task_branch(const LocalTask& task) {
  if (task.preserve_source_branch) return {};
  auto branch = validate_managed_branch(task.branch);
  if (!branch) return fail(branch.error());
  // The branch went wherever its checkout went; git never runs in what
  // stands at its place instead, nor in a repository around that place.
  auto gone = source_repository_gone(task.repo_root, task.base_sha, task.worktree_path);
  if (!gone) return fail(gone.error());
  if (*gone) {
    diag::raw_line("[local-harness] kept the branch " + *branch + " of task " + task.task_id + ": its checkout " +
                   task.repo_root.string() + " is gone");
    return {};
  }
  auto listed = git_success(task.repo_root, {"branch", "--list", *branch});
  if (!listed) return fail(listed.error());
  if (listed->empty()) return {};
  auto deleted = git_success_to_the_end(task.repo_root, {"branch", "-D", *branch});
  if (!deleted) {
    // Our gits there run to their end: a lock file that stands now is not
    // one of ours, and git cannot go past it.
    if (auto lock = standing_branch_lock(task.repo_root, *branch))
      return fail("the branch " + *branch + " of task " + task.task_id + " cannot be deleted while the lock file " +
                  lock->string() + " stands (no Git of this program holds it: a Git that ended before it finished " +
                  "left it); if no Git runs in " + task.repo_root.string() +
                  ", delete that file, then remove the task again");
    return fail(deleted.error());
  }
  return {};
}

}  // namespace

void set_mcp_broker_stopper(McpBrokerStopper stopper) {
  std::lock_guard lock(stopper_mutex);
  stopper_slot() = std::move(stopper);
}

void stop_task_mcp_broker(std::string_view task_id) {
  McpBrokerStopper stopper;
  {
    std::lock_guard lock(stopper_mutex);
    stopper = stopper_slot();
  }
  if (stopper) stopper(task_id);
}

namespace {

// A workspace borrows the objects of the repository it was made from: once
// that checkout is moved or deleted, git can no longer show what the
// workspace holds against its commits.
std::string checkout_gone_refusal(const LocalTask& task) {
  const std::string root = task.repo_root.string();
  const std::string ws = task.worktree_path.string();
  return "the checkout " + root + " that task " + task.task_id +
         " was made from is gone (moved, deleted or replaced), so nothing shows that removing its workspace " + ws +
         " would lose no work; move the checkout back to " + root + " and remove the task again, or copy what " +
         "you need out of " + ws + ", delete that folder yourself, then remove the task again to forget it";
}

// The evidence that nothing in the workspace would be lost (see
// remove_local_task_files), for a workspace whose Git directory is its own.
// An `unstarted` task has spawned no executor (its caller refuses one that
// did). Runs git in the workspace. Without the checkout the workspace was
// made from, only the evidence of a workspace no agent ran in, which reads
// none of its objects, can be had.
Status validate_local_removal(LocalTask& task, bool unstarted) {
  const fs::path& worktree = task.worktree_path;
  auto checkout_gone = source_repository_gone(task.repo_root, task.base_sha, worktree);
  if (!checkout_gone) return fail(checkout_gone.error());
  if (*checkout_gone && !unstarted) return fail(checkout_gone_refusal(task));
  // One listing of its index serves the guard and the look.
  IndexListing index(worktree, {task.base_sha, task.repo_root});
  TRY_STATUS(guard_own_workspace_git(worktree, &index));
  auto head_text = git_success(worktree, {"rev-parse", "HEAD"});
  if (!head_text) return fail(head_text.error());
  auto head = validate_full_sha(text::ascii_lower(*head_text));
  if (!head) return fail(head.error());
  // A workspace no agent ever ran in, still on its base, goes with whatever
  // it holds: that evidence needs none of git's listings, and so nothing of
  // the look that guards them (the walk's limits included).
  if (unstarted && *head == task.base_sha) return {};
  if (*checkout_gone) return fail(checkout_gone_refusal(task));
  // The one look at the work tree, before any git reads it; what it finds
  // serves the evidence below (the workspace is held meanwhile), which git
  // lists through the workspace's view.
  auto unseen = places_git_cannot_see(worktree, index);
  if (!unseen) return fail(unseen.error());
  auto view = WorkTreeView::open(worktree, index);
  if (!view) return fail(view.error());

  if (task.execution_mode == LocalExecutionMode::Verify && *head == task.base_sha) {
    auto unchanged = verifier_workspace_unchanged(*view);
    if (!unchanged) return fail(unchanged.error());
    if (*unchanged) return {};
  }
  auto status =
      view->git_success({"-c", "status.showUntrackedFiles=all", "status", "--porcelain", "--untracked-files=all"});
  if (!status) return fail(status.error());
  const bool clean = text::trim(*status).empty();

  bool checkpoint_evidence = false;
  std::string snapshot;
  {
    auto proof = task.durable_checkpoint.lock();
    if (!proof) return fail(proof.error());
    if (**proof) {
      auto digest = workspace_state_digest(worktree, *unseen, *view, *head);
      if (!digest) return fail(digest.error());
      checkpoint_evidence = *digest == (**proof)->workspace_state_digest;
      snapshot = (**proof)->snapshot_commit_sha;
    }
  }
  bool pushed_evidence = false;
  {
    auto finalized = task.finalized.lock();
    if (!finalized) return fail(finalized.error());
    pushed_evidence = clean && **finalized && (**finalized)->pushed && (**finalized)->head_sha == *head;
  }
  // A clean status says nothing of what git cannot see (a digest taken
  // above has refused such a place already).
  if (pushed_evidence && !unseen->empty()) return fail(unseen_place_refusal(unseen->front()));
  // Nor does the push carry the commit that a gitlink the pushed commit
  // records anew names: it must be held outside the workspace.
  if (pushed_evidence && task.base_sha != *head) {
    auto recorded = recorded_gitlinks_refusal(worktree, task.base_sha, *head, task.repo_root);
    if (!recorded) return fail(recorded.error());
    if (*recorded) return fail(**recorded);
  }
  // Nor does either carry content that the large-file filter keeps in the
  // workspace's own store: each holds only while what its commit (the
  // pushed one, or the checkpoint's snapshot) names anew lies elsewhere too.
  std::optional<std::string> large_file_refusal;
  const auto keeps_large_files = [&](bool& evidence, const std::string& commit) -> Status {
    if (!evidence || commit.empty() || commit == task.base_sha) return {};
    auto only = large_files_only_in_workspace(worktree, task.repo_root, task.base_sha, commit);
    if (!only) return fail(only.error());
    if (only->empty()) return {};
    evidence = false;
    large_file_refusal = large_file_only_here_refusal(only->front());
    return {};
  };
  TRY_STATUS(keeps_large_files(pushed_evidence, *head));
  TRY_STATUS(keeps_large_files(checkpoint_evidence, snapshot));
  if (large_file_refusal && !checkpoint_evidence && !pushed_evidence) return fail(*large_file_refusal);
  // An unstarted workspace still on its base went above.
  if (!checkpoint_evidence && !pushed_evidence)
    return fail(unstarted ? "workspace contains uncheckpointed Git history and cannot be removed" : kNoEvidence);
  return {};
}

// A workspace whose ".git" is not its own (replaced, holding a link where
// git writes) names another repository: git must not run there, so the
// evidence that nothing in it would be lost cannot be had, and it is never
// deleted; the user is told what to do instead. One whose own ".git" holds a
// file where git would wait is refused naming that file.
std::string no_evidence_without_git(const LocalTask& task, const GitDirProblem& problem) {
  if (problem.own_file) return *problem.own_file;
  return "task workspace " + task.worktree_path.string() + " has no Git directory of its own (" + problem.why +
         "), so nothing shows that removing it would lose no work; copy what you need out of the folder, delete "
         "the folder yourself, then remove the task again to forget it";
}

// One removal deletes at a time, from its note to the note's end: a
// removal, the collector and the start's finishing of a removal cut short
// never work on one workspace at once, and none takes a note that another
// has just finished with for a removal still to do.
std::mutex removal_mutex;

// Whether anything stands at the noted workspace's place, and, when it does,
// that it is the very folder the evidence held for (not one put there
// since, nor a link).
Result<bool> noted_folder_stands(const RemovalNote& note) {
  struct stat st {};
  if (::lstat(note.worktree.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail("inspect task workspace: " + core::last_os_error());
  }
  if (S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_dev) == note.device &&
      static_cast<uint64_t>(st.st_ino) == note.inode)
    return true;
  return fail("task workspace " + note.worktree.string() +
              " is not the folder whose removal was begun; move it out of the way, then remove the task again");
}

// The deletion that the note records, from wherever an earlier one stopped,
// and then the task forgotten as an uninterrupted removal leaves it: its
// guards folder, branch (unless preserved), entry, port, checkpoint staging
// folder and host commit note gone, the table saved; the note goes last.
// The caller holds removal_mutex.
Status finish_removal(LocalHarnessState& state, LocalTask& task, const RemovalNote& note) {
  stop_task_mcp_broker(task.task_id);
  auto stands = noted_folder_stands(note);
  if (!stands) return fail(stands.error());
  if (*stands) {
    TRY_STATUS(remove_workspace_folder(task.repo_root, task.worktree_path));
  } else if (auto guards = managed_hook_dir(task.worktree_path)) {
    (void)files::remove_tree(*guards);
  }
  TRY_STATUS(delete_task_branch(task));
  // A finish that ran before may have dropped the entry and failed to save.
  if (auto listed = state.get_task(task.task_id); listed && listed->get() == &task)
    TRY_STATUS(forget_task(state, task));
  TRY_STATUS(state.persist());
  forget_removal(task.task_id);
  return {};
}

// The task's removal as a note records it, when one does and the task is
// still the table's: finished, with no evidence asked for again (answers
// true, or the error of the finish). False when none is recorded. A task
// that a removal holding the lock meanwhile (the start finishing this very
// one) has dropped from the table is removed as asked: true.
Result<bool> finish_noted_removal(LocalHarnessState& state, LocalTask& task) {
  std::lock_guard lock(removal_mutex);
  auto listed = state.get_task(task.task_id);
  if (!listed) {
    if (listed.error() == "task " + text::echo(task.task_id) + " not found") return true;
    return fail(listed.error());
  }
  if (listed->get() != &task) return false;
  auto noted = noted_removal(task.task_id);
  if (!noted || !removal_note_names(*noted, task)) return false;
  if (task.status().running) return fail("running workspaces cannot be removed; stop the attempt first");
  TRY_STATUS(finish_removal(state, task, *noted));
  return true;
}

}  // namespace

Status remove_local_task_files(LocalHarnessState& state, std::string_view task_id, bool unstarted) {
  auto found = state.get_task(task_id);
  if (!found) return fail(found.error());
  LocalTask& task = **found;
  if (task.status().running) return fail("running workspaces cannot be removed; stop the attempt first");
  // A removal that began, its evidence held, and was cut short goes on
  // where it stopped: what is left of the workspace shows nothing any more.
  auto finished = finish_noted_removal(state, task);
  if (!finished) return fail(finished.error());
  if (*finished) return {};
  if (task_has_live_custody_lease(task))
    return fail("workspace holds a live custody lease; release or expire it before removal");
  bool has_command = false;
  {
    auto command = task.command.lock();
    if (!command) return fail(command.error());
    has_command = (*command)->has_value();
  }
  if (unstarted && has_command) return fail("workspace has spawned an executor and is not unstarted");

  // The checks below run git in the workspace, and the deletion of a
  // standalone clone once more.
  auto hold = hold_workspace_for_host_git(task);
  if (!hold) return fail(hold.error());
  auto problem = git_directory_problem(task.worktree_path);
  if (!problem) return fail(problem.error());
  if (*problem) return fail(no_evidence_without_git(task, **problem));
  TRY_STATUS(validate_local_removal(task, unstarted));
  TRY_STATUS(check_own_workspace_removal(task.repo_root, task.worktree_path));

  // Every check passed: the removal is noted before anything is deleted, so
  // that an end of the program in its middle leaves it to be finished. No
  // agent starts in the workspace from here on (a spawn is refused while the
  // task is stopped, and a preparation while the note lasts).
  auto note = removal_note_for(task);
  if (!note) return fail(note.error());
  std::lock_guard lock(removal_mutex);
  // Another removal may have ended the task meanwhile.
  auto listed = state.get_task(task.task_id);
  if (!listed) return fail(listed.error());
  if (listed->get() != &task) return fail("task " + task.task_id + " was replaced while it was being removed");
  TRY_STATUS(note_removal(*note));
  advance_stop_word(task.stop_word);
  return finish_removal(state, task, *note);
}

Result<bool> prune_missing_local_task_at_path(LocalHarnessState& state, std::string_view task_id,
                                              const fs::path& state_file) {
  auto found = state.get_task(task_id);
  if (!found) return fail(found.error());
  LocalTask& task = **found;
  auto exists = workspace_exists(task.worktree_path);
  if (!exists) return fail(exists.error());
  if (*exists) return false;
  if (task.status().running) return fail("running workspaces cannot be pruned");
  if (task.managed_repository) {
    // Git runs only in the repository cache itself, never in what stands
    // at its place instead.
    auto gone = source_repository_gone(task.repo_root, task.base_sha, task.worktree_path);
    if (!gone) return fail(gone.error());
    if (!*gone) {
      auto pruned = git_success(task.repo_root, {"worktree", "prune", "--expire", "now"});
      if (!pruned) return fail(pruned.error());
    }
  }
  exists = workspace_exists(task.worktree_path);
  if (!exists) return fail(exists.error());
  if (*exists) return false;
  auto lock = acquire_state_lock(state_file);
  if (!lock) return fail(lock.error());
  TRY_STATUS(forget_task(state, task));
  if (auto written = state.write_state_file(state_file); !written) return fail(written.error());
  return true;
}

Status stop_and_retain_worktree(LocalHarnessState& state, std::string_view task_id, const EventSink& emit) {
  auto found = state.get_task(task_id);
  if (!found) return fail(found.error());
  LocalTask& task = **found;
  if (auto killed = kill_task(task); !killed) return killed;
  if (auto waited = wait_for_task_exit(task, kStopWait); !waited) return waited;
  stop_task_mcp_broker(task.task_id);
  if (auto released = LocalHarnessState::release_task_resources(task); !released) return released;
  if (auto persisted = state.persist(); !persisted) return persisted;
  if (emit) emit("local-harness:archive:" + task.task_id, json::Value());
  return {};
}

Result<RemoveLocalWorktreeInput> read(const json::Value& v, json::Tag<RemoveLocalWorktreeInput>) {
  using R = RemoveLocalWorktreeInput;
  static const std::array<json::Field<R>, 5> fields = {
      json::field("task_id", &R::task_id, json::required),
      json::field("durable_checkpoint_id", &R::durable_checkpoint_id, json::defaulted),
      json::field("pushed_sha", &R::pushed_sha, json::defaulted),
      json::field("unstarted", &R::unstarted, json::defaulted),
      json::field("prune_missing", &R::prune_missing, json::defaulted),
  };
  return json::read_record<R>(v, "RemoveLocalWorktreeInput", fields);
}

Result<std::string> remove_local_worktree(LocalHarnessState& state, const RemoveLocalWorktreeInput& input) {
  // A removal cut short is finished as a removal, branch and all, also once
  // its folder is gone.
  if (input.prune_missing && !removal_noted(input.task_id)) {
    auto path = state_path();
    if (!path) return fail(path.error());
    auto pruned = prune_missing_local_task_at_path(state, input.task_id, *path);
    if (!pruned) return fail(pruned.error());
    if (*pruned) {
      stop_task_mcp_broker(input.task_id);
      return std::string("pruned");
    }
  }
  if (auto removed = remove_local_task_files(state, input.task_id, input.unstarted); !removed)
    return fail(removed.error());
  return std::string("removed");
}

// --- Disk pressure and the start-up sweep ---

Result<GarbageCollectLocalWorktreesInput> read(const json::Value& v,
                                               json::Tag<GarbageCollectLocalWorktreesInput>) {
  using G = GarbageCollectLocalWorktreesInput;
  static const std::array<json::Field<G>, 1> fields = {
      json::field("candidate_task_ids", &G::candidate_task_ids, json::required),
  };
  return json::read_record<G>(v, "GarbageCollectLocalWorktreesInput", fields);
}

json::Value to_json(const GarbageCollectLocalWorktreesOutput& output) {
  json::Value removed = json::arr({});
  for (const auto& id : output.removed_task_ids) removed.push(id);
  json::Value skipped = json::arr({});
  for (const auto& s : output.skipped) skipped.push(json::obj({{"task_id", s.task_id}, {"reason", s.reason}}));
  return json::obj({{"disk_pressure", output.disk_pressure},
                    {"available_bytes", output.available_bytes},
                    {"available_percent", static_cast<uint64_t>(output.available_percent)},
                    {"removed_task_ids", std::move(removed)},
                    {"skipped", std::move(skipped)}});
}

Result<GarbageCollectLocalWorktreesOutput> garbage_collect_local_worktrees(
    LocalHarnessState& state, const GarbageCollectLocalWorktreesInput& input) {
  if (input.candidate_task_ids.size() > kMaxCandidates) return fail("local cleanup candidate list is too large");
  auto root = app_data_subdir("managed-worktrees");
  if (!root) return fail(root.error());
  auto space = disk_space_for_path(*root);
  if (!space) return fail(space.error());
  GarbageCollectLocalWorktreesOutput out;
  out.available_bytes = space->available_bytes;
  out.available_percent = space->available_percent;
  out.disk_pressure = space->available_bytes < kPressureBytes || space->available_percent < kPressurePercent;
  if (!out.disk_pressure) return out;

  std::set<std::string> seen;
  for (const std::string& id : input.candidate_task_ids) {
    if (!seen.insert(id).second) continue;
    if (auto valid = validate_task_id(id); !valid) {
      out.skipped.push_back({id, valid.error()});
      continue;
    }
    auto task = state.get_task(id);
    if (!task) continue;
    if (!(*task)->managed_repository) {
      out.skipped.push_back({id, "attached checkouts are never removed by automatic cleanup"});
      continue;
    }
    if (auto removed = remove_local_task_files(state, id, false); removed)
      out.removed_task_ids.push_back(id);
    else out.skipped.push_back({id, removed.error()});
  }
  return out;
}

Status sweep_managed_worktrees(LocalHarnessState& state) {
  auto root = app_data_subdir("managed-worktrees");
  if (!root) return fail(root.error());
  std::error_code ec;
  if (!fs::is_directory(*root, ec)) return {};
  fs::directory_iterator repos(*root, ec);
  if (ec) return fail("list managed worktrees root: " + core::os_error(ec.value()));
  std::vector<fs::path> unowned;
  for (const auto& repo : repos) {
    std::error_code e;
    if (!repo.is_directory(e) || repo.is_symlink(e)) continue;
    fs::directory_iterator entries(repo.path(), e);
    if (e) continue;
    for (const auto& entry : entries) {
      std::error_code ee;
      const std::string name = text::lossy_path(entry.path().filename());
      if (name == ".tessivar-guards" || !entry.is_directory(ee) || entry.is_symlink(ee)) continue;
      if (!state.get_task(name)) unowned.push_back(entry.path());
    }
    fs::directory_iterator guards(repo.path() / ".tessivar-guards", e);
    if (e) continue;
    for (const auto& guard : guards) {
      std::error_code ge;
      if (!guard.is_directory(ge) || guard.is_symlink(ge)) continue;
      struct stat st{};
      if (::lstat((repo.path() / guard.path().filename()).c_str(), &st) == 0) continue;
      (void)files::remove_tree(guard.path());
    }
  }
  for (const auto& path : unowned)
    diag::raw_line("[local-harness] kept managed checkout with no task record for recovery: " + path.string());
  return {};
}

std::vector<TaskHandle> take_up_removals_cut_short(LocalHarnessState& state) {
  std::vector<TaskHandle> cut_short;
  // No note is being written now: what an end left half written goes.
  remove_note_temporaries();
  for (const NoteFile& file : noted_removals()) {
    if (!file.note) {
      diag::raw_line("[local-harness] removed a removal record that could not be read: " + file.path.string());
      (void)::unlink(file.path.c_str());
      continue;
    }
    const RemovalNote& note = *file.note;
    auto task = state.get_task(note.task_id);
    if (!task) {
      // The removal was finished but for its note.
      forget_task_checkpoint_files(note.task_id);
      forget_removal(note.task_id);
      continue;
    }
    if (!removal_note_names(note, **task)) {
      diag::raw_line("[local-harness] ignored a removal record of task " + note.task_id +
                     " that names another workspace: " + note.worktree.string());
      forget_removal(note.task_id);
      continue;
    }
    advance_stop_word((*task)->stop_word);
    cut_short.push_back(*task);
  }
  return cut_short;
}

void finish_removals_cut_short(LocalHarnessState& state, const std::vector<TaskHandle>& tasks) {
  for (const TaskHandle& task : tasks) {
    if (auto finished = finish_noted_removal(state, *task); !finished)
      diag::raw_line("[local-harness] could not finish the removal of task " + task->task_id + ": " + finished.error());
  }
}

void spawn_managed_worktree_sweep(LocalHarnessState& state, bool ended_runs_own) {
  std::vector<TaskHandle> cut_short;
  if (ended_runs_own) {
    cut_short = take_up_removals_cut_short(state);
    take_up_builds_cut_short(state);
  }
  std::thread([&state, ended_runs_own, cut_short = std::move(cut_short)] {
    finish_removals_cut_short(state, cut_short);
    // Before the sweep, which would report a managed one as kept.
    undo_builds_cut_short(state);
    if (ended_runs_own) remove_checkpoint_leftovers_set_aside();
    if (auto swept = sweep_managed_worktrees(state); !swept)
      diag::raw_line("[local-harness] managed worktree sweep failed: " + swept.error());
    if (ended_runs_own) remove_leftover_checkpoint_refs(state);
  }).detach();
}

}  // namespace local_harness
