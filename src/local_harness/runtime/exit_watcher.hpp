#pragma once
// The exit watcher of an agent process: one thread per spawn that waits for
// the process (supervision.hpp), makes sure its whole group is gone, adds
// explanatory output lines, records the exit status on the task, cleans the
// task's private tool homes, releases the task's live handles and broadcasts
// "local-harness:exit:{task id}". It alone records the end of a process; stop
// requests only ask for it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/process.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/output_reader.hpp"
#include "local_harness/runtime/supervision.hpp"

namespace local_harness {

inline constexpr const char* kProviderProcessLost = "provider_process_lost";

struct ExitEvent {
  int32_t exit_code = 0;
  uint64_t final_output_sequence = 0;
  LocalExecutionBindingV1 execution_binding;
  std::optional<std::string> failure_class;  // the key is left out when absent
  friend bool operator==(const ExitEvent&, const ExitEvent&) = default;
};
// {"exit_code", "final_output_sequence", "execution_binding"[, "failure_class"]}
json::Value to_json(const ExitEvent& event);

// What the watcher hands to its sink: an output line or the exit record.
using ExitWatcherEvent = std::variant<OutputEvent, ExitEvent>;
json::Value to_json(const ExitWatcherEvent& event);
using ExitWatcherSink = std::function<void(std::string_view event, const ExitWatcherEvent& payload)>;
// The sink the spawn passes: serialises the payload and broadcasts it.
ExitWatcherSink broadcast_exit_watcher_events(EventSink emit);

// Revokes the broker authority of a task whose process was lost with its
// group still alive (AuthorityRevocation: records.hpp). Without one nothing
// is revoked and the revocation counts as complete.
using AuthorityRevoker = std::function<AuthorityRevocation(LocalTask& task)>;

// The clean-ups of the task's private tool homes, run in this order once the
// process has ended (Devin's only once its tree is confirmed gone, the tree
// being ended again until it is); each answers a warning or nothing. A
// callable owns its copy of the isolation (and so keeps its egress proxy
// alive) until the watcher drops it at its end.
struct ExitWatchIsolations {
  using Cleanup = std::function<std::optional<std::string>()>;
  Cleanup grok;
  Cleanup opencode;
  Cleanup devin;
};

// Everything the watcher thread owns.
struct ExitWatcherContext {
  ChildControlReceiver control;
  EndOfStreamReceiver stdout_end;
  EndOfStreamReceiver stderr_end;
  std::string task_id;
  LocalExecutionBindingV1 execution_binding;
  ExitWatchIsolations isolations;
  proc::Child child;
  LostGroupTerminator terminator = terminate_lost_provider_group;
  AuthorityRevoker revoker;
  TaskHandle task;
  OutputCounter counter;
  ExitWatcherSink sink;
  SharedAcpDriver driver;
  // Called once the end is recorded on the task (exit status set, live
  // handles released): the spawn saves the task file there.
  std::function<void()> on_exit_recorded{};
  // Called when the census of the running process's tree has put members
  // worth recording for a restart on the task: the spawn saves the task file.
  std::function<void()> on_tree_recorded{};
  // The back-off sleep of the lost-group retries (tests observe it).
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The watcher's body, on the calling thread.
void run_exit_watcher(ExitWatcherContext ctx);
// Starts the watcher thread; the caller detaches it (or joins it in tests).
std::thread spawn_supervised_exit_watcher(ExitWatcherContext ctx);

// For a sealed Devin run of task `task_id` whose tree could not be confirmed
// gone where it was ended outside a watcher: its isolation's cleanup, which
// keeps Devin's places to their owner, waits until the tree is gone. A
// thread of its own runs `terminator` on the child (after 250 ms, then twice
// as long each time up to 30 s) until it confirms that, then runs
// `devin_cleanup`. Until then devin_run_still_ending answers true for the
// task, whose next run would use the same private home: the spawn refuses it
// as one that has a running process.
void clean_devin_once_tree_is_gone(const std::string& task_id, proc::Child child, LostGroupTerminator terminator,
                                   ExitWatchIsolations::Cleanup devin_cleanup);
bool devin_run_still_ending(const std::string& task_id);

// A started agent process, handed over to its task and to supervision.
struct ProviderLaunch {
  TaskHandle task;
  // The task's stop word as read before the launch.
  uint64_t admitted_stop_word = 0;
  // Started in its own group with standard output and standard error piped.
  proc::Child child;
  // Shown as the task's command ("claude -p").
  std::string command_label;
  // Keep the standard input pipe as the task's interactive input (Claude,
  // Grok, Cursor). A Devin process's input belongs to its driver.
  bool interactive_stdin = false;
  // A started driver for a Devin process.
  SharedAcpDriver driver;
  EventSink emit;
  ExitWatchIsolations isolations;
  AuthorityRevoker revoker;
  LostGroupTerminator terminator = terminate_lost_provider_group;
  std::function<void()> on_exit_recorded;
  std::function<void()> on_tree_recorded;
};

// Registers the process on its task, then starts the two output readers and
// the exit watcher. Any failure ends the new process tree and cleans the
// isolations before it answers: the task's execution binding must be
// readable ("read spawned execution binding: {}", "spawned Mission has no
// execution binding"), the pipes present ("capture harness stdin|stdout|
// stderr") and the registration accepted (register_provider_process). When
// the tree cannot be confirmed gone the error is "{}; provider cleanup
// failed: {}". Answers the spawn id.
Result<uint64_t> supervise_provider_process(ProviderLaunch launch);

}  // namespace local_harness
