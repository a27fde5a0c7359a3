#include "local_harness/worktrees/build_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/task_id.hpp"
#include "local_harness/worktrees/build_note.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/user_git_settings.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// Copies larger than this are not compared, and count as the user's.
constexpr size_t kCopyCompareLimit = 16 << 20;
// How many of the files that keep a folder its reason names.
constexpr size_t kNamedStrays = 3;
// How many files a checkout cut short may have been writing at once (its
// parallel workers'); more files unlike the tree are not looked at as such.
constexpr size_t kCutShortWrites = 64;

// The builds taken up at the start and not undone yet, and those being
// undone now: one undo of a task at a time, while other tasks' undos and
// preparations go on beside it.
struct TakenUpBuilds {
  std::mutex mutex;
  std::condition_variable undone;
  std::set<std::string> waiting;
  std::set<std::string> undoing;
};
TakenUpBuilds& taken_up_builds() {
  static TakenUpBuilds builds;
  return builds;
}

struct KeptLeftover {
  std::string what;  // "the workspace {path}", "the branch {b} in {repository}"
  std::string why;
};

// Whether the note names what the task's preparation makes: its place, a
// managed branch and a full commit.
bool names_the_tasks_place(const BuildNote& note) {
  if (!validate_task_id(note.task_id)) return false;
  auto place = note.managed_repository ? managed_worktree_dir(note.repo_full_name, note.task_id)
                                       : worktree_dir(note.repo_root, note.task_id);
  auto branch = validate_managed_branch(note.branch);
  auto base = validate_full_sha(note.base_commit);
  return place && *place == note.worktree && branch && *branch == note.branch && base && *base == note.base_commit;
}

// A repository-relative path by its plain components.
std::vector<std::string_view> plain_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view part : text::split(path, '/'))
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

// Whether the listed path is a copy the build made of a configuration file
// the request named: the checkout's file, byte for byte.
bool is_config_copy(const BuildNote& note, std::string_view listed) {
  const auto parts = plain_parts(listed);
  bool named = false;
  for (const std::string& path : note.local_config_paths) named = named || plain_parts(path) == parts;
  if (!named) return false;
  auto original = files::read_regular(note.repo_root / std::string(listed), kCopyCompareLimit + 1);
  auto copy = files::read_regular(note.worktree / std::string(listed), kCopyCompareLimit + 1);
  return original && copy && original->size() <= kCopyCompareLimit && *original == *copy;
}

// Whether the workspace's Git directory holds objects of its own: a clone
// that borrows the repository's objects has none until something is
// committed or staged in it.
Result<bool> holds_own_objects(const fs::path& worktree) {
  const fs::path objects = worktree / ".git" / "objects";
  struct stat st {};
  if (::lstat(objects.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail("inspect " + objects.string() + ": " + core::last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) return true;
  std::error_code ec;
  for (fs::directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if ((name != "info" && name != "pack") || it->symlink_status(ignored).type() != fs::file_type::directory)
      return true;
    for (fs::directory_iterator in(it->path(), ec), last; !ec && in != last; in.increment(ec))
      if (name == "pack" || in->path().filename() != "alternates") return true;
  }
  if (ec) return fail("inspect " + objects.string() + ": " + core::os_error(ec.value()));
  return false;
}

// The work tree's paths that differ from a tree (`changed`) and that it
// does not hold (`others`), as git lists them against a private index of the
// tree (paths the tree holds and the folder lacks do not count: a checkout
// cut short had not written them yet).
struct UnlikeTree {
  std::set<std::string> changed;
  std::set<std::string> others;
  bool holds(const std::string& path) const { return changed.contains(path) || others.contains(path); }
};

Result<UnlikeTree> paths_unlike(const fs::path& worktree, const fs::path& index, const std::string& tree) {
  (void)::unlink(index.c_str());
  GitExtras extras{private_index_config(), index, -1, std::nullopt};
  auto listed = [&](const std::vector<std::string>& args) -> Result<std::string> {
    auto out = git_with(worktree, args, extras);
    if (!out) return fail(out.error());
    if (!out->status.success())
      return fail("git " + text::join(args, " ") + " failed: " + text::lossy_trimmed(out->stderr_bytes));
    return std::move(out->stdout_bytes);
  };
  TRY_STATUS(listed({"read-tree", tree}));
  TRY_STATUS(listed({"update-index", "-q", "--refresh"}));
  UnlikeTree unlike;
  for (auto [args, into] :
       {std::pair{std::vector<std::string>{"diff-files", "--name-only", "-z", "--diff-filter=d"}, &unlike.changed},
        std::pair{std::vector<std::string>{"ls-files", "--others", "-z"}, &unlike.others}}) {
    auto out = listed(args);
    if (!out) return fail(out.error());
    for (std::string_view path : text::split(*out, '\0'))
      if (!path.empty()) into->emplace(path);
  }
  return unlike;
}

// Whether the file is the start of the tree's file at that path, as a
// checkout cut short while it wrote it leaves it: it holds nothing the tree
// does not.
bool is_cut_short_write(const fs::path& worktree, const std::string& tree, const std::string& path) {
  auto blob = git_capped(worktree, {"cat-file", "blob", tree + ":" + path}, kCopyCompareLimit, "too large");
  if (!blob || !blob->status.success()) return false;
  auto written = files::read_regular(worktree / path, blob->stdout_bytes.size() + 1);
  return written && blob->stdout_bytes.starts_with(*written);
}

// Why the folder the build made may hold more than the build put there;
// nothing when it holds only that.
Result<std::optional<std::string>> strays_of_build(const BuildNote& note) {
  auto own = holds_own_objects(note.worktree);
  if (!own) return fail(own.error());
  if (*own) return std::optional<std::string>("its Git directory holds objects of its own");
  bool only_git = true;
  std::error_code ec;
  for (fs::directory_iterator it(note.worktree, ec), end; !ec && it != end; it.increment(ec))
    only_git = only_git && it->path().filename() == ".git";
  if (ec) return fail("inspect task workspace " + note.worktree.string() + ": " + core::os_error(ec.value()));
  // The clone makes ".git" alone; only a checkout writes files beside it.
  if (only_git) return std::optional<std::string>();

  auto problem = git_directory_problem(note.worktree);
  if (!problem) return fail(problem.error());
  if (*problem)
    return std::optional<std::string>("its Git directory is not one the build made (" + (*problem)->why + ")");
  TRY_STATUS(guard_own_workspace_git(note.worktree));
  note_workspace_settings_source(note.worktree, note.repo_root);
  HostGitDeadline road;
  auto index = build_check_scratch(note.task_id);
  if (!index) return fail(index.error());
  std::vector<std::string> trees = {note.base_commit};
  if (note.snapshot_commit) trees.push_back(*note.snapshot_commit);
  std::vector<UnlikeTree> unlike;
  for (const std::string& tree : trees) {
    auto listed = paths_unlike(note.worktree, *index, tree);
    if (!listed) {
      (void)::unlink(index->c_str());
      return fail(listed.error());
    }
    unlike.push_back(std::move(*listed));
  }
  (void)::unlink(index->c_str());
  // A file of any tree the build checked out or restored is the build's, and
  // so is one it was writing when it was cut short.
  std::set<std::string> strays;
  for (const std::set<std::string>* listed : {&unlike.front().changed, &unlike.front().others})
    for (const std::string& path : *listed) {
      bool stray = !is_config_copy(note, path);
      for (size_t t = 0; stray && t < trees.size(); ++t) stray = unlike[t].holds(path);
      if (stray) strays.insert(path);
    }
  if (strays.size() <= kCutShortWrites)
    std::erase_if(strays, [&](const std::string& path) {
      for (size_t t = 0; t < trees.size(); ++t)
        if (unlike[t].changed.contains(path) && is_cut_short_write(note.worktree, trees[t], path)) return true;
      return false;
    });
  if (strays.empty()) return std::optional<std::string>();
  std::vector<std::string> named;
  for (const std::string& path : strays) {
    if (named.size() == kNamedStrays) break;
    named.push_back(path);
  }
  std::string why = "it holds files the build did not put there: " + text::join(named, ", ");
  if (strays.size() > named.size()) why += " and " + std::to_string(strays.size() - named.size()) + " more";
  return std::optional<std::string>(std::move(why));
}

// The build's workspace folder undone where it holds only what the build
// made; else why it is kept.
Result<std::optional<std::string>> undo_build_folder(const BuildNote& note) {
  struct stat st {};
  if (::lstat(note.worktree.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail("inspect task workspace " + note.worktree.string() + ": " + core::last_os_error());
    // Gone: only the guards folder the build may have made is left.
    if (auto guards = managed_hook_dir(note.worktree)) TRY_STATUS(files::remove_tree(*guards));
    return std::optional<std::string>();
  }
  if (!note.device || !note.inode) {
    // Made, and cut short before it was noted: the build had put nothing
    // in it yet.
    if (S_ISDIR(st.st_mode) && ::rmdir(note.worktree.c_str()) == 0) return std::optional<std::string>();
    return std::optional<std::string>("it is not the empty folder the build had made");
  }
  if (!S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_dev) != *note.device ||
      static_cast<uint64_t>(st.st_ino) != *note.inode)
    return std::optional<std::string>("it is not the folder the build made");
  if (!note.deleting) {
    auto strays = strays_of_build(note);
    if (!strays) return fail(strays.error());
    if (*strays) return strays;
    // A deletion cut short leaves what the check could not pass again.
    BuildNote deleting = note;
    deleting.deleting = true;
    TRY_STATUS(note_build(deleting));
  }
  TRY_STATUS(remove_workspace_folder(note.repo_root, note.worktree));
  return std::optional<std::string>();
}

// Undoes what the note names; what is kept, and why.
std::vector<KeptLeftover> undo_build(const BuildNote& note) {
  std::vector<KeptLeftover> kept;
  const std::string folder = "the workspace " + note.worktree.string();
  if (auto why = undo_build_folder(note); !why) {
    kept.push_back({folder, "it could not be checked: " + why.error()});
  } else if (*why) {
    kept.push_back({folder, **why});
  }
  if (!note.branch_existed) {
    const std::string branch = "the branch " + note.branch + " in " + note.repo_root.string();
    // The branch went wherever its checkout went.
    Result<std::optional<std::string>> why = std::optional<std::string>();
    if (auto gone = source_repository_gone(note.repo_root, note.base_commit, note.worktree); !gone) {
      why = fail(gone.error());
    } else if (!*gone) {
      why = delete_built_branch(note.repo_root, note.branch, note.base_commit);
    }
    if (!why) {
      kept.push_back({branch, "it could not be checked: " + why.error()});
    } else if (*why) {
      kept.push_back({branch, **why});
    }
  }
  return kept;
}

// The undo of a build taken up at the start and not undone yet: nothing
// kept (its note gone) or what is.
std::vector<KeptLeftover> undo_taken_up(LocalHarnessState& state, const std::string& task_id) {
  TakenUpBuilds& builds = taken_up_builds();
  {
    std::unique_lock lock(builds.mutex);
    builds.undone.wait(lock, [&] { return !builds.undoing.contains(task_id); });
    if (!builds.waiting.contains(task_id)) return {};
    builds.undoing.insert(task_id);
  }
  std::vector<KeptLeftover> kept;
  bool settled = false;
  // Whatever ends the undo, others of the task no longer wait for it.
  struct Done {
    TakenUpBuilds& builds;
    const std::string& task_id;
    const bool& settled;
    ~Done() {
      std::lock_guard lock(builds.mutex);
      builds.undoing.erase(task_id);
      if (settled) builds.waiting.erase(task_id);
      builds.undone.notify_all();
    }
  } done{builds, task_id, settled};
  if (std::optional<BuildNote> note = noted_build(task_id)) {
    auto task = state.get_task(task_id);
    // The task file recorded it (its build was finished but for the note):
    // its workspace is the task's.
    if (!task || (*task)->worktree_path != note->worktree) kept = undo_build(*note);
  }
  if (kept.empty()) forget_build(task_id);
  settled = kept.empty();
  return kept;
}

}  // namespace

void take_up_builds_cut_short(LocalHarnessState& state) {
  // No note is being written now: what an end left half written goes.
  remove_build_note_temporaries();
  TakenUpBuilds& builds = taken_up_builds();
  std::lock_guard lock(builds.mutex);
  for (const BuildNoteFile& file : noted_builds()) {
    if (!file.note) {
      diag::raw_line("[local-harness] removed a workspace build record that could not be read: " + file.path.string());
      (void)::unlink(file.path.c_str());
      continue;
    }
    const BuildNote& note = *file.note;
    if (!names_the_tasks_place(note)) {
      diag::raw_line("[local-harness] ignored a workspace build record of task " + note.task_id +
                     " that names another place: " + note.worktree.string());
      (void)::unlink(file.path.c_str());
      continue;
    }
    // Finished but for its note: the task file holds the task there.
    if (auto task = state.get_task(note.task_id); task && (*task)->worktree_path == note.worktree) {
      forget_build(note.task_id);
      continue;
    }
    builds.waiting.insert(note.task_id);
  }
}

void undo_builds_cut_short(LocalHarnessState& state) {
  std::vector<std::string> ids;
  {
    TakenUpBuilds& builds = taken_up_builds();
    std::lock_guard lock(builds.mutex);
    ids.assign(builds.waiting.begin(), builds.waiting.end());
  }
  for (const std::string& id : ids)
    for (const KeptLeftover& left : undo_taken_up(state, id))
      diag::raw_line("[local-harness] kept " + left.what + " that a build of task " + id + " cut short left, since " +
                     left.why + "; once you have kept what you need, move it out of the way and prepare the task " +
                     "again");
}

Status undo_build_cut_short(LocalHarnessState& state, std::string_view task_id) {
  const std::vector<KeptLeftover> kept = undo_taken_up(state, std::string(task_id));
  if (kept.empty()) return {};
  std::vector<std::string> items;
  bool folder = false;
  bool branch = false;
  for (const KeptLeftover& left : kept) {
    items.push_back(left.what + ", since " + left.why);
    (left.what.starts_with("the workspace") ? folder : branch) = true;
  }
  std::string way = folder && branch ? "move that folder out of the way and rename or delete that branch"
                    : folder         ? "move that folder out of the way"
                                     : "rename or delete that branch";
  return fail("a workspace build of task " + std::string(task_id) +
              " that an earlier run cut short left what may hold work: " + text::join(items, "; ") + "; " + way +
              ", once you have kept what you need, then retry");
}

Result<std::optional<std::string>> delete_built_branch(const fs::path& repo_root, std::string_view branch,
                                                       std::string_view base) {
  const std::string ref = "refs/heads/" + std::string(branch);
  auto tip = git(repo_root, {"rev-parse", "--verify", "--quiet", ref});
  if (!tip) return fail(tip.error());
  if (!tip->status.success()) return std::optional<std::string>();
  const std::string at = text::ascii_lower(text::lossy_trimmed(tip->stdout_bytes));
  if (at != base)
    return std::optional<std::string>("it has moved to " + at + " from the commit " + std::string(base) +
                                      " the build made it at");
  auto trees = git_success(repo_root, {"worktree", "list", "--porcelain", "-z"});
  if (!trees) return fail(trees.error());
  std::string tree;
  for (std::string_view field : text::split(*trees, '\0')) {
    if (field.starts_with("worktree ")) tree = std::string(field.substr(9));
    if (field == "branch " + ref) return std::optional<std::string>("it is checked out in " + tree);
  }
  // Only at the commit just looked at: a commit made on it meanwhile stays.
  auto deleted = git_success_to_the_end(repo_root, {"update-ref", "-d", ref, std::string(base)});
  if (!deleted) return fail(deleted.error());
  return std::optional<std::string>();
}

}  // namespace local_harness
