#pragma once
// Private notes the harness writes about one task before a step that an end
// of the program could cut short, so that the next start can take that step
// up again: one file a task in a folder of the application data folder,
// named by a digest of the task id whatever characters the id holds,
// written whole and fsynced.
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace local_harness {

// "{application data}/{folder}/{SHA-256 of the task id}.json".
Result<std::filesystem::path> task_note_path(std::string_view folder, std::string_view task_id);

// Writes the note durably, replacing the task's earlier one; the folder is
// made private when missing.
Status write_task_note(std::string_view folder, std::string_view task_id, const json::Value& note);

// The note files of the folder (none when it is missing or no folder);
// temporary siblings of writes are left out.
std::vector<std::filesystem::path> task_note_files(std::string_view folder);

// The note a file holds, read by the record reader of `Note` (whose
// `task_id` names its task); nothing when it cannot be read.
template <class Note>
std::optional<Note> read_task_note(const std::filesystem::path& path) {
  auto text = files::read_regular_if_exists(path, 1 << 20);
  if (!text || !*text) return std::nullopt;
  auto value = json::parse(**text);
  if (!value) return std::nullopt;
  auto note = read(*value, json::Tag<Note>{});
  if (!note) return std::nullopt;
  return std::move(*note);
}

// The task's note; nothing when there is none, it cannot be read, or it is
// another task's.
template <class Note>
std::optional<Note> noted_task(std::string_view folder, std::string_view task_id) {
  auto path = task_note_path(folder, task_id);
  if (!path) return std::nullopt;
  auto note = read_task_note<Note>(*path);
  if (!note || note->task_id != task_id) return std::nullopt;
  return note;
}

// Every note of the folder, each with the path of its file; a file that
// cannot be read as a note, or that holds another task's, comes with
// nothing.
template <class Note>
struct TaskNoteFile {
  std::filesystem::path path;
  std::optional<Note> note;
};
template <class Note>
std::vector<TaskNoteFile<Note>> noted_tasks(std::string_view folder) {
  std::vector<TaskNoteFile<Note>> found;
  for (const std::filesystem::path& path : task_note_files(folder)) {
    std::optional<Note> note = read_task_note<Note>(path);
    if (note && task_note_path(folder, note->task_id).value_or(std::filesystem::path()) != path) note.reset();
    found.push_back({path, std::move(note)});
  }
  return found;
}

// Removes the task's note, if there is one.
void remove_task_note(std::string_view folder, std::string_view task_id);

// Removes the temporary siblings of note writes that an end of the program
// cut short before their rename. Only while no note of the folder is being
// written (at a start, before any command is served).
void remove_task_note_temporaries(std::string_view folder);

}  // namespace local_harness
