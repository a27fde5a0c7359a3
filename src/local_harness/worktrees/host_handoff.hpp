#pragma once
// The host's own commit of an agent's work and its push. In the "artifact"
// mode the agent only edits its workspace; the system stages the changes
// that the sealed write scope allows, commits them as the Mission
// requester's GitHub account and pushes the task branch. Every git child
// runs through the trusted runners, and nothing here runs until the
// workspace's own configuration is known not to name a program or redirect
// the push (guard_workspace_git).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder_walk.hpp"
#include "core/result.hpp"
#include "local_harness/records.hpp"
#include "local_harness/worktrees/finalize_records.hpp"
#include "local_harness/worktrees/repository_access.hpp"

namespace local_harness {

// The code host's no-reply domain for attributing commits to an account.
inline constexpr std::string_view kNoReplyDomain = "users.noreply.github.com";
inline constexpr std::string_view kDefaultHandoffSubject = "feat(coding-mission): local work-item handoff";
inline constexpr uint64_t kHostCommitTimeLimitSeconds = 120;

// Author and committer of the host commit; lives for one call.
struct CanonicalGitCommitActor {
  std::string name;   // the login as given
  std::string email;  // "{id}+{login}@" kNoReplyDomain
  friend bool operator==(const CanonicalGitCommitActor&, const CanonicalGitCommitActor&) = default;
};

// A login of 1 to 39 ASCII letters, digits and "-" that neither begins nor
// ends with "-", and a user id other than 0; otherwise "Mission requester
// GitHub commit identity is malformed; refusing to create a commit".
Result<CanonicalGitCommitActor> canonical_git_commit_actor(const GitHubCommitIdentity& identity);

// The subject line actually used: the first line's words joined by single
// spaces, at most 72 characters; kDefaultHandoffSubject when nothing remains.
std::string handoff_commit_subject(const std::optional<std::string>& proposed);

// Stages everything ("add --all") and answers the paths to hand off, in
// git's order; a workspace with a place git cannot see (`unseen`, what
// places_git_cannot_see answered before git first read the work tree) is
// refused first, with its refusal, as git would stage all but that. Under
// a bounded scope the changes outside it are returned to HEAD (or deleted
// when new) and only the paths inside are answered. Errors:
// "local implementation produced no source changes to hand off", "local
// implementation has no attributable changed paths", "git diff --cached
// failed: {}", "read staged path manifest failed: {}", the scope refusals and
// the git errors.
Result<std::vector<std::string>> stage_artifact_handoff_paths(const std::filesystem::path& worktree,
                                                              std::span<const files::OutOfReach> unseen,
                                                              bool scope_bounded,
                                                              const std::vector<std::string>& allowed_paths);

// "local executor changed Git history before host finalization; refusing an
// unscoped handoff" unless HEAD is the sealed base (compared as text).
Status validate_unmodified_write_history(std::string_view head_sha, std::string_view base_sha);

// Commits the index as the actor (author and committer, current time) with
// a cleared environment but for the safe parent variables and git's
// automatic maintenance off (maintenance.auto, gc.auto), then checks the
// recorded actor. Errors: the trusted-git error, "failed to spawn
// requester-identity git commit: {}", "requester-identity git commit timed
// out after 120s", "requester-identity git commit failed: {}", and the actor
// check's.
Status commit_local_work_item_handoff(const std::filesystem::path& worktree, const CanonicalGitCommitActor& actor,
                                      const std::optional<std::string>& proposed_subject);

// HEAD's author and committer must both be the actor: otherwise "host-owned
// commit author and committer do not match the Mission requester's linked
// GitHub identity".
Status validate_host_commit_actor(const std::filesystem::path& worktree, const CanonicalGitCommitActor& actor);

// A prepared, unpushed record must still describe this worktree: same task,
// artifact mode, base, head and branch, a clean worktree, HEAD the single
// commit on the base, the same changed paths (in any order) inside the scope.
Status validate_pending_finalization(const FinalizeWorktreeOutput& record, std::string_view task_id,
                                     LocalExecutionMode mode, std::string_view base_sha, std::string_view head_sha,
                                     std::string_view branch, const std::filesystem::path& worktree,
                                     bool scope_bounded, const std::vector<std::string>& allowed_paths);

// "git push origin HEAD:refs/heads/{branch}" (never forced, no upstream set)
// once origin, as fetched from and as pushed to, names the repository
// ("owner/name"); credential-scoped when an access is given. The worktree's
// pre-push guard runs as for any push.
Status push_finalized_branch(std::string_view repo_full_name, const std::filesystem::path& worktree,
                             std::string_view branch, const std::optional<ManagedRepositoryAccess>& access);

}  // namespace local_harness
