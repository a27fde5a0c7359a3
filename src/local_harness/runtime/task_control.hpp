#pragma once
// The commands that control a running task: stop it, pause it for a
// transfer, and the bounded wait both use. They only ask for the end (through
// kill_task); the exit watcher ends the process group and records it, and
// these wait until the task's status shows it.
//
// They block: the dispatcher runs them on the blocking pool.
#include <chrono>
#include <string_view>

#include "core/result.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

inline constexpr std::chrono::milliseconds kKillWaitLimit{13000};
inline constexpr std::chrono::milliseconds kPauseWaitLimit{5000};

// Succeeds once the task no longer runs, checking at once and then every
// 100 ms; at the limit: "process for task {} did not exit within {}ms of
// being signalled".
Status wait_for_task_exit(LocalTask& task, std::chrono::milliseconds limit);

// Stops the task's process (or only records the stop request when nothing
// runs) and waits up to 13 s for it to end; the task file is saved when the
// stop made the task forget an agent that an earlier run started.
Status kill_command(LocalHarnessState& state, std::string_view task_id);

// Stops a running task without broadcasting its exit event and waits up to
// 5 s; a task that does not run is left alone.
Status pause_command_for_transfer(LocalHarnessState& state, std::string_view task_id);

}  // namespace local_harness
