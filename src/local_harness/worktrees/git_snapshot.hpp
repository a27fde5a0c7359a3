#pragma once
// What the web interface shows of a task workspace: the commit it stands on,
// where its work began and the files changed since. Computed afresh from git
// at every call; nothing is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

inline constexpr size_t kSnapshotPathLimit = 2000;

struct WorktreeGitSnapshot {
  std::string task_id;
  std::string branch;
  std::optional<std::string> head_sha;
  std::optional<std::string> base_sha;
  std::vector<std::string> changed_paths;  // at most kSnapshotPathLimit
  friend bool operator==(const WorktreeGitSnapshot&, const WorktreeGitSnapshot&) = default;
};
// All five keys, null for a missing commit.
json::Value to_json(const WorktreeGitSnapshot& snapshot);

// Each git of the snapshot runs within this many seconds: its caller waits
// for an answer that should come at once.
inline constexpr uint64_t kSnapshotGitLimitSeconds = 10;

// HEAD; the base is the merge-base of HEAD with origin/main, main,
// origin/master or master (the first that answers), else HEAD's first root
// commit; the paths are "diff --name-only base...HEAD". Runs up to seven git
// children, one after another, each within kSnapshotGitLimitSeconds. A git
// that fails only leaves a value empty, and a workspace that is gone answers
// all empty. The task's running agent is paused meanwhile
// (hold_workspace_for_host_git). Errors: "task {} not found" (or the
// poisoned-lock text); the hold's refusals; the refusals of
// require_safe_git_files and require_safe_gitmodules, before any git starts
// (a FIFO where git reads would hold it); and a git that cannot start or runs
// past its limit (its runner's error), which ends the snapshot.
Result<WorktreeGitSnapshot> inspect_worktree_git_state(LocalHarnessState& state, std::string_view task_id);

}  // namespace local_harness
