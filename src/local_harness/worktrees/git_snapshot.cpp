#include "local_harness/worktrees/git_snapshot.hpp"

#include <array>

#include "core/text.hpp"
#include "local_harness/worktrees/host_git_hold.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// A git that cannot run, or runs past the limit, ends the snapshot with its
// error: the next one would most likely wait as long. A git that fails
// leaves its part empty.
using Run = Result<std::optional<std::string>>;

Run snapshot_git(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = git_within(dir, args, kSnapshotGitLimitSeconds);
  if (!out) return fail(out.error());
  if (!out->status.success()) return std::optional<std::string>();
  return std::optional<std::string>(text::lossy_trimmed(out->stdout_bytes));
}

Run sha_of(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = snapshot_git(dir, args);
  if (!out || !*out) return out;
  return parse_sha(**out);
}

Run work_base(const fs::path& dir) {
  for (const char* candidate : {"origin/main", "main", "origin/master", "master"}) {
    auto base = sha_of(dir, {"merge-base", "HEAD", candidate});
    if (!base || *base) return base;
  }
  auto roots = snapshot_git(dir, {"rev-list", "--max-parents=0", "HEAD"});
  if (!roots || !*roots) return roots;
  std::string_view first = **roots;
  if (size_t lf = first.find('\n'); lf != std::string_view::npos) first = first.substr(0, lf);
  if (first.ends_with('\r')) first.remove_suffix(1);
  return parse_sha(first);
}

}  // namespace

json::Value to_json(const WorktreeGitSnapshot& s) {
  json::Value paths = json::Value::array();
  for (const auto& p : s.changed_paths) paths.push(p);
  return json::obj({{"task_id", s.task_id},
                    {"branch", s.branch},
                    {"head_sha", json::Value(s.head_sha)},
                    {"base_sha", json::Value(s.base_sha)},
                    {"changed_paths", std::move(paths)}});
}

Result<WorktreeGitSnapshot> inspect_worktree_git_state(LocalHarnessState& state, std::string_view task_id) {
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  const fs::path dir = (*task)->worktree_path;
  WorktreeGitSnapshot out{std::string(task_id), (*task)->branch, std::nullopt, std::nullopt, {}};
  // No git can start in a workspace that is gone.
  if (std::error_code ec; !fs::exists(fs::symlink_status(dir, ec))) return out;
  // git starts only where nothing it reads can make it wait, and the task's
  // agent is paused from before that look until the last git, so that it
  // cannot swap a FIFO in after it.
  auto hold = hold_workspace_for_host_git(**task);
  if (!hold) return fail(hold.error());
  TRY_STATUS(require_safe_git_files(dir));
  TRY_STATUS(require_safe_gitmodules(dir));
  auto head = sha_of(dir, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  out.head_sha = *head;
  auto base = work_base(dir);
  if (!base) return fail(base.error());
  out.base_sha = *base;
  if (!out.head_sha || !out.base_sha) return out;
  auto listed = snapshot_git(dir, {"diff", "--name-only", *out.base_sha + "...HEAD"});
  if (!listed) return fail(listed.error());
  if (!*listed) return out;
  for (std::string_view line : text::split(**listed, '\n')) {
    std::string_view name = text::trim(line);
    if (name.empty()) continue;
    if (out.changed_paths.size() == kSnapshotPathLimit) break;
    out.changed_paths.emplace_back(name);
  }
  return out;
}

}  // namespace local_harness
