#pragma once
// A workspace build of a new task, noted in a private file of the program
// before its first step (the task branch in the repository) and forgotten
// once the task file records the task. An end of the program in between (a
// kill -9, a SIGTERM, a crash) would otherwise leave a workspace folder and a
// branch that no task owns, and so a task that no preparation could ever
// make again. With the note, the next start knows exactly which folder and
// branch this program was making, and undoes them where that provably loses
// nothing (build_leftovers).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_harness/worktrees/task_notes.hpp"

namespace local_harness {

struct BuildNote {
  std::string task_id;
  std::string repo_full_name;
  std::filesystem::path repo_root;
  std::filesystem::path worktree;
  std::string branch;
  std::string base_commit;
  // The branch stood before the build (a repair source's): it is never the
  // build's to delete.
  bool branch_existed = false;
  bool managed_repository = false;
  // The checkpoint snapshot the build restores, when it restores one.
  std::optional<std::string> snapshot_commit{};
  // The files the build copies from the checkout, as the request named them.
  std::vector<std::string> local_config_paths{};
  // The workspace folder the build made, as lstat saw it once made; nothing
  // before.
  std::optional<uint64_t> device{};
  std::optional<uint64_t> inode{};
  // The undo found that folder holding only what the build made and began
  // to delete it: what is left of it goes without that check again.
  bool deleting = false;
};

// Writes the note durably (fsynced, replacing the task's earlier one) to
// "builds/<SHA-256 of the task id>.json" in the application data folder.
// Error: "note the workspace build of task {id} before making it: {}".
Status note_build(const BuildNote& note);

// The task's note; nothing when there is none, it cannot be read, or it is
// another task's.
std::optional<BuildNote> noted_build(std::string_view task_id);

// Every note in the folder, each with the path of its file; a file that
// cannot be read as a note comes with nothing.
using BuildNoteFile = TaskNoteFile<BuildNote>;
std::vector<BuildNoteFile> noted_builds();

// Removes the task's note, if there is one.
void forget_build(std::string_view task_id);

// Removes the temporary files of notes whose writing an end cut short, and
// the scratch files of checks an end cut short. Only while no note is being
// written or checked (at a start, before any command is served).
void remove_build_note_temporaries();

// A private scratch file of the notes' folder for the check of the task's
// leftovers (a Git index); whatever an earlier check left there is gone.
Result<std::filesystem::path> build_check_scratch(std::string_view task_id);

}  // namespace local_harness
