#pragma once
// What a checkpoint build or restore leaves when the program ends in its
// middle (a kill -9, a crash), and what a forgotten task leaves. A build
// works through a private index, a path list and a temporary reference in
// the workspace, and seals a plain bundle of the workspace's uncommitted
// work in the task's staging folder; a restore decrypts a bundle there; a
// work tree view copies the index. Only the running build or restore knows
// its files, and the pending artifact that lets a sealed bundle be uploaded
// lives in memory only: after a start none of them serves anything, and
// each is a copy of the user's work that nothing would ever delete.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

// The prefix of every temporary reference of a checkpoint build, followed by
// "{task id}/{nonce}".
inline constexpr std::string_view kCheckpointRefPrefix = "refs/tessivar/checkpoints/";

// Notes a temporary reference of a build of this run from before the build
// makes it until after it deletes it, so that the start's removal of an
// ended run's references never takes it for one of those.
class LiveCheckpointRef {
 public:
  explicit LiveCheckpointRef(std::string ref);
  ~LiveCheckpointRef();
  LiveCheckpointRef(const LiveCheckpointRef&) = delete;
  LiveCheckpointRef& operator=(const LiveCheckpointRef&) = delete;

 private:
  std::string ref_;
};

// At a start, before any command is served and under the single-instance
// lock (so no build or restore of this data folder runs): sets aside what
// ended builds and restores left in the application data folder, each of
// "checkpoint-staging" (the task folders with their nonce files, decrypted
// restore bundles and sealed bundles) and the index view folder, when it is
// a real folder, renamed in one step to a name no build uses,
// ".ended-{folder}-{16 hex digits}", in the data folder; the builds and
// restores of this run make those folders anew. One that cannot be renamed
// is emptied in place, no link followed. A failure is one line on standard
// error: "[local-harness] could not remove what an ended checkpoint left at
// {path}: {os error}" ("[local-harness] could not remove what an ended
// checkpoint left: {error}" when the data folder cannot be resolved).
void set_checkpoint_leftovers_aside();

// Off the road to the first answer (the start sweep's thread): removes what
// set_checkpoint_leftovers_aside set aside, at this start or at an earlier
// one that ended before it was done, never following a link; a failure is
// the line above.
void remove_checkpoint_leftovers_set_aside();

// The temporary references of the task's builds left in the workspace, found
// without git and without following a link: the names in the loose ref
// folder ".git/refs/tessivar/checkpoints/{task}" and in ".git/packed-refs".
// Only names of a build's shape (a nonce of 24 lower-case hex digits) count.
// The task id must have been checked.
std::vector<std::string> leftover_checkpoint_refs(const std::filesystem::path& worktree, std::string_view task_id);

// For each task of the table whose workspace holds leftover_checkpoint_refs
// that no build of this run made: holds the workspace for host git, passes
// the guard, and deletes each itself, never what a symbolic one names (`git
// update-ref --no-deref -d`). A refusal or failure
// is one line on standard error for the task: "[local-harness] kept the
// temporary checkpoint references of task {id}: {error}". Runs on the start
// sweep's thread: a hold may pause an agent.
void remove_leftover_checkpoint_refs(LocalHarnessState& state);

// For a removal that forgets a task: deletes the task's staging folder
// (links not followed) and its host commit note. A failure is one line on
// standard error: "[local-harness] could not remove the checkpoint staging
// folder of task {id}: {os error}".
void forget_task_checkpoint_files(std::string_view task_id);

}  // namespace local_harness
