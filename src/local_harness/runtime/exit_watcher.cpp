#include "local_harness/runtime/exit_watcher.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "core/panic.hpp"
#include "local_harness/runtime/process_group.hpp"

namespace local_harness {

using namespace std::chrono_literals;
using acp_driver::AcpOutcome;

json::Value to_json(const ExitEvent& event) {
  json::Value v = json::obj({{"exit_code", event.exit_code},
                             {"final_output_sequence", event.final_output_sequence},
                             {"execution_binding", to_json(event.execution_binding)}});
  if (event.failure_class) v.set("failure_class", *event.failure_class);
  return v;
}

json::Value to_json(const ExitWatcherEvent& event) {
  return std::visit([](const auto& e) { return to_json(e); }, event);
}

ExitWatcherSink broadcast_exit_watcher_events(EventSink emit) {
  return [emit = std::move(emit)](std::string_view name, const ExitWatcherEvent& event) {
    if (emit) emit(name, to_json(event));
  };
}

namespace {

// The line an outcome adds to the output, if any.
std::optional<std::string> outcome_line(const AcpOutcome& outcome) {
  switch (outcome.kind) {
    case AcpOutcome::Kind::UnexpectedStopReason: return "devin acp turn ended: " + outcome.text + "\n";
    case AcpOutcome::Kind::AuthRequired: return std::string("devin acp requires login; run `devin auth login`\n");
    case AcpOutcome::Kind::Failed: return "devin acp run failed: " + outcome.text + "\n";
    case AcpOutcome::Kind::ExitedBeforeResult: return std::string("devin acp exited before returning a prompt result\n");
    case AcpOutcome::Kind::Completed:
    case AcpOutcome::Kind::Cancelled: return std::nullopt;
  }
  return std::nullopt;
}

constexpr std::string_view kDevinCleanupWarning = "Devin runtime cleanup warning: ";

// Runs `terminator` on `child` until it confirms the tree gone, sleeping
// before each try: 250 ms, then twice as long each time, at most 30 s;
// `before_each` runs first at each try.
void end_tree_until_gone(proc::Child& child, const LostGroupTerminator& terminator,
                         const std::function<void(std::chrono::milliseconds)>& sleep,
                         const std::function<void()>& before_each) {
  auto delay = 250ms;
  while (true) {
    sleep(delay);
    if (before_each) before_each();
    Status cleaned = terminator ? terminator(child) : Status{};
    if (cleaned) return;
    delay = std::min<std::chrono::milliseconds>(delay * 2, 30s);
  }
}

// After that: a root that was left unreaped has ended by now.
void reap_ended_root(proc::Child& child) {
  if (!child.reaped()) (void)child.try_wait();
}

void store_exit_status(LocalTask& task, int32_t code) {
  if (auto slot = task.exit_status.lock()) **slot = code;
}

struct Watcher {
  ExitWatcherContext& ctx;
  uint64_t final_sequence = 0;

  void emit_line(std::string line) {
    uint64_t sequence = next_output_sequence(*ctx.counter);
    final_sequence = sequence;
    if (ctx.sink)
      ctx.sink(output_event_name(ctx.task_id), OutputEvent{std::move(line), sequence, ctx.execution_binding});
  }

  void emit_exit(int32_t code, const std::optional<std::string>& failure_class) {
    if (!ctx.sink) return;
    ctx.sink(exit_event_name(ctx.task_id), ExitEvent{code, final_sequence, ctx.execution_binding, failure_class});
  }

  AuthorityRevocation revoke() {
    return ctx.revoker ? ctx.revoker(*ctx.task) : AuthorityRevocation{{}, true};
  }

  void run() {
    const auto pid = static_cast<uint32_t>(ctx.child.pid());
    const std::function<void()> tree_grew = [&] {
      record_process_tree(*ctx.task, pid);
      if (ctx.on_tree_recorded) ctx.on_tree_recorded();
    };
    SupervisedChildExit exit =
        wait_for_supervised_child_with(ctx.child, ctx.control, ctx.driver, ctx.terminator, {}, tree_grew);

    // A lost process whose group may still be alive keeps tool authority
    // only until now.
    std::optional<std::string> lost_detail;
    AuthorityRevocation revocation{{}, true};
    if (exit.process_lost && exit.cleanup_error) {
      lost_detail = exit.cleanup_error;
      revocation = revoke();
    }

    // The readers report how far the numbering went; one held open by a
    // descendant delays the exit by at most 2 s each.
    uint64_t out_end = ctx.stdout_end.recv_for(2s).value_or(ctx.counter->load());
    uint64_t err_end = ctx.stderr_end.recv_for(2s).value_or(ctx.counter->load());
    final_sequence = std::max(out_end, err_end);

    std::optional<AcpOutcome> outcome = acp_driver_outcome(ctx.driver);
    if (!outcome) outcome = exit.acp_outcome;
    if (outcome)
      if (auto line = outcome_line(*outcome)) emit_line(std::move(*line));

    if (lost_detail) {
      std::string line = "Provider process lost and its process group is not confirmed gone: " + *lost_detail +
                         "; tool authority revoked, retrying cleanup\n";
      for (const auto& e : revocation.revocation_errors) line += "Tool authority revocation failed: " + e + "\n";
      emit_line(std::move(line));
      end_tree_until_gone(ctx.child, ctx.terminator, ctx.sleep, [&] {
        if (!revocation.revocation_complete) revocation = revoke();
      });
      ctx.task->provider_stranded.exchange(false);
      exit.cleanup_error.reset();
    }

    // Settle the exit code.
    const bool group_gone = !exit.cleanup_error;
    std::optional<int32_t> code;
    bool late = false;
    std::optional<std::string> failure_class;
    if (!group_gone) {
      emit_line("Provider process cleanup failed: " + *exit.cleanup_error + "\n");
    } else {
      if (outcome) {
        switch (outcome->kind) {
          case AcpOutcome::Kind::Cancelled: late = true; break;
          case AcpOutcome::Kind::Completed: code = exit.observed_exit_code.value_or(0); break;
          default:
            code = exit.observed_exit_code && *exit.observed_exit_code != 0 ? *exit.observed_exit_code : 1;
            break;
        }
      } else if (exit.observed_exit_code) {
        code = exit.observed_exit_code;
      } else {
        late = true;  // stopped: recorded once the handles are released
      }
      if (exit.process_lost) {
        failure_class = kProviderProcessLost;
        code = code && *code != 0 ? *code : -1;
        late = false;
      }
      if (code) store_exit_status(*ctx.task, *code);
    }

    // Private tool homes go whether or not the group is gone, except
    // Devin's: its cleanup keeps the places it shares with the user's own
    // Devin to their owner and then drops the launcher's mark, which only
    // holds once no process of the run can change them again.
    clean_isolation(ctx.isolations.grok, "Grok runtime cleanup warning: ");
    clean_isolation(ctx.isolations.opencode, "OpenCode runtime cleanup warning: ");
    if (group_gone) clean_isolation(ctx.isolations.devin, kDevinCleanupWarning);

    const bool suppressed = ctx.task->suppress_exit_event.exchange(false);
    if (code && !suppressed) emit_exit(*code, failure_class);

    finish_provider_supervision(*ctx.task, group_gone);
    if (group_gone && late) {
      store_exit_status(*ctx.task, -1);
      if (!suppressed) emit_exit(-1, failure_class);
    }
    if (ctx.on_exit_recorded) ctx.on_exit_recorded();

    ctx.child.stdin_pipe().reset();
    ctx.child.stdout_pipe().reset();
    ctx.child.stderr_pipe().reset();

    // The run is still reported as not confirmed gone; its tree is ended
    // again until it is, and Devin's places are kept after that. Then the
    // task is free for a new run, as after a run whose end was confirmed.
    if (!group_gone && ctx.isolations.devin) {
      end_tree_until_gone(ctx.child, ctx.terminator, ctx.sleep, {});
      reap_ended_root(ctx.child);
      clean_isolation(ctx.isolations.devin, kDevinCleanupWarning);
      finish_provider_supervision(*ctx.task, true);
      if (ctx.on_exit_recorded) ctx.on_exit_recorded();
    }
  }

  void clean_isolation(const ExitWatchIsolations::Cleanup& cleanup, std::string_view prefix) {
    if (!cleanup) return;
    if (auto warning = cleanup()) emit_line(std::string(prefix) + *warning + "\n");
  }
};

}  // namespace

void run_exit_watcher(ExitWatcherContext ctx) {
  Watcher watcher{ctx};
  watcher.run();
}

std::thread spawn_supervised_exit_watcher(ExitWatcherContext ctx) {
  auto owned = std::make_shared<ExitWatcherContext>(std::move(ctx));
  try {
    return core::spawn_thread("", [owned]() mutable {
      ExitWatcherContext mine = std::move(*owned);
      owned.reset();
      run_exit_watcher(std::move(mine));
    });
  } catch (const std::system_error&) {
    core::panic("failed to spawn thread");
  }
}

namespace {

// The tasks whose Devin run is ended by clean_devin_once_tree_is_gone, once
// for each such run.
std::mutex ending_devin_runs_mutex;
// Never destroyed: a thread still ending a run at the program's exit uses it.
std::multiset<std::string>& ending_devin_runs() {
  static auto* tasks = new std::multiset<std::string>;
  return *tasks;
}

}  // namespace

void clean_devin_once_tree_is_gone(const std::string& task_id, proc::Child child, LostGroupTerminator terminator,
                                   ExitWatchIsolations::Cleanup devin_cleanup) {
  struct Left {
    std::string task_id;
    proc::Child child;
    LostGroupTerminator terminator;
    ExitWatchIsolations::Cleanup devin_cleanup;
  };
  auto left = std::make_shared<Left>(Left{task_id, std::move(child), std::move(terminator), std::move(devin_cleanup)});
  {
    std::lock_guard lock(ending_devin_runs_mutex);
    ending_devin_runs().insert(task_id);
  }
  try {
    core::spawn_thread("", [left] {
      end_tree_until_gone(left->child, left->terminator, [](auto d) { std::this_thread::sleep_for(d); }, {});
      reap_ended_root(left->child);
      if (left->devin_cleanup) (void)left->devin_cleanup();
      std::lock_guard lock(ending_devin_runs_mutex);
      ending_devin_runs().erase(ending_devin_runs().find(left->task_id));
    }).detach();
  } catch (const std::system_error&) {
    core::panic("failed to spawn thread");
  }
}

bool devin_run_still_ending(const std::string& task_id) {
  std::lock_guard lock(ending_devin_runs_mutex);
  return ending_devin_runs().contains(task_id);
}

// --- Hand-over of a started process --------------------------------------------------

Result<uint64_t> supervise_provider_process(ProviderLaunch launch) {
  auto abandon = [&](std::string error) -> Result<uint64_t> {
    auto ended = terminate_supervised_process_tree(launch.child, false);
    if (!ended) error += "; provider cleanup failed: " + ended.error();
    for (auto* cleanup : {&launch.isolations.grok, &launch.isolations.opencode})
      if (*cleanup) (void)(*cleanup)();
    if (ended && launch.isolations.devin)
      (void)launch.isolations.devin();
    else if (launch.isolations.devin)
      clean_devin_once_tree_is_gone(launch.task->task_id, std::move(launch.child), std::move(launch.terminator),
                                    std::move(launch.isolations.devin));
    return fail(std::move(error));
  };

  // Read before registration, so that a process is never left registered
  // without its readers and watcher.
  std::optional<LocalExecutionBindingV1> binding;
  {
    auto slot = launch.task->execution_binding.lock();
    if (!slot) return abandon("read spawned execution binding: " + slot.error());
    binding = **slot;
  }
  if (!binding) return abandon("spawned Mission has no execution binding");

  core::UniqueFd stdin_pipe;
  if (launch.interactive_stdin) {
    if (!launch.child.stdin_pipe()) return abandon("capture harness stdin");
    stdin_pipe = std::move(launch.child.stdin_pipe());
  }
  // A pipe nobody writes to would keep the agent waiting for input.
  launch.child.stdin_pipe().reset();
  if (!launch.child.stdout_pipe()) return abandon("capture harness stdout");
  if (!launch.child.stderr_pipe()) return abandon("capture harness stderr");

  auto [sender, receiver] = child_control_channel();
  auto spawn_id = register_provider_process(*launch.task, launch.admitted_stop_word, std::move(sender),
                                            std::move(stdin_pipe), static_cast<uint32_t>(launch.child.pid()),
                                            launch.command_label);
  if (!spawn_id) return abandon(spawn_id.error());

  OutputCounter counter = new_output_counter();
  auto [out_sender, out_receiver] = end_of_stream_channel();
  auto [err_sender, err_receiver] = end_of_stream_channel();
  const std::string& task_id = launch.task->task_id;
  spawn_stripped_output_reader(std::move(launch.child.stdout_pipe()), launch.emit, task_id, *binding, counter,
                               std::move(out_sender), launch.driver);
  spawn_stripped_output_reader(std::move(launch.child.stderr_pipe()), launch.emit, task_id, *binding, counter,
                               std::move(err_sender), nullptr);

  ExitWatcherContext ctx{
      .control = std::move(receiver),
      .stdout_end = std::move(out_receiver),
      .stderr_end = std::move(err_receiver),
      .task_id = task_id,
      .execution_binding = *binding,
      .isolations = std::move(launch.isolations),
      .child = std::move(launch.child),
      .terminator = std::move(launch.terminator),
      .revoker = std::move(launch.revoker),
      .task = launch.task,
      .counter = counter,
      .sink = broadcast_exit_watcher_events(launch.emit),
      .driver = launch.driver,
      .on_exit_recorded = std::move(launch.on_exit_recorded),
      .on_tree_recorded = std::move(launch.on_tree_recorded),
  };
  spawn_supervised_exit_watcher(std::move(ctx)).detach();
  return *spawn_id;
}

}  // namespace local_harness
