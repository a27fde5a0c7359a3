/*
 * Prepares a task's workspace in one pass: admit settles the request into checked values,
 * InFlightClaim holds the task id until the call returns, and leftovers of earlier runs are dealt
 * with before the state is asked for the task. A known task goes through recover, which compares
 * it with the request and re-arms it; an unknown one goes through create, which finds a base
 * commit, makes branch and folder, fills them and registers the task. Creation keeps a build note
 * on disk that mirrors its progress, and its failure paths undo the steps already taken, so the
 * order of steps and their undoing must change together.
 */
#include "local_harness/worktrees/prepare_worktree.hpp"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/isolation/execution_binding.hpp"
#include "local_harness/runtime/task_id.hpp"
#include "local_harness/worktrees/build_leftovers.hpp"
#include "local_harness/worktrees/build_note.hpp"
#include "local_harness/worktrees/local_config.hpp"
#include "local_harness/worktrees/removal_note.hpp"
#include "local_harness/worktrees/repository_cache.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// The values settled by admission, used by recovery and creation alike.
struct Admitted {
  LocalExecutionBindingV1 binding;
  LocalExecutionMode mode;
  std::vector<std::string> resource_needs;
  // Taken from the presence of repository access in the request; recovery compares it with the
  // stored task, creation picks folder and file handling by it.
  bool managed = false;
  struct Repair {
    std::string start_commit;
    std::string start_branch;
  };
  // Set only when the request names a start commit and branch that match its base SHA and
  // authorized branch. Creation reads it as permission to use an existing branch.
  std::optional<Repair> repair;
};

// Works on the request alone and touches neither state nor disk, which is why it can run before
// the task id is claimed.
Result<Admitted> admit(const PrepareWorktreeInput& input) {
  TRY_STATUS(validate_task_id(input.task_id));
  if (!input.execution_binding)
    return fail("local worktree preparation requires a sealed kernel-v3 execution binding; update/restart Desktop");
  auto binding = validate_execution_binding(*input.execution_binding);
  if (!binding) return fail(binding.error());
  if (!input.execution_mode)
    return fail("local worktree preparation requires a sealed Mission execution mode; update/restart Desktop");
  Admitted out{*binding, *input.execution_mode, normalize_resource_needs(input.resource_needs),
               input.managed_repository_access.has_value(), std::nullopt};
  // Both or neither: a SHA without a branch, or a branch without a SHA, is refused here, so the
  // code below may dereference start_from_branch after testing just the SHA.
  if (input.start_from_sha.has_value() != input.start_from_branch.has_value())
    return fail("repair source requires both an exact SHA and branch");
  if (input.start_from_sha) {
    auto start = validate_full_sha(*input.start_from_sha);
    if (!start) return fail(start.error());
    auto branch = validate_managed_branch(*input.start_from_branch);
    if (!branch) return fail(branch.error());
    std::optional<std::string> base;
    if (input.base_sha) {
      auto checked = validate_full_sha(*input.base_sha);
      if (!checked) return fail(checked.error());
      base = *checked;
    }
    // Comparing an optional with a plain value makes absence a mismatch: a repair with start SHA S
    // and branch B passes only if base_sha is S and authorized_branch is B, and leaving either out
    // is refused. A checkpoint is refused too, so a repair and a staged restore never meet in
    // create.
    if (base != *start || input.authorized_branch != *branch || input.workspace_checkpoint)
      return fail("repair source does not match the sealed base SHA and branch");
    out.repair = Admitted::Repair{*start, *branch};
  }
  return out;
}

// At most one preparation per task id at a time.
class InFlightClaim {
 public:
  static std::optional<InFlightClaim> take(const std::string& task_id) {
    std::lock_guard lock(mutex());
    // The insert both tests and claims under one lock. With "t1" already in the set, second is
    // false and the caller gets nothing, leaving the first holder's entry untouched.
    if (!ids().insert(task_id).second) return std::nullopt;
    return InFlightClaim(task_id);
  }
  // The source must be emptied, since a moved-from optional would still hold a value. In take, the
  // temporary dies while the mutex is held; if it still had an id, its destructor would lock the
  // same mutex again and then drop the claim just given out.
  InFlightClaim(InFlightClaim&& o) noexcept : task_id_(std::exchange(o.task_id_, std::nullopt)) {}
  InFlightClaim& operator=(InFlightClaim&&) = delete;
  ~InFlightClaim() {
    if (!task_id_) return;
    std::lock_guard lock(mutex());
    ids().erase(*task_id_);
  }

 private:
  explicit InFlightClaim(std::string id) : task_id_(std::move(id)) {}
  // Function-local statics make the mutex and the set one per process, so claims hold across
  // threads but not across separate programs.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& ids() {
    static std::set<std::string> s;
    return s;
  }
  std::optional<std::string> task_id_;
};

WorktreeInfo info_of(const LocalTask& task) {
  return {task.task_id, task.repo_full_name, task.repo_root, task.worktree_path, task.branch, task.base_sha, task.port};
}

// --- Recovery of a known task -------------------------------------------------

Result<WorktreeInfo> recover(LocalHarnessState& state, LocalTask& task, const PrepareWorktreeInput& input,
                             const Admitted& admitted) {
  // Read once before the checks and handed again to the final re-arm, so that both steps judge the
  // same stop state. Reading it afresh at the end would take in a stop that arrived during the
  // checks.
  const uint64_t stop_word = task.stop_word.load();
  TRY_STATUS(ensure_task_can_be_rearmed(task, stop_word));
  if (!files::is_directory_following_links(task.worktree_path))
    return fail("local task " + task.task_id +
                " was recovered but its worktree is missing; archive it before retrying");
  if (task.managed_repository != admitted.managed)
    return fail("recovered workspace has a different managed/attached repository mode");
  if (admitted.managed) {
    // The cache is prepared again with the request's access, and its path must equal the recorded
    // root, because the task stays tied to the repository it was created from.
    auto cache = prepare_managed_repository(input.repo_full_name, *input.managed_repository_access);
    if (!cache) return fail(cache.error());
    if (*cache != task.repo_root) return fail("managed repository cache identity changed");
  }
  if (task.execution_mode != admitted.mode)
    return fail("recovered worktree is bound to a different Mission execution mode; archive it before retrying");
  if (task.resource_needs != admitted.resource_needs)
    return fail("recovered worktree has different local resource needs; archive it before retrying");
  // Base SHA and branch are compared only when the request carries them; leaving them out accepts
  // what the task already has. Mode and resource needs, in contrast, must match in every recovery.
  if (input.base_sha) {
    auto base = validate_full_sha(*input.base_sha);
    if (!base) return fail(base.error());
    if (*base != task.base_sha) return fail("recovered worktree is bound to a different base SHA");
  }
  if (input.authorized_branch) {
    auto branch = validate_managed_branch(*input.authorized_branch);
    if (!branch) return fail(branch.error());
    if (*branch != task.branch) return fail("recovered worktree is bound to a different task branch");
  }

  // The re-arm writes git configuration in the workspace, which its agent
  // has had in hand: only into the workspace's own repository.
  TRY_STATUS(require_own_git_directory(task.worktree_path));

  // The inner optional holds the replaced binding, or nothing when there is no change to save. If
  // saving fails, the old binding is moved back, so that memory does not run ahead of the task
  // file.
  auto previous = update_recovered_execution_binding(task, admitted.binding);
  if (!previous) return fail(previous.error());
  if (*previous) {
    if (auto saved = state.persist(); !saved) {
      if (auto slot = task.execution_binding.lock()) **slot = std::move(**previous);
      return fail(saved.error());
    }
  }
  // Hook and lease are written for the new binding before the task is re-armed. If either write
  // fails, the call returns with the task not re-armed.
  TRY_STATUS(write_pre_push_hook(task.worktree_path, task.branch, admitted.binding));
  TRY_STATUS(write_local_custody_lease_file(task, 0, admitted.binding));
  TRY_STATUS(rearm_task_after_authorized_prepare(task, stop_word));
  return info_of(task);
}

// --- Creation of a new task ---------------------------------------------------


Result<fs::path> repository_root(LocalHarnessState& state, const PrepareWorktreeInput& input) {
  if (input.managed_repository_access)
    return prepare_managed_repository(input.repo_full_name, *input.managed_repository_access);
  auto usable = state.usable_repo_root(input.repo_full_name);
  if (!usable) return fail(usable.error());
  // Forgetting a stale checkout changes the state even when no root is found, so it is saved
  // before the result is judged. A failed save is only logged, since the lookup's answer does not
  // depend on it.
  if (usable->forgot) {
    if (auto saved = state.persist(); !saved)
      diag::raw_line("[local-harness] forgot a stale remembered checkout for " + input.repo_full_name +
                     " but could not persist state: " + saved.error());
  }
  if (!usable->root) return fail("no remembered local checkout for " + input.repo_full_name);
  return *usable->root;
}

// The text handed to git to find the base commit, and the commit itself
// when the lookup that found the text already answered it.
struct BaseReference {
  std::string text;
  std::optional<std::string> commit;
};

// `rev-parse --verify {name}^{commit}`: the commit when the name resolves to
// one, nothing when it does not.
Result<std::optional<std::string>> verified_commit(const fs::path& root, const std::string& name) {
  // The ^{commit} suffix peels an annotated tag to its commit and rejects names of other objects.
  // A git that ran and found nothing gives an empty optional; a git that could not be run gives an
  // error, so callers can fetch in the first case and stop in the second.
  auto out = git(root, {"rev-parse", "--verify", "--quiet", name + "^{commit}"});
  if (!out) return fail(out.error());
  if (!out->status.success()) return std::optional<std::string>();
  return std::optional<std::string>(text::lossy_trimmed(out->stdout_bytes));
}

Result<BaseReference> base_reference(const fs::path& root, const PrepareWorktreeInput& input,
                                     const std::optional<StagedCheckpointRestore>& staged) {
  const auto& access = input.managed_repository_access;
  // A staged checkpoint wins over any base in the request. When base_sha was also given, create
  // has already required it to equal the checkpoint head.
  if (staged) return BaseReference{staged->head_commit(), std::nullopt};
  if (!input.base_sha) {
    const std::string b = input.base_branch.value_or("main");
    // The name reaches git's command line: one that git could read as an
    // option, a revision expression or a refspec names no branch.
    if (!is_git_safe_branch_name(b)) return fail("base branch does not exist locally or on origin: " + b);
    // The usual case, a known origin branch at a commit, in one call; the
    // steps below keep their order and errors for everything else.
    auto direct = verified_commit(root, "origin/" + b);
    if (!direct) return fail(direct.error());
    if (*direct) return BaseReference{"origin/" + b, *direct};
    // This probe asks only whether the name exists, without peeling it. A name found here comes
    // back without a commit, and create resolves it with ^{commit} and reports git's own error if
    // that fails.
    const std::vector<std::string> on_origin = {"rev-parse", "--verify", "origin/" + b};
    auto found = git_probe(root, on_origin);
    if (!found) return fail(found.error());
    // The fetch result is dropped on purpose: offline or without such a branch it fails, and the
    // repeated probe decides. The local branch is tried only after origin has been, so for "main"
    // present in both places origin/main is the base.
    if (!*found) {
      (void)git_maybe_with_access(root, {"fetch", "origin", b}, access);
      found = git_probe(root, on_origin);
      if (!found) return fail(found.error());
    }
    if (*found) return BaseReference{"origin/" + b, std::nullopt};
    auto local = git_probe(root, {"rev-parse", "--verify", b});
    if (!local) return fail(local.error());
    if (!*local) return fail("base branch does not exist locally or on origin: " + b);
    return BaseReference{b, std::nullopt};
  }
  auto sha = validate_full_sha(*input.base_sha);
  if (!sha) return fail(sha.error());
  auto found = verified_commit(root, *sha);
  if (!found) return fail(found.error());
  // A commit already in the repository needs no network. After a fetch the same lookup runs again,
  // so success means the object is there, whatever the fetch reported.
  if (!*found) {
    (void)git_maybe_with_access(root, {"fetch", "--no-tags", "origin", *sha}, access);
    found = verified_commit(root, *sha);
    if (!found) return fail(found.error());
    if (!*found) return fail("exact base commit " + *sha + " is unavailable in the local checkout");
  }
  return BaseReference{*sha, *found};
}

// Fills a workspace that already has its clone and branch. On failure it cleans up nothing itself;
// create removes the whole folder.
Status materialize(const fs::path& root, const fs::path& workspace, const std::string& branch,
                   const PrepareWorktreeInput& input, const Admitted& admitted,
                   const std::optional<StagedCheckpointRestore>& staged) {
  if (admitted.managed) {
    if (!input.local_config_paths.empty())
      return fail("managed repositories cannot copy files from an attached checkout");
    TRY_STATUS(ensure_managed_dependency_git_excludes(workspace / ".git"));
  } else {
    TRY_STATUS(copy_selected_local_config_files(root, workspace, input.local_config_paths));
  }
  TRY_STATUS(write_pre_push_hook(workspace, branch, admitted.binding));
  if (staged) {
    // Index and files first take the snapshot's content, then the mixed reset moves HEAD and index
    // to the head commit and leaves the files alone. A file holding "a" in the head and "b" in the
    // snapshot thus ends as "b" on disk and "a" in the index: an uncommitted change, as it was
    // when saved. In the reverse order the snapshot would end up staged.
    auto read = git_success(workspace, {"read-tree", "--reset", "-u", staged->snapshot_commit()});
    if (!read) return fail(read.error());
    auto reset = git_success(workspace, {"reset", "--mixed", staged->head_commit()});
    if (!reset) return fail(reset.error());
    auto head = git_success(workspace, {"rev-parse", "HEAD"});
    if (!head) return fail(head.error());
    if (text::ascii_lower(*head) != staged->head_commit())
      return fail("restored worktree did not retain the predecessor head");
  }
  return {};
}

Result<WorktreeInfo> create(LocalHarnessState& state, const PrepareWorktreeInput& input, const Admitted& admitted,
                            const CheckpointDownloadLimits& limits) {
  const auto& access = input.managed_repository_access;
  auto root_found = repository_root(state, input);
  if (!root_found) return fail(root_found.error());
  const fs::path root = *root_found;

  // Runs before the base lookup so that the start commit is in the repository when base_reference
  // asks for it.
  if (admitted.repair)
    TRY_STATUS(fetch_start_from_branch(root, *input.start_from_branch, admitted.repair->start_commit, access));

  // Released (restore reference and bundle deleted) whenever this returns.
  std::optional<StagedCheckpointRestore> staged;
  if (input.workspace_checkpoint) {
    // The restored files belong on top of the checkpoint's head, so a request for another base is
    // refused before anything is downloaded.
    auto head = validate_full_sha(input.workspace_checkpoint->head_sha);
    if (!head) return fail(head.error());
    if (input.base_sha) {
      auto base = validate_full_sha(*input.base_sha);
      if (!base) return fail(base.error());
      if (*base != *head) return fail("transfer workspace base does not match its checkpoint head");
    }
    auto restored = stage_workspace_checkpoint_restore(root, input.task_id, access, *input.workspace_checkpoint, limits);
    if (!restored) return fail(restored.error());
    staged.emplace(std::move(*restored));
  }

  auto reference = base_reference(root, input, staged);
  if (!reference) return fail(reference.error());
  // The fast lookups have already peeled the name to a commit; only a bare name needs a second git
  // call. Either way the result is lowercased and validated as a full SHA before it is compared or
  // stored.
  Result<std::string> resolved = reference->commit ? Result<std::string>(*reference->commit)
                                                   : git_success(root, {"rev-parse", reference->text + "^{commit}"});
  if (!resolved) return fail(resolved.error());
  auto base_commit = validate_full_sha(text::ascii_lower(*resolved));
  if (!base_commit) return fail(base_commit.error());
  if (admitted.repair && *base_commit != admitted.repair->start_commit)
    return fail("repair checkout base is " + *base_commit + ", expected " + admitted.repair->start_commit);

  std::string branch = "tessivar-local-" + input.task_id;
  if (input.authorized_branch) {
    auto checked = validate_managed_branch(*input.authorized_branch);
    if (!checked) return fail(checked.error());
    branch = *checked;
  }

  auto workspace_found = admitted.managed ? managed_worktree_dir(input.repo_full_name, input.task_id)
                                          : worktree_dir(root, input.task_id);
  if (!workspace_found) return fail(workspace_found.error());
  const fs::path workspace = *workspace_found;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as taken. A status that cannot
  // be read has a type other than not_found and is refused as well.
  if (fs::symlink_status(workspace, ec).type() != fs::file_type::not_found)
    return fail("managed worktree path already exists: " + workspace.string() +
                "; recover or archive it instead of deleting it");

  // A root directory is its own parent, which the second test catches; the parent is needed below
  // to create the missing folders.
  if (!workspace.has_parent_path() || workspace.parent_path() == workspace)
    return fail("worktree has no parent directory");
  // A repair may start from the branch as it stands; anything else makes it.
  auto listed = git_success(root, {"branch", "--list", branch});
  if (!listed) return fail(listed.error());
  const bool branch_existed = !text::trim(*listed).empty();
  if (branch_existed && !admitted.repair)
    return fail("local branch " + branch + " already exists; refuse to reset existing work");

  // Noted before the first step and forgotten once the task file records
  // the task: an end of the program in between leaves to the next start
  // exactly the folder and branch to undo (build_leftovers).
  BuildNote note{.task_id = input.task_id,
                 .repo_full_name = input.repo_full_name,
                 .repo_root = root,
                 .worktree = workspace,
                 .branch = branch,
                 .base_commit = *base_commit,
                 .branch_existed = branch_existed,
                 .managed_repository = admitted.managed,
                 .local_config_paths = input.local_config_paths};
  // The first note carries no device or inode because the folder does not exist yet; it is written
  // again once they are known.
  if (staged) note.snapshot_commit = staged->snapshot_commit();
  TRY_STATUS(note_build(note));
  // Undoes what this build made; the note goes only once nothing is left.
  bool folder_made = false;
  // folder_left says that a removal already failed. With undo(true), or with a branch that could
  // not be deleted, the note stays so that a later start can finish the work; with both gone it is
  // dropped. A folder this build did not make is not counted, and a branch that existed before is
  // left alone.
  auto undo = [&](bool folder_left) {
    bool branch_left = false;
    if (!branch_existed) {
      // The base commit goes along so that the deletion can be tied to the branch as built. An
      // error counts as a branch still there, which keeps the note.
      auto kept = delete_built_branch(root, branch, *base_commit);
      branch_left = !kept || *kept;
    }
    if (folder_made && !folder_left) {
      // Asks the disk instead of trusting the rmdir calls, whose results are ignored: a folder
      // that was not empty is still found here and keeps the note.
      struct stat st {};
      folder_left = ::lstat(workspace.c_str(), &st) == 0;
    }
    if (!branch_left && !folder_left) forget_build(input.task_id);
  };

  if (!branch_existed) {
    // Git runs to its end whatever ends the program: no lock of it stays in
    // the repository.
    auto made = git_success_to_the_end(root, {"branch", branch, *base_commit});
    if (!made) {
      // Tells a branch made by someone else since the first listing from an ordinary git failure.
      // If this listing fails too, the case is handled as an ordinary failure.
      auto again = git_success(root, {"branch", "--list", branch});
      const bool taken = again && !text::trim(*again).empty();
      if (taken) {
        // Another's branch, made meanwhile, is not this build's to delete.
        forget_build(input.task_id);
        return fail("local branch " + branch + " already exists; refuse to reset existing work");
      }
      undo(false);
      return fail(made.error());
    }
  }
  fs::create_directories(workspace.parent_path(), ec);
  if (ec) {
    undo(false);
    return fail("create worktree parent: " + core::os_error(ec.value()));
  }
  // The folder is made here, once, so that the note can name it before
  // anything is put in it.
  if (::mkdir(workspace.c_str(), 0777) != 0) {
    // Saved before undo, whose system calls can overwrite errno.
    const int err = errno;
    undo(false);
    if (err == EEXIST)
      return fail("managed worktree path already exists: " + workspace.string() +
                  "; recover or archive it instead of deleting it");
    return fail("create task workspace " + workspace.string() + ": " + core::os_error(err));
  }
  folder_made = true;
  struct stat made_st {};
  if (::lstat(workspace.c_str(), &made_st) != 0) {
    const std::string error = core::last_os_error();
    (void)::rmdir(workspace.c_str());
    undo(false);
    return fail("inspect task workspace: " + error);
  }
  // Device and inode identify this very folder, so a different one later found at the same path
  // can be told apart. If they cannot be noted, the still empty folder is removed again.
  note.device = static_cast<uint64_t>(made_st.st_dev);
  note.inode = static_cast<uint64_t>(made_st.st_ino);
  if (auto noted = note_build(note); !noted) {
    (void)::rmdir(workspace.c_str());
    undo(false);
    return fail(noted.error());
  }
  // For use once the clone has succeeded: the folder now has content that rmdir would refuse, and
  // the result of the removal decides whether the note may go.
  auto remove_workspace = [&] { undo(!remove_worktree(root, workspace)); };

  std::optional<std::string> start_point;
  if (admitted.repair) start_point = admitted.repair->start_commit;
  if (auto made = create_task_workspace(root, workspace, branch, start_point); !made) {
    // What the clone made is gone; the folder made here goes with it.
    (void)::rmdir(workspace.c_str());
    undo(false);
    return fail(made.error());
  }
  if (admitted.repair) {
    // An existing branch may have moved past the requested commit, so the workspace is checked
    // rather than assumed. A HEAD that cannot be read counts as a mismatch.
    auto head = git_success(workspace, {"rev-parse", "HEAD"});
    const std::string at = head ? text::ascii_lower(*head) : std::string();
    if (at != admitted.repair->start_commit) {
      remove_workspace();
      return fail("repair worktree HEAD is " + at + ", expected " + admitted.repair->start_commit);
    }
  }
  if (auto made = materialize(root, workspace, branch, input, admitted, staged); !made) {
    remove_workspace();
    return fail(made.error());
  }

  // From here on a failure leaves nothing behind: a workspace that no task
  // owns could be neither recovered nor archived.
  auto port = state.reserve_port();
  if (!port) {
    remove_workspace();
    return fail(port.error());
  }
  PersistedTask saved;
  saved.task_id = input.task_id;
  saved.repo_full_name = input.repo_full_name;
  saved.repo_root = root;
  saved.worktree_path = workspace;
  saved.branch = branch;
  saved.base_sha = *base_commit;
  saved.port = *port;
  // True only for a repair that began on an existing branch; it records that the branch was not
  // made by this build.
  saved.preserve_source_branch = branch_existed;
  saved.managed_repository = admitted.managed;
  saved.resource_needs = admitted.resource_needs;
  saved.execution_mode = admitted.mode;
  saved.execution_binding = admitted.binding;
  auto task = std::make_unique<LocalTask>(std::move(saved));
  // Copied out before the task is moved into the state, after which the local pointer is empty.
  const WorktreeInfo info = info_of(*task);
  if (auto inserted = state.insert_task(std::move(task)); !inserted) {
    state.release_port(*port);
    remove_workspace();
    return fail(inserted.error());
  }
  // Registration in memory comes before the save, so a failed save takes back the entry, then the
  // port, then the workspace. The note is dropped only after a successful save; dropping it
  // earlier would leave a crash in between with a folder that neither record names.
  if (auto persisted = state.persist(); !persisted) {
    (void)state.remove_task(input.task_id);
    state.release_port(*port);
    remove_workspace();
    return fail(persisted.error());
  }
  forget_build(input.task_id);
  return info;
}

}  // namespace

Result<WorktreeInfo> prepare_worktree(LocalHarnessState& state, const PrepareWorktreeInput& input) {
  return prepare_worktree_with_limits(state, input, {});
}

Result<WorktreeInfo> prepare_worktree_with_limits(LocalHarnessState& state, const PrepareWorktreeInput& input,
                                                  const CheckpointDownloadLimits& limits) {
  auto admitted = admit(input);
  if (!admitted) return fail(admitted.error());
  // Held in a local so that the id is freed on each return path. It is taken before the notes and
  // the state are read, so no second preparation of the same task can change them between these
  // checks and the work that follows.
  auto claim = InFlightClaim::take(input.task_id);
  if (!claim) return fail("worktree preparation for task " + input.task_id + " is already in progress");
  // What is left of a workspace whose removal began is never armed again,
  // and no new one takes its place before that removal is finished.
  if (removal_noted(input.task_id)) return fail(removal_unfinished(input.task_id));
  // What a build of the task that an ended run cut short left goes first,
  // or the refusal names what may hold work.
  TRY_STATUS(undo_build_cut_short(state, input.task_id));
  // Asked only after the leftovers are settled, since this lookup alone decides between re-arming
  // and building anew.
  if (auto known = state.get_task(input.task_id)) return recover(state, **known, input, *admitted);
  return create(state, input, *admitted, limits);
}

}  // namespace local_harness
