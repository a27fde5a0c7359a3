#pragma once
// The ends of a task's workspace: removal only with proof that nothing in it
// would be lost, forgetting a task whose workspace vanished, and stopping a
// task while keeping its workspace. The collector that frees disk space and
// the start-up sweep of managed workspaces live here too.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/output_reader.hpp"

namespace local_harness {

// Stops the loopback MCP broker of a task, when it has one. The broker module
// installs it; nothing happens while none is installed.
using McpBrokerStopper = std::function<void(std::string_view task_id)>;
void set_mcp_broker_stopper(McpBrokerStopper stopper);
void stop_task_mcp_broker(std::string_view task_id);

// Deletes the workspace, its guards folder and its task branch (unless the
// source branch is preserved), drops the task, frees its port, deletes its
// checkpoint staging folder and host commit note
// (forget_task_checkpoint_files) and persists the table, but only with
// evidence that nothing is lost: an unchanged durable checkpoint, an
// unchanged pushed HEAD with a clean status (and no repository inside the
// workspace whose new commit it records: inner_repository_refusal), a
// verifier workspace without tracked changes, or (when `unstarted`) a
// workspace where no agent was ever launched and HEAD is still the base.
// Nothing is deleted before every check has passed; then the removal is
// noted (removal_note) and the task stopped before the first deletion, and
// the note goes once the table is saved. A removal whose note names the
// task (an earlier one cut short by the program's end, or stopped by a
// failed deletion) finishes from where that one stopped without asking for
// the evidence again; it deletes nothing when what stands at the
// workspace's place is not the noted folder ("task workspace {path} is not
// the folder whose removal was begun; move it out of the way, then remove
// the task again"). The evidence needs host
// git in the workspace: one whose ".git" is not its own
// (foreign_git_directory) is never deleted, with "task workspace {path} has
// no Git directory of its own ({why}), so nothing shows that removing it
// would lose no work; copy what you need out of the folder, delete the
// folder yourself, then remove the task again to forget it" (one whose own
// ".git" holds a file where git would wait: the refusal that names the
// file, GitDirProblem::own_file); the collector skips it with that reason.
Status remove_local_task_files(LocalHarnessState& state, std::string_view task_id, bool unstarted);

// Forgets a task whose workspace no longer exists (answers false, changing
// nothing, while it exists); its checkpoint staging folder and host commit
// note go with it. Branch, guards folder and lease stay.
Result<bool> prune_missing_local_task_at_path(LocalHarnessState& state, std::string_view task_id,
                                              const std::filesystem::path& state_file);

// Stops the task's agent (at most 5 s), its broker and its resource claim,
// persists the table and emits "local-harness:archive:{task}" (null).
Status stop_and_retain_worktree(LocalHarnessState& state, std::string_view task_id, const EventSink& emit);

struct RemoveLocalWorktreeInput {
  std::string task_id;
  std::optional<std::string> durable_checkpoint_id;
  std::optional<std::string> pushed_sha;
  bool unstarted = false;
  bool prune_missing = false;
};
Result<RemoveLocalWorktreeInput> read(const json::Value& v, json::Tag<RemoveLocalWorktreeInput>);

// "pruned" for a vanished workspace when asked and no removal of the task
// is noted, else "removed".
Result<std::string> remove_local_worktree(LocalHarnessState& state, const RemoveLocalWorktreeInput& input);

// --- Disk pressure and the start-up sweep ---

struct GarbageCollectLocalWorktreesInput {
  std::vector<std::string> candidate_task_ids;
};
Result<GarbageCollectLocalWorktreesInput> read(const json::Value& v, json::Tag<GarbageCollectLocalWorktreesInput>);

struct GarbageCollectLocalWorktreeSkip {
  std::string task_id;
  std::string reason;
};
struct GarbageCollectLocalWorktreesOutput {
  bool disk_pressure = false;
  uint64_t available_bytes = 0;
  uint8_t available_percent = 0;
  std::vector<std::string> removed_task_ids;
  std::vector<GarbageCollectLocalWorktreeSkip> skipped;
};
json::Value to_json(const GarbageCollectLocalWorktreesOutput& output);

// Under disk pressure (under 10 GiB, or under 10 % free, on the volume of
// "managed-worktrees") removes the candidates with proof, in order; attached
// checkouts are never removed. Without pressure nothing is looked at.
Result<GarbageCollectLocalWorktreesOutput> garbage_collect_local_worktrees(
    LocalHarnessState& state, const GarbageCollectLocalWorktreesInput& input);

// Deletes guards folders whose workspace is gone and reports (never deletes)
// workspaces that no task owns, one line each on standard error.
Status sweep_managed_worktrees(LocalHarnessState& state);

// At a start, before any command is served, while no other copy of the
// program uses the data folder: takes up the removals that ended runs noted
// and did not finish. Each task whose note names it is stopped, so that no
// agent starts in what is left of its workspace, and answered for
// finish_removals_cut_short; a note whose task is gone (its removal was
// finished but for the note) goes with the task's checkpoint files, and one
// that names another workspace or cannot be read goes with one line on
// standard error ("[local-harness] ignored a removal record of task {id}
// that names another workspace: {path}", "[local-harness] removed a removal
// record that could not be read: {path}").
std::vector<TaskHandle> take_up_removals_cut_short(LocalHarnessState& state);
// Finishes each as a removal of it would (remove_local_task_files); a
// failure is one line on standard error: "[local-harness] could not finish
// the removal of task {id}: {error}".
void finish_removals_cut_short(LocalHarnessState& state, const std::vector<TaskHandle>& tasks);

// When `ended_runs_own` (no other copy of the program uses the data folder)
// takes up the removals and workspace builds cut short at once
// (take_up_builds_cut_short), then, on a thread of its own, finishes the
// removals, undoes the builds (undo_builds_cut_short) and removes the
// checkpoint leftovers the start set aside
// (remove_checkpoint_leftovers_set_aside); runs the sweep once there, and
// with `ended_runs_own` removes the temporary checkpoint references ended
// runs left (remove_leftover_checkpoint_refs); a failure is one line on
// standard error.
void spawn_managed_worktree_sweep(LocalHarnessState& state, bool ended_runs_own);

}  // namespace local_harness
