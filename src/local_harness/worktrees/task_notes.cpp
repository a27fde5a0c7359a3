/*
 * Maps a folder name and a task id to a JSON file, and writes, lists and deletes such files. Every
 * function goes through the same folder lookup. Listing and cleanup divide the folder by name:
 * listing skips names with a leading dot, and cleanup looks only at those.
 */
#include "local_harness/worktrees/task_notes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/files.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

Result<fs::path> task_notes_folder(std::string_view folder) {
  auto dir = files::app_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / std::string(folder);
}

}  // namespace

Result<fs::path> task_note_path(std::string_view folder, std::string_view task_id) {
  auto dir = task_notes_folder(folder);
  if (!dir) return fail(dir.error());
  return *dir / (crypto::sha256_hex(task_id) + ".json");
}

Status write_task_note(std::string_view folder, std::string_view task_id, const json::Value& note) {
  auto path = task_note_path(folder, task_id);
  if (!path) return fail(path.error());
  // The folder has to exist before the write, which places its file there.
  TRY_STATUS(files::create_private_dirs(path->parent_path()));
  return files::write_atomic(*path, note.dump());
}

std::vector<fs::path> task_note_files(std::string_view folder) {
  std::vector<fs::path> found;
  auto dir = task_notes_folder(folder);
  if (!dir) return found;
  struct stat st {};
  // lstat does not follow links, so a link standing in for the folder yields no notes.
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A temporary sibling of a write in progress or cut short is no note.
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    found.push_back(it->path());
  }
  return found;
}

void remove_task_note(std::string_view folder, std::string_view task_id) {
  if (auto path = task_note_path(folder, task_id)) (void)::unlink(path->c_str());
}

void remove_task_note_temporaries(std::string_view folder) {
  auto dir = task_notes_folder(folder);
  if (!dir) return;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    // ".<name>.tmp-<digits>", the temporary sibling of the note "<name>".
    const std::string name = it->path().filename().string();
    const size_t tmp = name.rfind(".tmp-");
    // For ".ab.json.tmp-17" the marker is at 8, and seven characters from index 1 give "ab.json".
    // A marker below 2 leaves no name between the dot and the marker.
    if (!name.starts_with(".") || tmp == std::string::npos || tmp < 2) continue;
    (void)files::remove_stale_temporaries(*dir / name.substr(1, tmp - 1));
  }
}

}  // namespace local_harness
