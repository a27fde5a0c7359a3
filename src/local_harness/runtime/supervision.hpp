#pragma once
// Supervision of a task's agent process: the hand-over of a freshly started
// process to its task, stop requests, the polling wait that ends the whole
// process group, and the final release of the task's live handles.
//
// Stop protocol: every stop request advances the task's stop word and sends
// one ChildControl on the task's control channel; the supervision wait wakes
// on it (the channel's descriptor, beside the child's pidfd) and ends the
// process group. A spawn reads the stop word
// before it launches, and registration refuses the process when the word
// changed meanwhile.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "core/result.hpp"
#include "launch/acp_driver.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "local_harness/runtime/output_reader.hpp"
#include "local_harness/runtime/process_group.hpp"
#include "local_harness/runtime/task_channels.hpp"

namespace local_harness {

inline constexpr const char* kStoppedWhileStarting =
    "the Mission was stopped while its provider process was starting; refusing to register the process";

// Installs a started process on its task, under the task's control lock
// (then stdin, pid, command): refused with kStoppedWhileStarting when the
// stop word is no longer `admitted_stop_word`, and with "task {} already has
// a running process" while another process is registered. On refusal the
// sender and the pipe are closed; the caller ends the process tree. Answers
// the new spawn id.
Result<uint64_t> register_provider_process(LocalTask& task, uint64_t admitted_stop_word, ChildControlSender control,
                                           core::UniqueFd stdin_pipe, uint32_t pid, std::string command);

// The one stop request: advances the stop word (even when nothing runs),
// signals the supervisor and a running proof batch. A task restored after a
// restart has no supervisor: the process tree of its recorded pid, followed
// again since the restore (LocalTask::adopt_recorded_tree), is ended here as
// a live one: TERM to all of it, KILL after the group's TERM grace to what is
// left, and the answer only once nothing of it runs, the task then
// forgetting the pid and its tree ("terminate recovered Codex process: the
// process tree of {pid} remained alive after TERM and KILL" when something
// still does after the KILL grace). A live process
// that cannot be confirmed as the task's agent (see recorded_pid_state) is
// never signalled: "terminate recovered Codex process: process {pid} is
// still running but cannot be confirmed as this task's agent; it was not
// signalled".
Status kill_task(LocalTask& task);

// Puts what the census of the tree of the task's process `pid` found worth
// recording on the task (for the task file), while `pid` is still the
// task's.
void record_process_tree(LocalTask& task, uint32_t pid);

// The lead-turn bound: stops the process only while `spawn_id` is still the
// task's current spawn and it is supervised. Answers whether it stopped it.
Result<bool> stop_provider_spawn_if_current(LocalTask& task, uint64_t spawn_id);

// Drops the agent's standard input and, once the group is confirmed gone,
// the pid and then the control channel, so that the task counts as stopped;
// a process registered after that keeps its own input and pid.
void finish_provider_supervision(LocalTask& task, bool group_confirmed_gone);

// Ends the group of a root that can no longer be observed, or again that of
// a sealed Devin run whose first end did not confirm it gone; nothing when
// it is confirmed gone, else the error text. The spawn passes
// terminate_lost_provider_group.
using LostGroupTerminator = std::function<Status(proc::Child&)>;

struct SupervisedChildExit {
  std::optional<acp_driver::AcpOutcome> acp_outcome;
  // Present when the process group could not be confirmed gone.
  std::optional<std::string> cleanup_error;
  // The status of a process that ended by itself and whose group cleanup
  // succeeded: the exit code, or -1 when a signal ended it.
  std::optional<int32_t> observed_exit_code;
  bool terminated = false;
  bool process_lost = false;
};

// A copy of the driver's outcome; nothing without a driver, with a poisoned
// lock or while the run is undecided.
std::optional<acp_driver::AcpOutcome> acp_driver_outcome(const SharedAcpDriver& driver);

// How long a Devin run may stay once its turn is over, and how long it is
// given to leave by itself after a stop cancels its turn.
struct SupervisionGraces {
  std::chrono::milliseconds turn_end = std::chrono::seconds(5);
  std::chrono::milliseconds cancel = std::chrono::seconds(3);
};

// Waits until the child exits, a stop arrives, a Devin run has been finished
// for `graces.turn_end`, or the child can no longer be observed; in every
// case the whole group is ended (or the terminator is run) before it answers.
// The wait sleeps on the child's pidfd and the stop channel's descriptor, so
// an exit or a stop is seen at once; without a pidfd (an old kernel), and for
// a Devin run's phase, it looks every 100 ms. At its wakes (at most once a
// second) it takes the census of the child's tree (proc::census_tree), and
// calls `tree_grew` (at most every 10 s) when the census found members worth
// recording for a restart.
SupervisedChildExit wait_for_supervised_child_with(proc::Child& child, ChildControlReceiver& control,
                                                   const SharedAcpDriver& driver, const LostGroupTerminator& terminator,
                                                   SupervisionGraces graces = {},
                                                   const std::function<void()>& tree_grew = {});

}  // namespace local_harness
