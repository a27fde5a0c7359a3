#pragma once
// Host git in a task workspace reads the configuration and attributes that
// the workspace guard has just checked, and the task's agent can rewrite
// them at any moment while it runs (swapping a clean .git/config for one that
// names a filter between the check and git's read, for instance). So every
// host road holds the workspace from before its check until its last git is
// done: the task's running agent is paused for that time, and no agent
// process starts meanwhile. Its host git shares one deadline for that time
// (HostGitDeadline), so that what the workspace holds can make no road, and
// no pause of its agent, last long.
#include <chrono>
#include <optional>
#include <shared_mutex>

#include "core/process_tree.hpp"
#include "core/result.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace local_harness {

// How long the agent's processes are given to pause.
inline constexpr std::chrono::milliseconds kAgentPauseLimit{5000};

// The agent runs on, and an agent may start, once the hold is dropped.
class HostGitHold {
 public:
  HostGitHold(HostGitHold&&) = default;
  HostGitHold& operator=(HostGitHold&&) = delete;

 private:
  friend Result<HostGitHold> hold_workspace_for_host_git(LocalTask& task);
  explicit HostGitHold(std::shared_lock<std::shared_mutex> gate) : gate_(std::move(gate)) {}
  std::shared_lock<std::shared_mutex> gate_;
  // Declared after the gate: thawed before the gate opens.
  std::optional<proc::TreeFreeze> freeze_;
  HostGitDeadline deadline_;
};

// Holds the task's workspace for host git: takes the task's host git gate
// (so no agent process starts until the hold is dropped) and pauses the
// task's running agent, every process of its tracked tree
// (proc::freeze_tree), or, for an agent left running by an earlier start,
// of the tree followed again since the restore (LocalTask::recovered_tree_of).
// A task without a running agent needs no pause. A task whose removal is
// noted and not finished (removal_note) is refused with
// removal_unfinished. A refusal, rather than host
// git beside an agent that runs on: "could not pause the agent of task {id}
// for host Git: {why}; retry, or stop the task first" when the freeze cannot
// be had, and "task {id} runs an agent process that this Desktop runtime
// cannot pause for host Git; stop the task, then retry" for a running agent
// it can neither pause nor follow (one whose supervision lost its tree, or a
// live recorded pid that cannot be confirmed as the task's agent).
Result<HostGitHold> hold_workspace_for_host_git(LocalTask& task);

}  // namespace local_harness
