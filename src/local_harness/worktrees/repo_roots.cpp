/*
 * Resolves folders to the top level of their git checkout, checks the origin, and keeps the result
 * in the state's map from repository name to path. Remembering runs each check before it changes
 * anything, then edits the map and saves; listing checks the stored paths anew, since a checkout
 * may have moved or changed its origin meanwhile. The map's lock is held only to copy or edit it,
 * never during a git run or a save.
 */
#include "local_harness/worktrees/repo_roots.hpp"

#include <sys/stat.h>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "local_harness/worktrees/repository_access.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

namespace fs = std::filesystem;

json::Value to_json(const RepoRootEntry& entry) {
  return json::obj({{"repo_full_name", entry.repo_full_name},
                    {"local_path", entry.local_path},
                    {"usable", entry.usable}});
}

Result<fs::path> ensure_git_repo(const fs::path& directory) {
  if (!files::is_directory_following_links(directory))
    return fail("path is not a directory: " + text::echo(text::lossy_path(directory)));
  auto top = git_success(directory, {"rev-parse", "--show-toplevel"});
  if (!top) return fail(top.error());
  std::error_code ec;
  // Links are resolved so that one checkout reached by different paths gets a single path.
  fs::path canonical = fs::canonical(fs::path(*top), ec);
  if (ec) return fail("canonicalize git checkout: " + core::os_error(ec.value()));
  return canonical;
}

RememberedCheckout remembered_checkout_root(const fs::path& path, std::string_view repo_full_name) {
  using Outcome = RememberedCheckout::Outcome;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {Outcome::Gone, {}};
  if (!S_ISDIR(st.st_mode)) return {Outcome::NotACheckout, {}};
  // git searches upwards for a repository, so a plain folder inside "/repo" would otherwise be
  // accepted as "/repo" itself. Any kind of ".git" entry will do, because a linked worktree has a
  // file there and not a folder.
  struct stat git_entry{};
  if (::lstat((path / ".git").c_str(), &git_entry) != 0) return {Outcome::NotACheckout, {}};
  auto top = ensure_git_repo(path);
  if (!top) return {Outcome::NotACheckout, {}};
  if (!validate_repository_origin(*top, repo_full_name)) return {Outcome::NotACheckout, {}};
  return {Outcome::TopLevel, *top};
}

Result<std::vector<RepoRootEntry>> list_repo_roots(LocalHarnessState& state) {
  std::map<std::string, fs::path> copy;
  {
    // The list is a snapshot: an entry forgotten while the git runs below go on is still in the
    // answer.
    auto roots = state.repo_roots.lock();
    if (!roots) return fail(roots.error());
    copy = **roots;
  }
  std::vector<RepoRootEntry> out;
  out.reserve(copy.size());
  for (const auto& [name, path] : copy) {
    const bool usable = remembered_checkout_root(path, name).outcome == RememberedCheckout::Outcome::TopLevel;
    out.push_back(RepoRootEntry{name, text::lossy_path(path), usable});
  }
  return out;
}

Status remember_repo_root(LocalHarnessState& state, std::string_view repo_full_name, std::string_view local_path) {
  if (text::is_blank(repo_full_name)) return fail("repository full name is required");
  auto top = ensure_git_repo(fs::path(local_path));
  if (!top) return fail(top.error());
  // A wrong origin stops here, before the checkout root is noted or the map is touched.
  TRY_STATUS(validate_repository_origin(*top, repo_full_name));
  note_checkout_root(*top);
  {
    // The block ends the lock before persist runs. When saving fails, the error is returned but
    // this function does not take the new entry out of the map again.
    auto roots = state.repo_roots.lock();
    if (!roots) return fail(roots.error());
    (**roots).insert_or_assign(std::string(repo_full_name), fs::path(text::lossy_path(*top)));
  }
  return state.persist();
}

Status forget_repo_root(LocalHarnessState& state, std::string_view repo_full_name) {
  {
    // The name is matched as given, without trimming or folding its case, just as
    // remember_repo_root stored it.
    auto roots = state.repo_roots.lock();
    if (!roots) return fail(roots.error());
    (**roots).erase(std::string(repo_full_name));
  }
  return state.persist();
}

}  // namespace local_harness
