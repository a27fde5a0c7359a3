#include "local_harness/worktrees/host_git_hold.hpp"

namespace local_harness {

Result<HostGitHold> hold_workspace_for_host_git(LocalTask& task) {
  HostGitHold hold{std::shared_lock(task.host_git_gate)};
  const auto [pid, start_time] = task.recorded_pid();
  if (!pid) return hold;
  auto frozen = proc::freeze_tree(static_cast<pid_t>(*pid), kAgentPauseLimit);
  if (!frozen)
    return fail("could not pause the agent of task " + task.task_id + " for host Git: " + frozen.error() +
                "; retry, or stop the task first");
  if (*frozen) {
    hold.freeze_ = std::move(*frozen);
    return hold;
  }
  // No tree of this run holds the pid: the agent has ended, unless the task
  // still counts it as running.
  bool supervised = false;
  {
    auto control = task.control.lock();
    if (!control) return fail(control.error());
    supervised = (*control)->has_value();
  }
  if (!supervised && recorded_pid_state(*pid, start_time) == RecordedPid::Gone) return hold;
  return fail("task " + task.task_id +
              " runs an agent process that this Desktop runtime cannot pause for host Git; stop the task, then retry");
}

}  // namespace local_harness
