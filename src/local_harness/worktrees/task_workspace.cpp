#include "local_harness/worktrees/task_workspace.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/remove_tree.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/repository_cache.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/user_git_settings.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kManagedPrefixes = {"tessivar-local-", "tessivar/mission-", "tv/wi-",
                                                              "tv/mission-", "tv/kernel-v2/"};

// The parent folder of a path by its components; nothing for "/", "" or a
// single relative component.
std::optional<fs::path> component_parent(const std::vector<std::string>& comps) {
  if (comps.size() < 2) return std::nullopt;
  fs::path parent;
  for (size_t i = 0; i + 1 < comps.size(); ++i) parent /= comps[i];
  return parent;
}

bool is_forbidden_branch_char(uint32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (text::is_unicode_whitespace(cp)) return true;
  return cp < 0x80 && std::string_view("~^:?*[\\").find(static_cast<char>(cp)) != std::string_view::npos;
}

// Removes what a failed workspace creation made. A folder that existed
// before the clone was empty (git clones only into an empty folder), so
// emptying it again restores it. Removal never follows a link.
void remove_failed_workspace(const fs::path& workspace, bool existed_before, bool cloned) {
  std::error_code ec;
  if (!existed_before) {
    fs::remove_all(workspace, ec);
    return;
  }
  if (!cloned || fs::symlink_status(workspace, ec).type() != fs::file_type::directory) return;
  for (fs::directory_iterator it(workspace, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

Result<fs::path> worktree_dir(const fs::path& repo_root, std::string_view task_id) {
  auto comps = text::path_components(repo_root);
  auto parent = component_parent(comps);
  // A relative root of one component has the current folder as its parent.
  if (!parent && comps.size() == 1 && !repo_root.is_absolute()) parent = fs::path();
  if (!parent) return fail("repository root has no parent: " + text::lossy_path(repo_root));
  if (comps.back() == "..") return fail("repository root has no name: " + text::lossy_path(repo_root));
  return *parent / ".tessivar-worktrees" / comps.back() / std::string(task_id);
}

Result<fs::path> managed_worktree_dir(std::string_view repo_full_name, std::string_view task_id) {
  auto root = app_data_subdir("managed-worktrees");
  if (!root) return fail(root.error());
  return *root / repository_cache_key(repo_full_name) / std::string(task_id);
}

bool is_managed_local_branch(std::string_view name) {
  for (std::string_view prefix : kManagedPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

bool is_git_safe_branch_name(std::string_view name) {
  if (name.empty() || name.size() > 240 || name.front() == '-' || name.find("..") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos || name.back() == '/' || name.ends_with(".lock"))
    return false;
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    const size_t len = text::utf8_decode_at(name, i, cp);
    if (len == 0 || is_forbidden_branch_char(cp)) return false;
    i += len;
  }
  return true;
}

Result<std::string> validate_managed_branch(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (!is_managed_local_branch(trimmed) || !is_git_safe_branch_name(trimmed)) return fail(kUnmanagedBranch);
  return std::string(trimmed);
}

Status create_task_workspace(const fs::path& repo_root, const fs::path& workspace, std::string_view branch,
                             const std::optional<std::string>& start_point) {
  if (!text::is_valid_utf8(repo_root.native())) return fail("repository root is not UTF-8");
  if (!text::is_valid_utf8(workspace.native())) return fail("worktree path is not UTF-8");
  auto parent = component_parent(text::path_components(workspace));
  if (!parent) return fail("worktree has no parent directory");

  // The workspace gets the address as it is written, not as the user's
  // insteadOf rules rewrite it: the same rules rewrite it again whenever the
  // workspace uses it, and the workspace's own configuration keeps naming
  // the real remote. A written address also shows that origin exists; only
  // without one does git say what it makes of origin (or why there is none).
  std::string origin;
  if (auto written = git_success(repo_root, {"config", "--get-all", "remote.origin.url"}))
    origin = std::string(text::trim(text::split(*written, '\n').front()));
  if (origin.empty()) {
    auto named = git_success(repo_root, {"remote", "get-url", "origin"});
    if (!named) return fail(named.error());
    origin = *named;
  }

  // Host git in the workspace, from its first checkout on, takes the user's
  // settings as they hold in the repository it is made from.
  note_workspace_settings_source(workspace, repo_root);
  std::error_code ec;
  const bool existed_before = fs::symlink_status(workspace, ec).type() != fs::file_type::not_found && !ec;
  // No clone template: the user's may hold links (an exclude file or hooks
  // linked in from elsewhere) that the workspace guard refuses in ".git".
  auto cloned = git_success(
      *parent, {"clone", "--template=", "--shared", "--no-checkout", repo_root.string(), workspace.string()});
  if (!cloned) {
    remove_failed_workspace(workspace, existed_before, false);
    return fail(cloned.error());
  }
  auto set_url = git_success(workspace, {"remote", "set-url", "origin", origin});
  if (!set_url) {
    remove_failed_workspace(workspace, existed_before, true);
    return fail(set_url.error());
  }
  std::vector<std::string> checkout = {"checkout", "--force"};
  if (start_point) {
    checkout.insert(checkout.end(), {"-B", std::string(branch), *start_point});
  } else {
    checkout.emplace_back(branch);
  }
  auto checked_out = git_success(workspace, checkout);
  if (!checked_out) {
    remove_failed_workspace(workspace, existed_before, true);
    return fail(checked_out.error());
  }
  return {};
}

Status fetch_start_from_branch(const fs::path& repo_root, std::string_view branch, std::string_view expected_commit,
                               const std::optional<ManagedRepositoryAccess>& access) {
  auto name = validate_managed_branch(branch);
  if (!name) return fail(name.error());
  auto expected = validate_full_sha(expected_commit);
  if (!expected) return fail(expected.error());
  const std::string refspec = "+refs/heads/" + *name + ":refs/remotes/origin/" + *name;
  const std::vector<std::string> fetch = {"fetch", "--no-tags", "origin", refspec};
  auto fetched = access ? git_with_repository_access_success(repo_root, fetch, *access) : git_success(repo_root, fetch);
  if (!fetched) return fail(fetched.error());
  auto tip = git_success(repo_root, {"rev-parse", "refs/remotes/origin/" + *name + "^{commit}"});
  if (!tip) return fail(tip.error());
  const std::string found = text::ascii_lower(*tip);
  if (found != *expected) return fail("repair source branch " + *name + " is at " + found + ", expected " + *expected);
  return {};
}

namespace {

Result<fs::path> canonical_or(const fs::path& path, std::string_view what) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return fail(std::string(what) + " " + path.string() + ": " + core::os_error(ec.value()));
  return canon;
}

// Whether nothing stands at the path, looked at without following a link.
Result<bool> nothing_at(const fs::path& repo_root) {
  struct stat st {};
  if (::lstat(repo_root.c_str(), &st) == 0) return false;
  if (errno == ENOENT || errno == ENOTDIR) return true;
  return fail("inspect source repository " + repo_root.string() + ": " + core::last_os_error());
}

// The source repository resolved. One that is gone (its checkout moved or
// deleted) is taken at its place, resolved as far as it exists: nothing of
// it is left to protect there but what could be put back at that place.
Result<fs::path> resolved_repository_root(const fs::path& repo_root) {
  auto gone = nothing_at(repo_root);
  if (!gone) return fail(gone.error());
  if (*gone) {
    std::error_code ec;
    fs::path place = fs::weakly_canonical(repo_root, ec);
    if (!ec) return place;
  }
  return canonical_or(repo_root, "resolve source repository");
}

// Where the workspace stands, its parent resolved: refused when it is, lies
// inside or holds the source repository.
Status check_workspace_place(const fs::path& repo_root, const fs::path& worktree) {
  const auto comps = text::path_components(worktree);
  auto parent = component_parent(comps);
  if (!parent) return fail("worktree has no parent directory");
  auto canon_parent = canonical_or(*parent, "resolve task workspace");
  if (!canon_parent) return fail(canon_parent.error());
  auto canon_root = resolved_repository_root(repo_root);
  if (!canon_root) return fail(canon_root.error());
  const fs::path place = *canon_parent / comps.back();
  if (comps.back() == ".." || text::path_starts_with(*canon_root, place) || text::path_starts_with(place, *canon_root))
    return fail("refuse to remove task workspace with mismatched Git root: " + worktree.string());
  return {};
}

Status remove_workspace_tree(const fs::path& worktree) {
  if (auto removed = files::remove_tree(worktree); !removed)
    return fail("remove task workspace " + worktree.string() + ": " + removed.error());
  return {};
}

// A workspace whose ".git" is not its own names some other repository, and
// git would act there: git is not run in it. The folder goes as it stands,
// its links removed as links, never followed; it must neither lie inside
// the source repository nor be or hold it. The source repository then
// forgets a linked worktree that was there.
Status remove_foreign_workspace(const fs::path& repo_root, const fs::path& worktree) {
  TRY_STATUS(check_workspace_place(repo_root, worktree));
  TRY_STATUS(remove_workspace_tree(worktree));
  auto pruned = git_success(repo_root, {"worktree", "prune"});
  if (!pruned) return fail(pruned.error());
  return {};
}

Status remove_workspace_files(const fs::path& repo_root, const fs::path& worktree,
                              const std::optional<std::string>& foreign) {
  if (foreign) return remove_foreign_workspace(repo_root, worktree);
  TRY_STATUS(check_own_workspace_removal(repo_root, worktree));
  return remove_workspace_tree(worktree);
}

}  // namespace

namespace {

// Whether a line of a workspace's alternates file names the objects folder
// (a relative line is taken from the workspace's own objects folder).
bool names_objects_folder(const fs::path& worktree, std::string_view line, const struct stat& objects) {
  fs::path named(line);
  if (named.is_relative()) named = worktree / ".git" / "objects" / named;
  struct stat st {};
  return ::stat(named.c_str(), &st) == 0 && st.st_dev == objects.st_dev && st.st_ino == objects.st_ino;
}

}  // namespace

Result<bool> source_repository_gone(const fs::path& repo_root, std::string_view base_sha, const fs::path& worktree) {
  struct stat st {};
  if (::stat(repo_root.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return fail("inspect source repository " + repo_root.string() + ": " + core::last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) return true;
  // Git is asked about that very folder: where the checkout is gone, the
  // repository around its place would answer in its stead. A repository
  // made at the place since holds none of the task's commits.
  std::vector<std::string> args = {"rev-parse", "--path-format=absolute", "--git-common-dir"};
  if (auto base = validate_full_sha(base_sha)) args.insert(args.end(), {"--verify", "-q", *base + "^{commit}"});
  auto asked = git_without_discovery(repo_root, args);
  if (!asked) return fail(asked.error());
  if (!asked->status.success()) return true;
  const std::string common(text::split(text::lossy_trimmed(asked->stdout_bytes), '\n').front());
  // While the workspace keeps its Git directory, the repository there must
  // be the one whose objects it borrows.
  const fs::path alternates = worktree / ".git" / "objects" / "info" / "alternates";
  auto lines = files::read_regular_if_exists(alternates, 64 * 1024);
  if (!lines) return fail("inspect task workspace " + alternates.string() + ": " + lines.error());
  if (!*lines) return false;
  struct stat objects {};
  if (::stat((fs::path(common) / "objects").c_str(), &objects) != 0) return true;
  for (const std::string_view line : text::split(**lines, '\n')) {
    const std::string_view named = text::trim(line);
    if (!named.empty() && named.front() != '#' && names_objects_folder(worktree, named, objects)) return false;
  }
  return true;
}

Status check_own_workspace_removal(const fs::path& repo_root, const fs::path& worktree) {
  auto canon_ws = canonical_or(worktree, "resolve task workspace");
  if (!canon_ws) return fail(canon_ws.error());
  auto canon_root = resolved_repository_root(repo_root);
  if (!canon_root) return fail(canon_root.error());
  auto top = git_success(worktree, {"rev-parse", "--show-toplevel"});
  if (!top) return fail(top.error());
  auto canon_top = canonical_or(fs::path(*top), "resolve task workspace Git root");
  if (!canon_top) return fail(canon_top.error());
  if (*canon_ws == *canon_root || *canon_top != *canon_ws)
    return fail("refuse to remove task workspace with mismatched Git root: " + worktree.string());
  return check_workspace_place(repo_root, worktree);
}

Status remove_workspace_folder(const fs::path& repo_root, const fs::path& worktree) {
  TRY_STATUS(check_workspace_place(repo_root, worktree));
  TRY_STATUS(remove_workspace_tree(worktree));
  if (auto guards = managed_hook_dir(worktree)) (void)files::remove_tree(*guards);
  return {};
}

Status remove_worktree(const fs::path& repo_root, const fs::path& worktree) {
  auto foreign = foreign_git_directory(worktree);
  if (!foreign) return fail(foreign.error());
  TRY_STATUS(remove_workspace_files(repo_root, worktree, *foreign));
  if (auto guards = managed_hook_dir(worktree)) (void)files::remove_tree(*guards);
  return {};
}

}  // namespace local_harness
