#include "local_harness/worktrees/finalize.hpp"

#include <algorithm>
#include <mutex>

#include "core/text.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/runtime/task_control.hpp"
#include "local_harness/worktrees/checkpoint_digest.hpp"
#include "local_harness/worktrees/host_commit_note.hpp"
#include "local_harness/worktrees/host_git_hold.hpp"
#include "local_harness/worktrees/host_handoff.hpp"
#include "local_harness/worktrees/index_listing.hpp"
#include "local_harness/worktrees/large_files.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
#include "local_harness/worktrees/work_tree_view.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// Replaces the task's record and rewrites the task file; a note of the host
// commit it may stand for is then needed no more.
Result<FinalizeWorktreeOutput> store(LocalHarnessState& state, LocalTask& task, FinalizeWorktreeOutput record) {
  {
    auto slot = task.finalized.lock();
    if (!slot) return fail(slot.error());
    **slot = record;
  }
  TRY_STATUS(state.persist());
  forget_host_commit(record.task_id);
  return record;
}

// The content the commit's new large-file pointers name reaches the
// remote's large-file store before the commit does: a push whose content the
// remote cannot serve is never recorded as done.
Result<FinalizeWorktreeOutput> push_and_store(LocalHarnessState& state, LocalTask& task, FinalizeWorktreeOutput record,
                                              const std::optional<ManagedRepositoryAccess>& access) {
  TRY_STATUS(carry_large_file_content(task.worktree_path, task.repo_root, task.repo_full_name, record.base_sha,
                                      record.head_sha, access));
  TRY_STATUS(push_finalized_branch(task.repo_full_name, task.worktree_path, record.branch, access));
  record.pushed = true;
  return store(state, task, std::move(record));
}

Status require_clean(const fs::path& worktree, const char* message) {
  auto status = git_success(worktree, {"status", "--porcelain"});
  if (!status) return fail(status.error());
  if (!status->empty()) return fail(message);
  return {};
}

// A read-only verifier must leave the work tree as it found it, as the disk
// holds it: a file the workspace's own settings keep out of git's plain
// status (untracked files not shown, an index mark, an ignored submodule)
// is a change too, and so is a place git cannot see at all.
Status require_untouched_by_verifier(const fs::path& worktree, IndexListing& index,
                                     const std::vector<files::OutOfReach>& unseen) {
  constexpr const char* kFenced = "read-only verifier modified the worktree; its result is fenced";
  // A remote that could not be asked says nothing of what the verifier did:
  // retried, the look may answer.
  const auto unasked = [](const files::OutOfReach& place) { return place.kind == files::OutOfReach::Kind::Unasked; };
  if (!std::ranges::all_of(unseen, unasked)) return fail(kFenced);
  if (!unseen.empty()) return fail(unseen_place_refusal(unseen.front()));
  auto view = WorkTreeView::open(worktree, index);
  if (!view) return fail(view.error());
  auto status = view->git_success({"status", "--porcelain", "--untracked-files=all"});
  if (!status) return fail(status.error());
  if (!status->empty()) return fail(kFenced);
  return {};
}

// A push of the task branch carries nothing of a repository inside the
// workspace (InnerRepository), which the checkpoint build leaves out too:
// its work would be left behind, a gitlink the commit records would name a
// commit only the workspace may hold, and a removal on the pushed proof
// would delete both; nor a gitlink with no repository left in its folder
// (deinit, or deleted, or written by hand) whose commit is not shown held
// outside the workspace. `listing` is the workspace's as of `head`, a
// commit or the tree of the one to be made.
Status require_carried_gitlinks(const fs::path& worktree, std::string_view base, std::string_view head,
                                const fs::path& source) {
  if (base == head) return {};
  auto recorded = recorded_gitlinks_refusal(worktree, base, head, source);
  if (!recorded) return fail(recorded.error());
  if (*recorded) return fail(**recorded);
  return {};
}

Status require_no_inner_repository(const fs::path& worktree, const WorkspaceStateListing& listing,
                                   std::string_view base, std::string_view head, const fs::path& source) {
  std::vector<InnerRepository> inner = repositories_with_own_work(worktree, listing);
  if (!inner.empty()) return fail(inner_repository_refusal(inner.front()));
  return require_carried_gitlinks(worktree, base, head, source);
}

// Whether the workspace's own git takes a skip-worktree entry whose file
// is on disk for an ordinary one: with sparse checkout on (as the agent's
// `git sparse-checkout set` turns it on), git clears the mark of each such
// entry as it reads the index, so it shows the file as changed and adds
// it, unless sparse.expectFilesOutsideOfPatterns says such files are
// expected there. Read as git reads them in the workspace, host git's own
// settings on its command line aside.
Result<bool> sparse_checkout_shows_files_on_disk(const fs::path& worktree) {
  const std::vector<std::string> args = {"config",
                                         "--type=bool",
                                         "--show-scope",
                                         "--show-origin",
                                         "-z",
                                         "--get-regexp",
                                         "^(core\\.sparsecheckout|sparse\\.expectfilesoutsideofpatterns)$"};
  auto out = git(worktree, args);
  if (!out) return fail(out.error());
  if (out->status.code() == 1) return false;  // neither is set
  if (!out->status.success())
    return fail("git " + text::join(args, " ") + " failed: " + text::lossy_trimmed(out->stderr_bytes));
  bool sparse = false;
  bool expected = false;
  for (const ListedSetting& setting : listed_settings(out->stdout_bytes)) {
    if (setting.scope == "command") continue;
    (setting.key == "core.sparsecheckout" ? sparse : expected) = setting.value == "true";
  }
  return sparse && !expected;
}

// The skip-worktree entries whose file is on disk, where the workspace's
// sparse checkout has its own git show them as changed: host git reads the
// index with sparse checkout off, which keeps their marks, so the marks are
// cleared in the workspace's index as the workspace's git clears them, and
// the host commit carries those files as git shows them. Answers whether
// it did so.
Result<bool> carry_files_outside_sparse_checkout(const fs::path& worktree, const WorkspaceStateListing& listing,
                                                 IndexListing& index) {
  std::vector<std::string_view> on_disk;
  for (std::string_view path : index.skip_worktree())
    if (listing.view && !listing.view->from_index(path)) on_disk.push_back(path);
  if (on_disk.empty()) return false;
  auto shown = sparse_checkout_shows_files_on_disk(worktree);
  if (!shown) return fail(shown.error());
  if (!*shown) return false;
  TRY_STATUS(clear_skip_worktree_marks(worktree, on_disk));
  return true;
}

// An edit that a mark of its index entry keeps from the host commit, which
// `git add --all` makes from the index as the marks leave it: git neither
// compares an assume-unchanged entry with the disk nor a skip-worktree one
// (the workspace's view, which clears the marks, lists the change), and the
// push would answer as complete without it. A skip-worktree entry whose
// file is not on disk, as a sparse checkout leaves it, holds no edit, and
// one whose mark a sparse checkout's git clears (`sparse_carried`) is
// carried.
Status require_no_marked_edit(const WorkspaceStateListing& listing, IndexListing& index, bool sparse_carried) {
  std::vector<std::string_view> marked(index.assume_unchanged().begin(), index.assume_unchanged().end());
  for (std::string_view path : index.skip_worktree())
    if (!sparse_carried && !listing.view->from_index(path)) marked.push_back(path);
  if (marked.empty()) return {};
  std::ranges::sort(marked);
  for (const std::string& path : listing.changed)
    if (std::ranges::binary_search(marked, std::string_view(path)))
      return fail("workspace holds " + first_chars(path, 120) +
                  ", a change that a mark of its index entry (assume-unchanged or skip-worktree) keeps out of the "
                  "commit; clear the mark to carry the change, or undo it, then retry");
  return {};
}

Result<std::string> current_head(const fs::path& worktree) {
  auto head = git_success(worktree, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  return validate_full_sha(*head);
}

}  // namespace

Result<FinalizeWorktreeOutput> finalize_worktree(LocalHarnessState& state, const FinalizeWorktreeInput& input) {
  auto handle = state.get_task(input.task_id);
  if (!handle) return fail(handle.error());
  LocalTask& task = **handle;
  // Two calls for the same task would each read the record once and could
  // both commit or push; they take turns instead.
  std::lock_guard serial(task.finalize_serial);
  const fs::path& worktree = task.worktree_path;
  const bool artifact = input.execution_mode == LocalExecutionMode::Artifact;

  TRY_STATUS(validate_finalization_custody(task, input.execution_mode, input.execution_binding));

  std::optional<CanonicalGitCommitActor> actor;
  if (!artifact && input.commit_identity)
    return fail("GitHub commit identity is valid only for Mission artifact finalization");
  if (artifact) {
    if (!input.commit_identity)
      return fail("Mission artifact finalization requires a requester-linked GitHub commit identity");
    auto derived = canonical_git_commit_actor(*input.commit_identity);
    if (!derived) return fail(derived.error());
    actor = std::move(*derived);
  }

  TRY_STATUS(wait_for_task_exit(task, kFinalizeExitWaitLimit));
  {
    auto exit_status = task.exit_status.lock();
    if (!exit_status) return fail(exit_status.error());
    if (!**exit_status) return fail("local executor exit status is unavailable");
    if (***exit_status != 0)
      return fail("local executor exited with status " + std::to_string(***exit_status) +
                  "; refusing to finalize its work");
  }

  std::optional<FinalizeWorktreeOutput> existing;
  {
    auto slot = task.finalized.lock();
    if (!slot) return fail(slot.error());
    existing = **slot;
  }
  if (existing) {
    if (existing->execution_mode != input.execution_mode)
      return fail("worktree was already finalized under a different execution mode");
    if (existing->execution_mode == LocalExecutionMode::Verify || existing->pushed) return *existing;
  }

  const bool needs_access = input.action == FinalizeWorktreeAction::Push && artifact && task.managed_repository;
  if (needs_access) {
    if (!input.managed_repository_access) return fail("managed repository finalization requires fresh GitHub access");
    TRY_STATUS(validate_managed_repository_access(*input.managed_repository_access, task.repo_full_name));
  } else if (input.managed_repository_access) {
    return fail("attached checkout finalization cannot receive a managed repository credential");
  }

  // Nothing below may run a program that the workspace's own configuration
  // names, nor push where it points.
  auto hold = hold_workspace_for_host_git(task);
  if (!hold) return fail(hold.error());
  // One listing of its index serves the guard and the look.
  IndexListing index(worktree, {task.base_sha, task.repo_root});
  TRY_STATUS(guard_workspace_git(worktree, &index));

  auto branch = git_success(worktree, {"branch", "--show-current"});
  if (!branch) return fail(branch.error());
  if (*branch != task.branch)
    return fail("local task branch drifted: expected " + task.branch + ", found " + *branch);
  TRY_STATUS(validate_managed_branch(*branch));
  auto head = current_head(worktree);
  if (!head) return fail(head.error());
  auto base = validate_full_sha(task.base_sha);
  if (!base) return fail(base.error());
  // Looked at once, before any git below reads the work tree; the work of
  // an artifact is listed as the checkpoint build lists it, where the look
  // finds anything the listing could show that the host commit would not
  // carry.
  std::optional<WorkspaceStateListing> listing;
  std::vector<files::OutOfReach> unseen;
  if (artifact) {
    auto listed = list_workspace_state_for_handoff(worktree, *head, index);
    if (!listed) return fail(listed.error());
    auto carried = carry_files_outside_sparse_checkout(worktree, *listed, index);
    if (!carried) return fail(carried.error());
    TRY_STATUS(require_no_marked_edit(*listed, index, *carried));
    unseen = listed->unseen;
    listing = std::move(*listed);
  } else {
    auto found = places_git_cannot_see(worktree, index);
    if (!found) return fail(found.error());
    unseen = std::move(*found);
  }

  if (!existing && !artifact) {
    TRY_STATUS(require_untouched_by_verifier(worktree, index, unseen));
    if (*head != *base) return fail("read-only verifier changed the checked-out commit; its result is fenced");
    return store(state, task, {input.task_id, input.execution_mode, *base, *head, *branch, {}, false});
  }

  if (!existing) {
    // The host commit of a call that ended before it stored the record (the
    // program quit or died) is taken up where that call left it.
    auto paths = noted_host_commit(worktree, input.task_id, *base, *branch, *head, *actor);
    if (!paths) return fail(paths.error());
    if (!*paths) {
      TRY_STATUS(validate_unmodified_write_history(*head, *base));
      // HEAD is the base: a note an earlier call left stands for no commit.
      forget_host_commit(input.task_id);
      TRY_STATUS(require_no_inner_repository(worktree, *listing, *base, *head, task.repo_root));
      auto staged = stage_artifact_handoff_paths(worktree, unseen, input.scope_bounded, input.allowed_paths);
      if (!staged) return fail(staged.error());
      TRY_STATUS(git_success(worktree, {"diff", "--cached", "--check"}));
      auto tree = git_success(worktree, {"write-tree"});
      if (!tree) return fail(tree.error());
      // What the commit would record, before it is made, where the index
      // held gitlinks as the look read it (staging adds none: a repository
      // in the work tree is refused above): one the push could not carry
      // leaves no commit that must then wait. (One a repository made
      // meanwhile enters is judged before the push.)
      if (!index.gitlinks().empty()) TRY_STATUS(require_carried_gitlinks(worktree, *base, *tree, task.repo_root));
      TRY_STATUS(note_host_commit({input.task_id, worktree, *base, *branch, *tree, *actor,
                                   handoff_commit_subject(input.commit_subject), *staged}));
      if (auto made = commit_local_work_item_handoff(worktree, *actor, input.commit_subject); !made) {
        // Kept while HEAD may hold the commit.
        if (auto now = current_head(worktree); now && *now == *base) forget_host_commit(input.task_id);
        return fail(made.error());
      }
      *paths = std::move(*staged);
    }
    auto committed = current_head(worktree);
    if (!committed) return fail(committed.error());
    TRY_STATUS(require_clean(worktree, "worktree changed during host finalization"));
    auto record = store(state, task,
                        {input.task_id, input.execution_mode, *base, *committed, *branch, std::move(**paths), false});
    if (!record) return record;
    switch (input.action) {
      case FinalizeWorktreeAction::Prepare: return record;
      case FinalizeWorktreeAction::Push:
        // Listed before the commit; and what the commit records, which a
        // repository made while it was made may have entered as a gitlink.
        // (A commit taken up from a note was staged by an earlier call.)
        if (!unseen.empty()) return fail(unseen_place_refusal(unseen.front()));
        TRY_STATUS(require_no_inner_repository(worktree, *listing, *base, *committed, task.repo_root));
        return push_and_store(state, task, std::move(*record), input.managed_repository_access);
      case FinalizeWorktreeAction::ConfirmRemote:
        return fail("remote confirmation requires an existing prepared host commit");
    }
  }

  TRY_STATUS(validate_pending_finalization(*existing, input.task_id, input.execution_mode, *base, *head, *branch,
                                           worktree, input.scope_bounded, input.allowed_paths));
  TRY_STATUS(validate_host_commit_actor(worktree, *actor));
  switch (input.action) {
    case FinalizeWorktreeAction::Prepare: return *existing;
    case FinalizeWorktreeAction::Push:
      // The look of this call, not the prepared one's, holds for the push.
      if (!unseen.empty()) return fail(unseen_place_refusal(unseen.front()));
      TRY_STATUS(require_no_inner_repository(worktree, *listing, *base, *head, task.repo_root));
      return push_and_store(state, task, std::move(*existing), input.managed_repository_access);
    case FinalizeWorktreeAction::ConfirmRemote: existing->pushed = true; return store(state, task, std::move(*existing));
  }
  return fail("unknown finalization action");
}

}  // namespace local_harness
