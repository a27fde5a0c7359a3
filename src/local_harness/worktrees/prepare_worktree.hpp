#pragma once
// Preparing the local workspace of one Mission task before its agent is
// spawned. A task the harness already knows (possibly restored from the task
// file) is re-armed for the request's sealed attempt; an unknown task gets a
// new workspace: a shared, no-checkout clone of the repository root (the
// remembered checkout, or the managed bare cache) beside it, checked out on
// the task branch, guarded by its pre-push hook, optionally restored from an
// encrypted checkpoint, with a reserved loopback port, registered and saved
// in the task file. Every refusal is a text the web interface shows as it is.
#include "core/result.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/checkpoint_restore.hpp"
#include "local_harness/worktrees/prepare_records.hpp"

namespace local_harness {

// Admission, in order (nothing is changed before it passes): the task id,
// the sealed binding ("local worktree preparation requires a sealed
// kernel-v3 execution binding; update/restart Desktop", then its own
// validation), the execution mode ("local worktree preparation requires a
// sealed Mission execution mode; update/restart Desktop"), and a repair
// source ("repair source requires both an exact SHA and branch", "repair
// source does not match the sealed base SHA and branch"). A second
// preparation of a task id while one runs is refused with "worktree
// preparation for task {} is already in progress" and changes nothing, and
// so is one while a removal of the task is noted and not finished
// (removal_note): "the removal of task {} began and is not finished; remove
// the task again to finish it".
//
// What a build of the task that an ended run cut short left is undone first
// (undo_build_cut_short), or the preparation is refused naming what may hold
// work. A new workspace is noted before its first step (build_note), the
// note going once the task file records the task; the task branch is made,
// and deleted again, by a git that runs to its end whatever ends the
// program.
//
// A workspace made here and failing later (its materialisation, the port,
// the registration or the task file) is removed again with the task branch
// this call created, the port and the task entry; a staged checkpoint never
// outlives the call. Blocks the calling thread.
Result<WorktreeInfo> prepare_worktree(LocalHarnessState& state, const PrepareWorktreeInput& input);
// The same with the checkpoint download's time limits given.
Result<WorktreeInfo> prepare_worktree_with_limits(LocalHarnessState& state, const PrepareWorktreeInput& input,
                                                  const CheckpointDownloadLimits& limits);

}  // namespace local_harness
