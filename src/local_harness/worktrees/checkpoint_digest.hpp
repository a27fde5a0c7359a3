#pragma once
// Fingerprints of a task workspace: its uncommitted state (HEAD, the diff
// against HEAD and every untracked, non-ignored file) and its Node toolchain
// pins and lockfiles. A durable checkpoint proves that nothing would be lost
// only while the state fingerprint is unchanged.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder_walk.hpp"
#include "core/result.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
#include "local_harness/worktrees/work_tree_view.hpp"

namespace local_harness {

class IndexListing;

// The diff alone, and the diff with every untracked regular file, may hold at
// most this many bytes.
inline constexpr uint64_t kWorkspaceStateLimitBytes = 524'288'000;

// SHA-256 (lower-case hex) of "tessivar-workspace-state-v1", HEAD, the binary
// diff against HEAD, then each untracked path with its content (a link: its
// target text, never followed). git lists the diff and the untracked paths
// through the workspace's WorkTreeView, so that they show the work tree as
// it is on disk whatever the workspace's settings or index marks say. Errors: the git runner's, "inspect workspace
// diff failed: {}", "workspace diff exceeds the local durability policy",
// "inspect untracked workspace paths failed: {}", "changed path is not valid
// UTF-8", those of normalize_repo_relative_path, "inspect untracked file {}:
// {}", "inspect untracked symlink {}: {}", "read untracked file {}: {}",
// "workspace contains untracked data outside the local durability policy",
// and for a place git cannot see (unseen_places.hpp) its refusal: a
// fingerprint of git's listings would not change with what lies there. The
// workspace is looked at (places_git_cannot_see, with its refusals) before
// any git reads its work tree.
Result<std::string> workspace_state_digest(const std::filesystem::path& worktree);
// The same for a road that holds the workspace, with the workspace's index
// listing, which its guard has read already (guard_workspace_git), and
// `head`, the commit HEAD names, which it has read since.
Result<std::string> workspace_state_digest(const std::filesystem::path& worktree, IndexListing& index,
                                           std::string_view head);
// The same for a road that has looked at the workspace already and holds it
// since: `unseen` is what places_git_cannot_see answered then, `view` the
// workspace's view, `head` the commit HEAD names.
Result<std::string> workspace_state_digest(const std::filesystem::path& worktree,
                                           std::span<const files::OutOfReach> unseen, const WorkTreeView& view,
                                           std::string_view head);
// The same with another size limit (tests), and the listing and HEAD's
// commit when there are.
Result<std::string> workspace_state_digest_limited(const std::filesystem::path& worktree, uint64_t limit,
                                                   IndexListing* index = nullptr, std::string_view head = {});

// What a checkpoint build starts from: the changed tracked paths (as `git
// diff --name-only -z {head} --` names them) and the untracked ones (as
// `git ls-files --others --exclude-standard -z` does). The listing takes
// no diff of their content: the build needs one only for the state digest
// of a checkpoint that carries every change (listed_workspace_state_digest),
// and one walk finds for both the places git cannot see.
struct WorkspaceStateListing {
  std::vector<std::string> changed;
  std::vector<std::string> untracked;
  std::string head;
  uint64_t limit = kWorkspaceStateLimitBytes;
  // places_git_cannot_see, all of them.
  std::vector<files::OutOfReach> unseen;
  // What the listings went through, and the digest's diff goes through.
  std::shared_ptr<const WorkTreeView> view;
};
// `head` is the commit HEAD names (full, lower case). The walk comes first,
// before any git reads the work tree. Errors: those of
// places_git_cannot_see, the git runner's, "inspect tracked checkpoint paths
// failed: {}", "inspect untracked checkpoint paths failed: {}", "changed
// path is not valid UTF-8".
// `index`: the workspace's index listing, when the road's guard has read it.
Result<WorkspaceStateListing> list_workspace_state(const std::filesystem::path& worktree, std::string_view head,
                                                   IndexListing* index = nullptr);
// The same with another size limit (tests).
Result<WorkspaceStateListing> list_workspace_state_limited(const std::filesystem::path& worktree, std::string_view head,
                                                           uint64_t limit, IndexListing* index = nullptr);
// What the host commit's road judges of the listing (repositories_with_own_work,
// and the changes index marks hide) can come only from a folder below the
// top that holds ".git", a gitlink or a marked entry: where the look and the
// index show none of them, the listing holds the look's places and no paths
// (and no view), and no git lists the work tree for it; else it is
// list_workspace_state's. Errors: list_workspace_state's.
Result<WorkspaceStateListing> list_workspace_state_for_handoff(const std::filesystem::path& worktree,
                                                               std::string_view head, IndexListing& index);
// What workspace_state_digest answers for the listed state: the diff
// against the listing's commit taken now (one `git diff --binary
// --patch-with-raw -z`, whose raw records name the paths it changes; past
// the limit with them, or not understood, the digest's own diff and the
// paths listed again after it), the untracked contents read now. A listing
// with an unseen place: its refusal. A path that the diff shows changed and
// the listing did not name changed since the listing, and a snapshot built
// from the listing lacks it: "workspace changed while its checkpoint was
// built; build it again". Other errors: workspace_state_digest's.
Result<std::string> listed_workspace_state_digest(const std::filesystem::path& worktree,
                                                  const WorkspaceStateListing& listing);

// The repositories inside the workspace (InnerRepository) that the listing
// shows, each once, changed paths first: a listed path
// whose folder holds ".git" (looked at without following a link).
std::vector<InnerRepository> repositories_with_own_work(const std::filesystem::path& worktree,
                                                        const WorkspaceStateListing& listing);

// What `head` (a commit or a tree) records anew against `base` that a push
// of it would not carry: a gitlink (new, or at another commit) whose folder
// holds ".git" (looked at without following a link), a repository whose
// commit may be one only it holds (inner_repository_refusal; a nested one
// where `base` records no gitlink); or, where no repository is left in the
// folder, a gitlink whose commit is not shown to be held outside the
// workspace (unheld_gitlink_refusal, module_commits.hpp,
// with `source`, the repository the workspace was made from). Nothing when
// there is none. Errors: the git runner's, "compare recorded repositories
// failed: {}", unheld_gitlink_refusal's.
Result<std::optional<std::string>> recorded_gitlinks_refusal(const std::filesystem::path& worktree,
                                                             std::string_view base, std::string_view head,
                                                             const std::filesystem::path& source);

// SHA-256 (lower-case hex) of "tessivar-workspace-environment-v1", the
// platform word, and each of the Node pin and lock files at the top of the
// worktree that is a regular file and can be read (name, then content); a
// link counts as no file and is never followed. Never fails.
std::string checkpoint_environment_digest(const std::filesystem::path& worktree);

// A checkpoint carries only uncommitted work on the task's base commit.
// Error: "checkpoint blocked because the harness created Git history;
// Tessivar checkpoints only uncommitted workspace state".
Status validate_checkpoint_head(std::string_view base_sha, std::string_view head_sha);

}  // namespace local_harness
