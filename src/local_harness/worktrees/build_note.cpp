/*
 * Keeps one JSON record per task of a workspace build under way, so that a later start can find
 * and undo a build cut short. note_build writes the record through to_json, and noted_build and
 * noted_builds parse it back through read, so those two must agree on keys and types. forget_build
 * drops the record once nothing is left to undo. The same folder holds the scratch git index of
 * the leftover check, which build_check_scratch names and remove_build_note_temporaries sweeps up.
 */
#include "local_harness/worktrees/build_note.hpp"

#include <unistd.h>

#include <array>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/task_notes.hpp"

namespace local_harness {

namespace fs = std::filesystem;

Result<BuildNote> read(const json::Value& v, json::Tag<BuildNote>);

namespace {

constexpr const char* kBuildsFolder = "builds";

json::Value to_json(const BuildNote& note) {
  json::Value copied = json::arr({});
  for (const std::string& path : note.local_config_paths) copied.push(path);
  // An unset number is written as null, which keeps "not noted yet" apart from a real 0.
  auto optional_number = [](const std::optional<uint64_t>& n) { return n ? json::Value(*n) : json::Value(); };
  return json::obj({{"task_id", note.task_id},
                    {"repo_full_name", note.repo_full_name},
                    {"repo_root", note.repo_root.string()},
                    {"worktree", note.worktree.string()},
                    {"branch", note.branch},
                    {"base_commit", note.base_commit},
                    {"branch_existed", note.branch_existed},
                    {"managed_repository", note.managed_repository},
                    {"snapshot_commit", note.snapshot_commit ? json::Value(*note.snapshot_commit) : json::Value()},
                    {"local_config_paths", std::move(copied)},
                    {"device", optional_number(note.device)},
                    {"inode", optional_number(note.inode)},
                    {"deleting", note.deleting}});
}

}  // namespace

Result<BuildNote> read(const json::Value& v, json::Tag<BuildNote>) {
  using N = BuildNote;
  // The array's size has to follow the list, and a new key has to be added to to_json as well.
  static const std::array<json::Field<N>, 13> fields = {
      json::field("task_id", &N::task_id, json::required),
      json::field("repo_full_name", &N::repo_full_name, json::required),
      json::field("repo_root", &N::repo_root, json::required),
      json::field("worktree", &N::worktree, json::required),
      json::field("branch", &N::branch, json::required),
      json::field("base_commit", &N::base_commit, json::required),
      json::field("branch_existed", &N::branch_existed, json::required),
      json::field("managed_repository", &N::managed_repository, json::required),
      json::field("snapshot_commit", &N::snapshot_commit, json::optional),
      json::field("local_config_paths", &N::local_config_paths, json::required),
      json::field("device", &N::device, json::optional),
      json::field("inode", &N::inode, json::optional),
      json::field("deleting", &N::deleting, json::defaulted),
  };
  return json::read_record<N>(v, "BuildNote", fields);
}

// Replaces what the task's record said before: the undo notes the build again with deleting set
// before it removes the folder, and a failure here stops that removal.
Status note_build(const BuildNote& note) {
  if (auto written = write_task_note(kBuildsFolder, note.task_id, to_json(note)); !written)
    return fail("note the workspace build of task " + note.task_id + " before making it: " + written.error());
  return {};
}

std::optional<BuildNote> noted_build(std::string_view task_id) { return noted_task<BuildNote>(kBuildsFolder, task_id); }

std::vector<BuildNoteFile> noted_builds() { return noted_tasks<BuildNote>(kBuildsFolder); }

void forget_build(std::string_view task_id) { remove_task_note(kBuildsFolder, task_id); }

void remove_build_note_temporaries() {
  remove_task_note_temporaries(kBuildsFolder);
  // And the scratch index (with its lock) of a check an end cut short:
  // "{SHA-256 of the task id}.index", which no later check of that task
  // may come to remove where its note is gone.
  auto note = task_note_path(kBuildsFolder, "");
  // The empty id serves only to learn the folder; no note of that name is touched.
  if (!note) return;
  std::error_code ec;
  for (fs::directory_iterator it(note->parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t dot = name.find('.');
    const std::string_view rest = std::string_view(name).substr(dot == std::string::npos ? name.size() : dot);
    // 64 hex digits and ".index.lock" give dot 64 and that suffix, so the file goes; a name
    // without a dot leaves rest empty and stays. An index in use would match too, so no check may
    // be running.
    if (dot == 64 && text::is_lower_hex(std::string_view(name).substr(0, 64)) &&
        (rest == ".index" || rest == ".index.lock"))
      (void)::unlink(it->path().c_str());
  }
}

Result<fs::path> build_check_scratch(std::string_view task_id) {
  auto note = task_note_path(kBuildsFolder, task_id);
  if (!note) return fail(note.error());
  TRY_STATUS(files::create_private_dirs(note->parent_path()));
  const fs::path scratch = note->parent_path() / (crypto::sha256_hex(task_id) + ".index");
  // Git refuses to write an index while its ".lock" exists, so a stale lock would fail the next
  // check. The returned path names no file yet; the caller removes what git creates there.
  for (const fs::path& left : {scratch, fs::path(scratch.string() + ".lock")}) (void)::unlink(left.c_str());
  return scratch;
}

}  // namespace local_harness
