#include "local_harness/worktrees/removal_note.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/os.hpp"
#include "core/text.hpp"

namespace local_harness {

namespace fs = std::filesystem;

Result<RemovalNote> read(const json::Value& v, json::Tag<RemovalNote>);

namespace {

constexpr const char* kRemovalsFolder = "removals";
constexpr size_t kNoteLimit = 1 << 20;

Result<fs::path> removals_folder() {
  auto dir = files::app_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kRemovalsFolder;
}

// One file a task, named by a digest of its id, whatever characters the id
// holds.
Result<fs::path> removal_note_path(std::string_view task_id) {
  auto dir = removals_folder();
  if (!dir) return fail(dir.error());
  return *dir / (crypto::sha256_hex(task_id) + ".json");
}

json::Value to_json(const RemovalNote& note) {
  return json::obj({{"task_id", note.task_id},
                    {"worktree", note.worktree.string()},
                    {"repo_root", note.repo_root.string()},
                    {"branch", note.branch},
                    {"preserve_source_branch", note.preserve_source_branch},
                    {"device", note.device},
                    {"inode", note.inode}});
}

std::optional<RemovalNote> read_note(const fs::path& path) {
  auto text = files::read_regular_if_exists(path, kNoteLimit);
  if (!text || !*text) return std::nullopt;
  auto value = json::parse(**text);
  if (!value) return std::nullopt;
  auto note = read(*value, json::Tag<RemovalNote>{});
  if (!note) return std::nullopt;
  return std::move(*note);
}

}  // namespace

Result<RemovalNote> read(const json::Value& v, json::Tag<RemovalNote>) {
  using N = RemovalNote;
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
  return note.task_id == task.task_id && note.worktree == task.worktree_path && note.repo_root == task.repo_root &&
         note.branch == task.branch && note.preserve_source_branch == task.preserve_source_branch;
}

Status note_removal(const RemovalNote& note) {
  auto written = [&]() -> Status {
    auto path = removal_note_path(note.task_id);
    if (!path) return fail(path.error());
    TRY_STATUS(files::create_private_dirs(path->parent_path()));
    return files::write_atomic(*path, to_json(note).dump());
  }();
  if (!written)
    return fail("note the removal of task " + note.task_id + " before deleting its workspace: " + written.error());
  return {};
}

std::optional<RemovalNote> noted_removal(std::string_view task_id) {
  auto path = removal_note_path(task_id);
  if (!path) return std::nullopt;
  auto note = read_note(*path);
  if (!note || note->task_id != task_id) return std::nullopt;
  return note;
}

bool removal_noted(std::string_view task_id) {
  auto path = removal_note_path(task_id);
  if (!path) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0;
}

std::vector<NoteFile> noted_removals() {
  std::vector<NoteFile> found;
  auto dir = removals_folder();
  if (!dir) return found;
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A temporary sibling of a write in progress or cut short is no note.
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    std::optional<RemovalNote> note = read_note(it->path());
    if (note && removal_note_path(note->task_id).value_or(fs::path()) != it->path()) note.reset();
    found.push_back({it->path(), std::move(note)});
  }
  return found;
}

void remove_note_temporaries() {
  auto dir = removals_folder();
  if (!dir) return;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    // ".<name>.tmp-<digits>", the temporary sibling of the note "<name>".
    const std::string name = it->path().filename().string();
    const size_t tmp = name.rfind(".tmp-");
    if (!name.starts_with(".") || tmp == std::string::npos || tmp < 2) continue;
    (void)files::remove_stale_temporaries(*dir / name.substr(1, tmp - 1));
  }
}

void forget_removal(std::string_view task_id) {
  if (auto path = removal_note_path(task_id)) (void)::unlink(path->c_str());
}

std::string removal_unfinished(std::string_view task_id) {
  return "the removal of task " + std::string(task_id) +
         " began and is not finished; remove the task again to finish it";
}

}  // namespace local_harness
