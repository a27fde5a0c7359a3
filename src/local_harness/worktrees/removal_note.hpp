#pragma once
// A removal of a task's workspace, noted in a private file of the program
// once its evidence of no loss holds and before anything is deleted. An end
// of the program during the deletion (a kill -9, a SIGTERM, a crash) would
// otherwise leave a half-deleted workspace whose evidence can never be had
// again, and so a task that no removal could ever end. With the note, the
// next start or the next removal of the task finishes the deletion without
// asking for that evidence again, but only for the task and the very folder
// the note names: a note of another task, of another folder or repository,
// or a folder put in the workspace's place since, deletes nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "local_harness/worktrees/task_notes.hpp"

namespace local_harness {

struct RemovalNote {
  std::string task_id;
  std::filesystem::path worktree;
  std::filesystem::path repo_root;
  std::string branch;
  bool preserve_source_branch = false;
  // The workspace folder the evidence held for, as lstat saw it.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The note of a removal of the task about to delete its workspace folder
// (which must exist: its identity is taken now, without following a link).
// Errors: "inspect task workspace: {os error}".
Result<RemovalNote> removal_note_for(const LocalTask& task);

// Whether the note names this task as it stands: its id, workspace,
// repository, branch and branch keeping.
bool removal_note_names(const RemovalNote& note, const LocalTask& task);

// Writes the note durably (fsynced, replacing the task's earlier one) to
// "removals/<SHA-256 of the task id>.json" in the application data folder.
// Error: "note the removal of task {id} before deleting its workspace: {}".
Status note_removal(const RemovalNote& note);

// The task's note; nothing when there is none or it cannot be read, or it
// is another task's.
std::optional<RemovalNote> noted_removal(std::string_view task_id);

// Whether a note of the task's removal is there at all, readable or not.
bool removal_noted(std::string_view task_id);

// Every note in the folder, each with the path of its file; a file that
// cannot be read as a note comes with nothing.
using NoteFile = TaskNoteFile<RemovalNote>;
std::vector<NoteFile> noted_removals();

// Removes the task's note, if there is one.
void forget_removal(std::string_view task_id);

// Removes the temporary files of notes whose writing an end of the program
// cut short before their rename. Only while no note is being written (at a
// start, before any command is served).
void remove_note_temporaries();

// The refusal of whatever would use or arm again what is left of a
// workspace whose removal is noted: "the removal of task {id} began and is
// not finished; remove the task again to finish it".
std::string removal_unfinished(std::string_view task_id);

}  // namespace local_harness
