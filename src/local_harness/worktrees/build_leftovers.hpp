#pragma once
// What a workspace build that an end of the program cut short left
// (build_note): a folder and a task branch that no task owns, which would
// stop every later preparation of the task. They are undone at the next
// start, or by the task's next preparation if that comes first, only where
// that provably loses nothing:
// - the folder, when it is the very folder the build made (its device and
//   inode as noted; before it was noted, only while it is empty), its Git
//   directory holds no object of its own, and every file in it is one the
//   build put there: a file of the base commit (or of the restored
//   checkpoint's snapshot) as git compares it, or a copy of a local
//   configuration file the request named, equal to the checkout's. No agent
//   ran there: no task was recorded. The deletion never follows a link, and
//   one cut short is finished without that check again (the note says it
//   began);
// - the branch, when the build made it (it did not stand before), it still
//   points at the commit the build made it at, and no work tree of the
//   repository has it checked out; git deletes it only at that commit, and
//   runs to its end whatever ends the program, so no lock of it stays.
// Anything else is kept and named: one line on standard error at the start,
// and the refusal of the task's preparation, with the way out.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

// At a start, once the task table is restored and before any command is
// served, while no other copy of the program uses the data folder: takes up
// the notes of builds that ended runs began. A note whose task the table
// holds with the noted workspace is forgotten (that build was finished but
// for its note). One that cannot be read, or that names a place or branch
// that is not the task's, goes with one line on standard error
// ("[local-harness] removed a workspace build record that could not be
// read: {path}", "[local-harness] ignored a workspace build record of task
// {id} that names another place: {path}").
void take_up_builds_cut_short(LocalHarnessState& state);

// Undoes each build taken up and not undone yet; what is kept is one line
// each on standard error: "[local-harness] kept the workspace {path} that a
// build of task {id} cut short left, since {why}; ..." ("kept the branch {b}
// in {repository} ...").
void undo_builds_cut_short(LocalHarnessState& state);

// For the task's preparation: undoes its build cut short when one was taken
// up and is not undone yet. When something is kept: "a workspace build of
// task {id} that an earlier run cut short left what may hold work: {the
// workspace {path}, since {why}; the branch {b} in {repository}, since
// {why}}; move that folder out of the way, rename or delete that branch,
// once you have kept what you need, then retry".
Status undo_build_cut_short(LocalHarnessState& state, std::string_view task_id);

// Deletes the branch a build made at `base` in the repository when it still
// points there and no work tree of the repository has it checked out; git
// runs to its end whatever ends the program (git_success_to_the_end).
// Answers nothing once the branch is gone (or never stood), else why it was
// kept ("it has moved to {sha} from the commit {base} the build made it at",
// "it is checked out in {path}"). Errors: git's.
Result<std::optional<std::string>> delete_built_branch(const std::filesystem::path& repo_root, std::string_view branch,
                                                       std::string_view base);

}  // namespace local_harness
