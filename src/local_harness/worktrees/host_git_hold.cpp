#include "local_harness/worktrees/host_git_hold.hpp"

#include "local_harness/worktrees/removal_note.hpp"

namespace local_harness {

namespace {

std::string cannot_pause(const LocalTask& task, const std::string& why) {
  return "could not pause the agent of task " + task.task_id + " for host Git: " + why +
         "; retry, or stop the task first";
}

}  // namespace

Result<HostGitHold> hold_workspace_for_host_git(LocalTask& task) {
  // What is left of a workspace whose removal began holds nothing any road
  // could build on or push: only the removal goes on there.
  if (auto noted = noted_removal(task.task_id); noted && removal_note_names(*noted, task))
    return fail(removal_unfinished(task.task_id));
  HostGitHold hold{std::shared_lock(task.host_git_gate)};
  const auto [pid, start_time] = task.recorded_pid();
  if (!pid) return hold;
  auto frozen = proc::freeze_tree(static_cast<pid_t>(*pid), kAgentPauseLimit);
  if (!frozen) return fail(cannot_pause(task, frozen.error()));
  if (*frozen) {
    hold.freeze_ = std::move(*frozen);
    return hold;
  }
  // No tree that this run started holds the pid: the agent has ended, or an
  // earlier run started it, unless the task still counts it as supervised.
  bool supervised = false;
  {
    auto control = task.control.lock();
    if (!control) return fail(control.error());
    supervised = (*control)->has_value();
  }
  if (!supervised) {
    // An agent left running by an earlier run: its tree, followed again
    // since the restore, is paused as a live one.
    if (auto tree = task.recovered_tree_of(*pid)) {
      auto adopted = proc::freeze_tree(tree, kAgentPauseLimit);
      if (!adopted) return fail(cannot_pause(task, adopted.error()));
      hold.freeze_ = std::move(*adopted);
      return hold;
    }
    if (recorded_pid_state(*pid, start_time) == RecordedPid::Gone) return hold;
  }
  return fail("task " + task.task_id +
              " runs an agent process that this Desktop runtime cannot pause for host Git; stop the task, then retry");
}

}  // namespace local_harness
