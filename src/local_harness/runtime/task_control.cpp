#include "local_harness/runtime/task_control.hpp"

#include <thread>

#include "core/diag.hpp"
#include "local_harness/runtime/supervision.hpp"

namespace local_harness {

Status wait_for_task_exit(LocalTask& task, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (!task.status().running) return {};
    if (Clock::now() >= deadline)
      return fail("process for task " + task.task_id + " did not exit within " + std::to_string(limit.count()) +
                  "ms of being signalled");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Status kill_command(LocalHarnessState& state, std::string_view task_id) {
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  LocalTask& t = **task;
  const bool had_pid = t.recorded_pid().first.has_value();
  TRY_STATUS(kill_task(t));
  TRY_STATUS(wait_for_task_exit(t, kKillWaitLimit));
  // The stop of an agent that an earlier run started forgets its pid; the
  // task file follows, as it does when a supervised agent's end is recorded.
  // The stop itself is done either way.
  if (had_pid && !t.recorded_pid().first) {
    if (auto saved = state.persist(); !saved)
      diag::line("LocalHarness", "save the task file after a stop", saved.error());
  }
  return {};
}

Status pause_command_for_transfer(LocalHarnessState& state, std::string_view task_id) {
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());
  LocalTask& t = **task;
  if (!t.status().running) return {};
  // The watcher consumes the flag when it handles the end, even a late one.
  t.suppress_exit_event.store(true);
  if (auto stopped = kill_task(t); !stopped) {
    t.suppress_exit_event.store(false);
    return stopped;
  }
  return wait_for_task_exit(t, kPauseWaitLimit);
}

}  // namespace local_harness
