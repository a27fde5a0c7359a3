#pragma once
// Task workspaces and task branches. A task workspace is a clone of the
// repository it was made from (a remembered checkout, or the managed bare
// cache) that borrows that repository's objects, has that repository's
// origin as its own, and has the task branch checked out. Every git step
// blocks the calling thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_harness/worktrees/repository_access.hpp"

namespace local_harness {

inline constexpr const char* kUnmanagedBranch =
    "local task branch must be a managed Tessivar branch (tessivar-local-*, tessivar/mission-*, tv/wi-*, "
    "tv/mission-*, or tv/kernel-v2/*)";

// Attached layout: {root's parent}/.tessivar-worktrees/{root's name}/{task id}.
// Nothing is created. Errors: "repository root has no parent: {}",
// "repository root has no name: {}".
Result<std::filesystem::path> worktree_dir(const std::filesystem::path& repo_root, std::string_view task_id);

// Managed layout: the "managed-worktrees" folder of the application data
// folder (made when missing), the repository's cache key, the task id.
// Errors: those of app_data_subdir.
Result<std::filesystem::path> managed_worktree_dir(std::string_view repo_full_name, std::string_view task_id);

// Starts with one of the managed prefixes (case-sensitive; the prefix alone
// counts).
bool is_managed_local_branch(std::string_view name);

// A branch name that git takes as a plain name and never as an option,
// revision expression or refspec: 1 to 240 bytes, no leading "-", no "..",
// "@{", trailing "/" or ".lock" ending, no white space, control character or
// any of ~^:?*[\ .
bool is_git_safe_branch_name(std::string_view name);

// The name trimmed of white space, when it is a managed branch that
// is_git_safe_branch_name accepts. Every refusal is kUnmanagedBranch.
Result<std::string> validate_managed_branch(std::string_view name);

// Clones the repository into the workspace with shared objects and no
// checkout, points the clone's origin where the repository's origin points,
// and checks out the task branch ("-B" at the start point when one is given).
// When a git step after the origin lookup fails, what the clone made is
// removed again; a workspace folder that existed before is left in place.
// Before the clone, the repository is noted as where host git in the
// workspace takes the user's settings from (note_workspace_settings_source).
// Errors: "repository root is not UTF-8", "worktree path is not UTF-8",
// "worktree has no parent directory", and the git errors unchanged.
Status create_task_workspace(const std::filesystem::path& repo_root, const std::filesystem::path& workspace,
                             std::string_view branch, const std::optional<std::string>& start_point);

// Fetches origin's branch into refs/remotes/origin/<branch> only (credential-
// scoped when an access is given) and requires its tip to be the expected
// commit. Errors: the branch and object-id refusals, the git errors, and
// "repair source branch {} is at {}, expected {}".
Status fetch_start_from_branch(const std::filesystem::path& repo_root, std::string_view branch,
                               std::string_view expected_commit, const std::optional<ManagedRepositoryAccess>& access);

// Deletes a task workspace, then its guards directory (silently). A
// workspace with a Git directory of its own (foreign_git_directory) is
// deleted only when its canonical path is its own git top level and neither
// is, lies inside nor holds the repository root. One without (its ".git" a
// link, a "gitdir:" file, missing, holding a link or folders nested too
// deep to walk, or resolved
// by git elsewhere: never made so by
// the harness, whose workspaces are clones) is deleted without running git in it,
// unless it lies inside the repository root or is or holds it, and git's
// "worktree prune" then runs in the repository root; nothing its ".git"
// names is touched (a task's removal never asks for that: it refuses such
// a workspace, see remove_local_task_files; the undo of a preparation that
// failed does). Removal never follows a link. Errors: those of
// foreign_git_directory (a workspace that is gone among them), "resolve
// task workspace {}: {}", "resolve source repository {}: {}", "resolve task
// workspace Git root {}: {}", "refuse to remove task workspace with
// mismatched Git root: {}", "remove task workspace {}: {}", "worktree has
// no parent directory", and the git errors.
Status remove_worktree(const std::filesystem::path& repo_root, const std::filesystem::path& worktree);

// Whether the repository a task was made from is gone from its place (its
// checkout moved, deleted or replaced): nothing there, no folder, or a
// folder that is no repository by itself (git looks no further up), holds
// no commit `base_sha` names (when that is a full object id), or, while the
// workspace's Git directory names the objects it borrows, is not the
// repository of those objects. Runs git at that folder alone. Errors:
// "inspect source repository {}: {}", "inspect task workspace {}: {}" (its
// alternates file), and git's that cannot run.
Result<bool> source_repository_gone(const std::filesystem::path& repo_root, std::string_view base_sha,
                                    const std::filesystem::path& worktree);

// The checks remove_worktree makes before it deletes a workspace with a Git
// directory of its own, git's among them, with the same errors and nothing
// deleted; a workspace that passes them also passes those of
// remove_workspace_folder.
Status check_own_workspace_removal(const std::filesystem::path& repo_root, const std::filesystem::path& worktree);

// Deletes what stands at the workspace's place and then its guards folder,
// without running git anywhere (for a workspace a removal has already
// checked, which may be half deleted): refused, nothing deleted, when that
// place is, lies inside or holds the repository root (where the repository
// is gone, its place). Removal never follows
// a link. Errors: "worktree has no parent directory", "resolve task
// workspace {}: {}", "resolve source repository {}: {}", "refuse to remove
// task workspace with mismatched Git root: {}", "remove task workspace {}:
// {}".
Status remove_workspace_folder(const std::filesystem::path& repo_root, const std::filesystem::path& worktree);

}  // namespace local_harness
