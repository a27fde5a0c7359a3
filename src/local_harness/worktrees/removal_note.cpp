/*
 * Writes, reads back and drops the records that let an interrupted workspace deletion be finished,
 * all through the shared task-note helpers under one folder name. The order matters:
 * removal_note_for needs the workspace folder to exist still, and note_removal must succeed before
 * anything is deleted. The keys that to_json writes are the ones read demands, so a field must be
 * changed in both.
 */
#include "local_harness/worktrees/removal_note.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/task_notes.hpp"

namespace local_harness {

namespace fs = std::filesystem;

Result<RemovalNote> read(const json::Value& v, json::Tag<RemovalNote>);

namespace {

constexpr const char* kRemovalsFolder = "removals";

json::Value to_json(const RemovalNote& note) {
  return json::obj({{"task_id", note.task_id},
                    {"worktree", note.worktree.string()},
                    {"repo_root", note.repo_root.string()},
                    {"branch", note.branch},
                    {"preserve_source_branch", note.preserve_source_branch},
                    {"device", note.device},
                    {"inode", note.inode}});
}

}  // namespace

Result<RemovalNote> read(const json::Value& v, json::Tag<RemovalNote>) {
  using N = RemovalNote;
  // Each key is required, so a note that lacks one is an error and never a record filled with the
  // struct's defaults, such as device 0 and inode 0.
  static const std::array<json::Field<N>, 7> fields = {
      json::field("task_id", &N::task_id, json::required),
      json::field("worktree", &N::worktree, json::required),
      json::field("repo_root", &N::repo_root, json::required),
      json::field("branch", &N::branch, json::required),
      json::field("preserve_source_branch", &N::preserve_source_branch, json::required),
      json::field("device", &N::device, json::required),
      json::field("inode", &N::inode, json::required),
  };
  return json::read_record<N>(v, "RemovalNote", fields);
}

Result<RemovalNote> removal_note_for(const LocalTask& task) {
  struct stat st {};
  // The device and inode pair tells this folder from another one put later at the same path, which
  // the path alone cannot do. A workspace that is already gone fails here, so no note can be made
  // for it.
  if (::lstat(task.worktree_path.c_str(), &st) != 0) return fail("inspect task workspace: " + core::last_os_error());
  return RemovalNote{task.task_id,
                     task.worktree_path,
                     task.repo_root,
                     task.branch,
                     task.preserve_source_branch,
                     static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino)};
}

bool removal_note_names(const RemovalNote& note, const LocalTask& task) {
  // Device and inode are not compared: a true answer is about the task only, and the folder now at
  // the path has to be checked against the note separately. Paths compare by their parts as
  // written, so "/w/a" and "/w/./a" differ.
  return note.task_id == task.task_id && note.worktree == task.worktree_path && note.repo_root == task.repo_root &&
         note.branch == task.branch && note.preserve_source_branch == task.preserve_source_branch;
}

Status note_removal(const RemovalNote& note) {
  if (auto written = write_task_note(kRemovalsFolder, note.task_id, to_json(note)); !written)
    return fail("note the removal of task " + note.task_id + " before deleting its workspace: " + written.error());
  return {};
}

std::optional<RemovalNote> noted_removal(std::string_view task_id) {
  return noted_task<RemovalNote>(kRemovalsFolder, task_id);
}

bool removal_noted(std::string_view task_id) {
  auto path = task_note_path(kRemovalsFolder, task_id);
  // Without a path for the note the answer is no. Otherwise the file's mere presence counts: a
  // damaged note gives true here while noted_removal gives nothing, and a caller can tell the two
  // cases apart.
  if (!path) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0;
}

std::vector<NoteFile> noted_removals() { return noted_tasks<RemovalNote>(kRemovalsFolder); }

void remove_note_temporaries() { remove_task_note_temporaries(kRemovalsFolder); }

void forget_removal(std::string_view task_id) { remove_task_note(kRemovalsFolder, task_id); }

std::string removal_unfinished(std::string_view task_id) {
  return "the removal of task " + std::string(task_id) +
         " began and is not finished; remove the task again to finish it";
}

}  // namespace local_harness
