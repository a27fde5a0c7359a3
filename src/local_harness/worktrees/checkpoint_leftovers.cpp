#include "local_harness/worktrees/checkpoint_leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <set>

#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/task_id.hpp"
#include "local_harness/worktrees/checkpoint_artifact.hpp"
#include "local_harness/worktrees/host_commit_note.hpp"
#include "local_harness/worktrees/host_git_hold.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/work_tree_view.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBuildNonceChars = 24;
// What a start sets aside is named ".ended-{folder}-{16 hex digits}" in the
// data folder.
constexpr std::string_view kSetAsidePrefix = ".ended-";
constexpr size_t kSetAsideNonceChars = 16;
constexpr std::array<std::string_view, 2> kLeftoverFolders = {kCheckpointStagingFolder, kIndexViewFolder};

std::mutex live_refs_mutex;
std::set<std::string>& live_refs() {
  static std::set<std::string> refs;
  return refs;
}

bool is_live_ref(const std::string& ref) {
  std::lock_guard lock(live_refs_mutex);
  return live_refs().contains(ref);
}

bool is_build_nonce(std::string_view name) {
  return name.size() == kBuildNonceChars &&
         std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes every entry of the folder, when it is a real folder (a link in its
// place is left as it is: nothing of ours lies behind it).
void empty_leftover_folder(const fs::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec))
    if (auto removed = files::remove_tree(entries->path()); !removed)
      diag::raw_line("[local-harness] could not remove what an ended checkpoint left at " +
                     text::lossy_path(entries->path()) + ": " + removed.error());
  if (ec)
    diag::raw_line("[local-harness] could not remove what an ended checkpoint left at " + text::lossy_path(folder) +
                   ": " + core::os_error(ec.value()));
}

// The folder reached by `names` from `at`, each step opened without
// following a link; an invalid descriptor when one is missing or no folder.
core::UniqueFd open_folder_at(int at, std::initializer_list<std::string_view> names) {
  core::UniqueFd folder;
  for (std::string_view name : names) {
    folder = core::UniqueFd(
        ::openat(folder ? folder.get() : at, std::string(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) break;
  }
  return folder;
}

// The build nonces named in the loose ref folder of the task.
void loose_leftover_refs(int git_dir, std::string_view task_id, std::vector<std::string>& refs) {
  const core::UniqueFd found = open_folder_at(git_dir, {"refs", "tessivar", "checkpoints", task_id});
  if (!found) return;
  core::UniqueFd folder(::openat(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  DIR* listing = ::fdopendir(folder.get());
  if (!listing) return;
  (void)folder.release();
  while (const dirent* entry = ::readdir(listing))
    if (is_build_nonce(entry->d_name))
      refs.push_back(std::string(kCheckpointRefPrefix) + std::string(task_id) + "/" + entry->d_name);
  ::closedir(listing);
}

// The task's build references named in "packed-refs", read a piece at a time
// (it may list many references) and only when it is a regular file.
void packed_leftover_refs(int git_dir, std::string_view task_id, std::vector<std::string>& refs) {
  core::UniqueFd file(::openat(git_dir, "packed-refs", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string prefix = std::string(kCheckpointRefPrefix) + std::string(task_id) + "/";
  auto take = [&](std::string_view line) {
    // "{object id} {ref}"; a peeled line starts with "^" and holds no ref.
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    const std::string_view ref = line.substr(space + 1);
    if (ref.starts_with(prefix) && is_build_nonce(ref.substr(prefix.size()))) refs.emplace_back(ref);
  };
  std::string pending;
  std::array<char, 65536> chunk{};
  while (true) {
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      take(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
  }
  take(pending);
}

// Deletes the references in the task's workspace, held and guarded as every
// host road that runs git there. Each goes itself: one the agent made
// symbolic ("ref: refs/heads/{task branch}") would otherwise take the
// branch it names with it.
Status delete_leftover_refs(LocalTask& task, const std::vector<std::string>& refs) {
  auto hold = hold_workspace_for_host_git(task);
  if (!hold) return fail(hold.error());
  TRY_STATUS(guard_workspace_git(task.worktree_path));
  for (const std::string& ref : refs)
    TRY_STATUS(git_success(task.worktree_path, {"update-ref", "--no-deref", "-d", ref}));
  return {};
}

}  // namespace

LiveCheckpointRef::LiveCheckpointRef(std::string ref) : ref_(std::move(ref)) {
  std::lock_guard lock(live_refs_mutex);
  live_refs().insert(ref_);
}

LiveCheckpointRef::~LiveCheckpointRef() {
  std::lock_guard lock(live_refs_mutex);
  live_refs().erase(ref_);
}

void set_checkpoint_leftovers_aside() {
  auto data = files::app_data_dir();
  if (!data) {
    diag::raw_line("[local-harness] could not remove what an ended checkpoint left: " + data.error());
    return;
  }
  for (std::string_view name : kLeftoverFolders) {
    const fs::path folder = *data / name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::path aside = *data / (std::string(kSetAsidePrefix) + std::string(name) + "-" +
                                    text::hex_lower(crypto::random_bytes(kSetAsideNonceChars / 2)));
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) continue;
    // Where it cannot be moved it is emptied here, before any build.
    empty_leftover_folder(folder);
  }
}

void remove_checkpoint_leftovers_set_aside() {
  auto data = files::app_data_dir();
  if (!data) return;
  std::vector<fs::path> aside;
  std::error_code ec;
  for (fs::directory_iterator it(*data, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kSetAsidePrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kSetAsidePrefix.size());
    for (std::string_view folder : kLeftoverFolders)
      if (rest.size() == folder.size() + 1 + kSetAsideNonceChars && rest.starts_with(folder) &&
          rest[folder.size()] == '-' && text::is_lower_hex(rest.substr(folder.size() + 1)))
        aside.push_back(it->path());
  }
  for (const fs::path& path : aside)
    if (auto removed = files::remove_tree(path); !removed)
      diag::raw_line("[local-harness] could not remove what an ended checkpoint left at " + text::lossy_path(path) +
                     ": " + removed.error());
}

std::vector<std::string> leftover_checkpoint_refs(const fs::path& worktree, std::string_view task_id) {
  std::vector<std::string> refs;
  const core::UniqueFd git_dir = open_folder_at(AT_FDCWD, {worktree.native(), ".git"});
  if (!git_dir) return refs;
  loose_leftover_refs(git_dir.get(), task_id, refs);
  packed_leftover_refs(git_dir.get(), task_id, refs);
  std::ranges::sort(refs);
  const auto repeated = std::ranges::unique(refs);
  refs.erase(repeated.begin(), repeated.end());
  return refs;
}

void remove_leftover_checkpoint_refs(LocalHarnessState& state) {
  std::vector<TaskHandle> tasks;
  {
    auto table = state.tasks.lock();
    if (!table) return;
    for (const auto& [id, task] : **table) tasks.push_back(task);
  }
  for (const TaskHandle& task : tasks) {
    if (!validate_task_id(task->task_id)) continue;
    // A build of this run notes its reference before making it: one found
    // here and not noted afterwards was left by an ended run.
    std::vector<std::string> refs = leftover_checkpoint_refs(task->worktree_path, task->task_id);
    std::erase_if(refs, is_live_ref);
    if (refs.empty()) continue;
    if (auto deleted = delete_leftover_refs(*task, refs); !deleted)
      diag::raw_line("[local-harness] kept the temporary checkpoint references of task " + task->task_id + ": " +
                     deleted.error());
  }
}

void forget_task_checkpoint_files(std::string_view task_id) {
  if (!validate_task_id(task_id)) return;
  forget_host_commit(task_id);
  auto data = files::app_data_dir();
  if (!data) return;
  if (auto removed = files::remove_tree(*data / kCheckpointStagingFolder / std::string(task_id)); !removed)
    diag::raw_line("[local-harness] could not remove the checkpoint staging folder of task " + std::string(task_id) +
                   ": " + removed.error());
}

}  // namespace local_harness
