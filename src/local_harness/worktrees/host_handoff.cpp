/*
 * Turns the edits in a worktree into one attributed commit and pushes it. The steps share their
 * state through git itself: stage_artifact_handoff_paths leaves the index holding what may be
 * handed off, commit_local_work_item_handoff commits that index as it stands, and
 * push_finalized_branch sends HEAD. So staging must succeed before the commit. For a commit
 * already prepared but not pushed, validate_pending_finalization checks its record against the
 * worktree instead.
 */
#include "local_harness/worktrees/host_handoff.hpp"

#include <algorithm>
#include <array>

#include "core/process.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
#include "local_harness/worktrees/write_scope.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoChanges = "local implementation produced no source changes to hand off";
constexpr size_t kSubjectLimit = 72;

// Tested by ASCII ranges, so the locale has no say and the bytes of a non-ASCII letter fail.
bool is_login_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Words of the text split at Unicode white space, joined by one space.
std::string collapse_whitespace(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t decoded = text::utf8_decode_at(s, i, cp);
    // A byte that does not decode is copied alone, so the loop still advances.
    const size_t n = decoded ? decoded : 1;
    if (decoded && text::is_unicode_whitespace(cp)) {
      // The space is remembered here and written just before the next word, so white space at
      // either end vanishes: "  fix \t bug " becomes "fix bug".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}


// Splits git's raw output, not a trimmed copy, as a name may begin or end with a space; the
// arguments must include -z. It also lists the paths between two commits for
// validate_pending_finalization.
Result<std::vector<std::string>> staged_names(const fs::path& worktree, const std::vector<std::string>& args,
                                              std::string_view failure) {
  auto out = git(worktree, args);
  if (!out) return fail(out.error());
  if (!out->status.success()) return fail(std::string(failure) + text::lossy_trimmed(out->stderr_bytes));
  return null_delimited_paths(out->stdout_bytes);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

Result<CanonicalGitCommitActor> canonical_git_commit_actor(const GitHubCommitIdentity& identity) {
  const std::string& login = identity.github_login;
  // The empty test comes first because front and back need a character.
  const bool well_formed = !login.empty() && login.size() <= 39 && login.front() != '-' && login.back() != '-' &&
                           std::all_of(login.begin(), login.end(), is_login_char);
  if (!well_formed || identity.github_user_id == 0)
    return fail("Mission requester GitHub commit identity is malformed; refusing to create a commit");
  return CanonicalGitCommitActor{login,
                                 std::to_string(identity.github_user_id) + "+" + login + "@" + std::string(kNoReplyDomain)};
}

std::string handoff_commit_subject(const std::optional<std::string>& proposed) {
  if (!proposed) return std::string(kDefaultHandoffSubject);
  std::string_view line = *proposed;
  // Cut to the first line before the words are joined: a line feed is white space too, and would
  // otherwise pull the body into the subject.
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Joined before it is cut, so that runs of spaces do not use up the limit.
  std::string subject = first_chars(collapse_whitespace(text::utf8_lossy(line)), kSubjectLimit);
  // A blank first line gives the default even when later lines hold text.
  return subject.empty() ? std::string(kDefaultHandoffSubject) : subject;
}

Result<std::vector<std::string>> stage_artifact_handoff_paths(const fs::path& worktree,
                                                              std::span<const files::OutOfReach> unseen,
                                                              bool scope_bounded,
                                                              const std::vector<std::string>& allowed_paths) {
  // "add --all" passes over what git cannot see without failing: the commit
  // would leave it behind.
  if (!unseen.empty()) return fail(unseen_place_refusal(unseen.front()));
  // Stages new, changed and deleted files, since the diffs below compare the index with HEAD and
  // would miss what is unstaged. The early refusals that follow do not unstage it.
  TRY_STATUS(git_success(worktree, {"add", "--all"}));
  auto quiet = git(worktree, {"diff", "--cached", "--quiet"});
  if (!quiet) return fail(quiet.error());
  // With --quiet git answers by exit code: 0 for no difference, 1 for some, anything else a
  // failure.
  if (quiet->status.success()) return fail(kNoChanges);
  if (quiet->status.code() != 1) return fail("git diff --cached failed: " + text::lossy_trimmed(quiet->stderr_bytes));

  auto names = staged_names(worktree, {"diff", "--cached", "--name-only", "-z"}, "read staged path manifest failed: ");
  if (!names) return fail(names.error());
  if (names->empty()) return fail("local implementation has no attributable changed paths");
  if (!scope_bounded) return names;
  // An empty list under a bounded scope is refused, not read as no limit.
  if (allowed_paths.empty()) return fail("bounded expected write scope contains no paths");

  auto patterns = normalize_scope_patterns(allowed_paths);
  if (!patterns) return fail(patterns.error());
  // Names and patterns are both normalized before they are compared. With src/a.cpp permitted and
  // docs/b.md not, the first goes to inside and the second to outside.
  std::vector<std::string> inside, outside;
  for (const auto& name : *names) {
    auto path = normalize_repo_relative_path(name);
    if (!path) return fail(path.error());
    (path_permitted_by_scope(*path, *patterns) ? inside : outside).push_back(std::move(*path));
  }
  // With nothing inside, the scope check gets the full list so that its refusal comes first; the
  // no-changes error is left for when it passes. No outside change is restored on this path.
  if (inside.empty()) {
    TRY_STATUS(validate_changed_path_scope(*names, true, allowed_paths, worktree));
    return fail(kNoChanges);
  }
  // The commit takes the whole index, so an outside path still staged would go into it.
  if (!outside.empty()) TRY_STATUS(restore_out_of_scope_changes(worktree, outside));
  TRY_STATUS(validate_changed_path_scope(inside, true, allowed_paths, worktree));
  return inside;
}

// There is no case folding: both ids must come in the same spelling, or equal commits are refused.
Status validate_unmodified_write_history(std::string_view head_sha, std::string_view base_sha) {
  if (head_sha != base_sha)
    return fail("local executor changed Git history before host finalization; refusing an unscoped handoff");
  return {};
}

Status commit_local_work_item_handoff(const fs::path& worktree, const CanonicalGitCommitActor& actor,
                                      const std::optional<std::string>& proposed_subject) {
  // The same proposal gives the same subject here as in a HostCommitNote made from it, and
  // noted_host_commit needs that exact text to match.
  const std::string subject = handoff_commit_subject(proposed_subject);
  auto program = trusted_git_program(worktree);
  if (!program) return fail(program.error());
  // A commit starts git's automatic maintenance, which would gc and repack
  // the workspace under the workspace's own gc, repack and pack settings
  // (a repack with delta islands runs its pack.island patterns): none runs
  // there.
  auto args = git_command_args(worktree, {"-c", "maintenance.auto=false", "-c", "gc.auto=0", "commit", "-m", subject});
  if (!args) return fail(args.error());
  proc::Command cmd(program->string(), std::move(*args));
  apply_env(cmd, safe_parent_environment());
  cmd.set_env("PATH", repository_child_path({program->parent_path()}, worktree));
  // Git takes these variables over user.name and user.email in its configuration, so the
  // workspace's own settings do not decide the identity.
  cmd.set_env("GIT_AUTHOR_NAME", actor.name);
  cmd.set_env("GIT_COMMITTER_NAME", actor.name);
  cmd.set_env("GIT_AUTHOR_EMAIL", actor.email);
  cmd.set_env("GIT_COMMITTER_EMAIL", actor.email);
  cmd.cwd = worktree;
  // The limit is looked up by the bare subcommand, as the arguments actually run put -c options
  // before it.
  auto out = run_git_child(std::move(cmd), git_time_limit_seconds({"commit"}), "requester-identity git commit",
                           "requester-identity git commit");
  if (!out) return fail(out.error());
  if (!out->status.success())
    return fail("requester-identity git commit failed: " + text::lossy_trimmed(out->stderr_bytes));
  // The commit exists by now: an error from this check does not take it back.
  return validate_host_commit_actor(worktree, actor);
}

Status validate_host_commit_actor(const fs::path& worktree, const CanonicalGitCommitActor& actor) {
  auto shown = git_success(worktree, {"show", "-s", "--format=%an%x00%ae%x00%cn%x00%ce", "HEAD"});
  if (!shown) return fail(shown.error());
  const auto parts = text::split(*shown, '\0');
  // The count is tested first, so that the four indexes are in range. Git records author and
  // committer separately, so a match of one says nothing of the other.
  if (parts.size() != 4 || parts[0] != actor.name || parts[1] != actor.email || parts[2] != actor.name ||
      parts[3] != actor.email)
    return fail("host-owned commit author and committer do not match the Mission requester's linked GitHub identity");
  return {};
}

Status validate_pending_finalization(const FinalizeWorktreeOutput& record, std::string_view task_id,
                                     LocalExecutionMode mode, std::string_view base_sha, std::string_view head_sha,
                                     std::string_view branch, const fs::path& worktree, bool scope_bounded,
                                     const std::vector<std::string>& allowed_paths) {
  // The checks on the record alone come first, so that a mismatch there is refused before a git
  // child starts.
  if (mode == LocalExecutionMode::Verify || record.pushed)
    return fail("only an implementation commit awaiting push can be resumed");
  if (record.task_id != task_id || record.execution_mode != LocalExecutionMode::Artifact ||
      record.base_sha != base_sha || record.head_sha != head_sha || record.branch != branch)
    return fail("pending host finalization no longer matches the sealed worktree identity");
  if (record.changed_paths.empty()) return fail("pending host finalization has no attributable changed paths");
  // Porcelain output has a line for each changed path, staged or not, and by default for untracked
  // files, so a new file alone is enough to refuse.
  auto status = git_success(worktree, {"status", "--porcelain"});
  if (!status) return fail(status.error());
  if (!status->empty()) return fail("worktree changed after its host-owned commit was prepared");
  // HEAD^ is the first parent; a root commit has none, so git fails here and its error is passed
  // on.
  auto parent = git_success(worktree, {"rev-parse", "HEAD^"});
  if (!parent) return fail(parent.error());
  // Git's answer is lowered but base_sha is not, so the caller must give it in lower case.
  if (text::ascii_lower(*parent) != base_sha)
    return fail("pending host finalization is not the single commit created from its sealed base");
  auto listed = staged_names(worktree, {"diff", "--name-only", "-z", std::string(base_sha), std::string(head_sha)},
                             "read pending host commit path manifest failed: ");
  if (!listed) return fail(listed.error());
  // Sorted copies compare as lists: b, a matches a, b, but a path recorded twice does not match
  // one listed once.
  if (sorted(record.changed_paths) != sorted(std::move(*listed)))
    return fail("pending host finalization changed-path evidence no longer matches its commit");
  // The scope is checked again, against the allowed paths given to this call.
  return validate_changed_path_scope(record.changed_paths, scope_bounded, allowed_paths, worktree);
}

Status push_finalized_branch(std::string_view repo_full_name, const fs::path& worktree, std::string_view branch,
                             const std::optional<ManagedRepositoryAccess>& access) {
  TRY_STATUS(validate_repository_origin(worktree, repo_full_name));
  // Git can push to another URL than it fetches from, so the check above does not cover the push.
  TRY_STATUS(validate_repository_push_origin(worktree, repo_full_name));
  // HEAD is sent whatever branch is checked out, and the full ref makes the target a branch:
  // task-1 gives HEAD:refs/heads/task-1.
  const std::vector<std::string> args = {"push", "origin", "HEAD:refs/heads/" + std::string(branch)};
  if (access) TRY_STATUS(git_with_repository_access_success(worktree, args, *access));
  else TRY_STATUS(git_success(worktree, args));
  return {};
}

}  // namespace local_harness
