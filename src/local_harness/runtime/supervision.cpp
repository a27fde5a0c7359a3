#include "local_harness/runtime/supervision.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/os.hpp"
#include "core/process_tree.hpp"

namespace local_harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- Registration and stop requests ----------------------------------------------

Result<uint64_t> register_provider_process(LocalTask& task, uint64_t admitted_stop_word, ChildControlSender control,
                                           core::UniqueFd stdin_pipe, uint32_t pid, std::string command) {
  auto control_slot = task.control.lock();
  if (!control_slot) return fail(control_slot.error());
  if (task.stop_word.load() != admitted_stop_word) return fail(kStoppedWhileStarting);
  if ((*control_slot)->has_value()) return fail("task " + task.task_id + " already has a running process");
  auto stdin_slot = task.stdin.lock();
  if (!stdin_slot) return fail(stdin_slot.error());
  auto pid_slot = task.pid.lock();
  if (!pid_slot) return fail(pid_slot.error());
  auto start_slot = task.pid_start_time.lock();
  if (!start_slot) return fail(start_slot.error());
  auto tree_slot = task.process_tree.lock();
  if (!tree_slot) return fail(tree_slot.error());
  auto command_slot = task.command.lock();
  if (!command_slot) return fail(command_slot.error());

  **control_slot = std::move(control);
  if (stdin_pipe)
    **stdin_slot = StdinWriter(std::move(stdin_pipe));
  else
    (*stdin_slot)->reset();
  **pid_slot = pid;
  // Our own unreaped child: its start time can be read until it is reaped.
  **start_slot = process_start_time(pid);
  // Its folder or mark; what the census finds later is added as it goes.
  if (auto tree = proc::tree_record(static_cast<pid_t>(pid)))
    **tree_slot = persisted_tree(*tree);
  else
    (*tree_slot)->reset();
  **command_slot = std::move(command);
  return task.spawn_generation.fetch_add(1) + 1;
}

void record_process_tree(LocalTask& task, uint32_t pid) {
  auto tree = proc::tree_record(static_cast<pid_t>(pid));
  if (!tree) return;
  auto recorded = task.pid.lock();
  if (!recorded || **recorded != pid) return;
  if (auto slot = task.process_tree.lock()) **slot = persisted_tree(*tree);
}

namespace {

constexpr const char* kRecoveredStop = "terminate recovered Codex process: ";

// Whether the tree has no live member left within `limit` (probed every
// 25 ms, at least once).
bool tree_ends_within(proc::TrackedTree& tree, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (proc::signal_tree(tree, 0)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// A restored task has no supervisor: the process tree of its recorded pid,
// followed again since the restore, is ended here as the supervisor ends a
// live one: TERM to every member, KILL to what is left after the grace, and
// success only once nothing of it runs. A pid that cannot be confirmed as the
// task's agent is left alone, and the stop is not answered as done.
Status stop_recovered_tree(LocalTask& task, const LocalTask::RecordedProcess& recorded) {
  const uint32_t pid = *recorded.pid;
  const std::optional<uint64_t> start_time = recorded.start_time;
  if (!proc::is_signallable_pid(pid)) return {};
  if (recorded_pid_state(pid, start_time) == RecordedPid::Unconfirmed)
    return fail(std::string(kRecoveredStop) + "process " + std::to_string(pid) +
                " is still running but cannot be confirmed as this task's agent; it was not signalled");
  std::shared_ptr<proc::TrackedTree> tree = task.recovered_tree_of(pid);
  if (!tree) return {};
  const ProcessGroupSystem sys = current_process_group_system();
  if (proc::signal_tree(*tree, SIGTERM) && !tree_ends_within(*tree, sys.term_grace)) {
    (void)proc::signal_tree(*tree, SIGKILL);
    if (!tree_ends_within(*tree, sys.kill_grace))
      return fail(std::string(kRecoveredStop) + "the process tree of " + std::to_string(pid) +
                  " remained alive after TERM and KILL");
  }
  // Nothing of it is left: its empty folder goes with it, and the task
  // forgets its pid as it does when a live agent ends.
  if (auto slot = task.recovered_tree.lock(); slot && **slot == tree) (*slot)->reset();
  (void)task.forget_recorded_process(recorded);
  return {};
}

}  // namespace

Status kill_task(LocalTask& task) {
  advance_stop_word(task.stop_word);

  std::optional<ChildControlSender> sender;
  {
    auto control = task.control.lock();
    if (!control) return fail(control.error());
    sender = **control;
  }
  if (sender) (void)sender->send();  // a supervisor that already ended is no error

  {
    auto proof = task.proof_cancel.lock();
    if (!proof) return fail(proof.error());
    if (**proof) (*proof)->value().send(true);
  }
  if (sender) return {};

  LocalTask::RecordedProcess recorded;
  {
    auto pid = task.pid.lock();
    if (!pid) return fail(pid.error());
    recorded.pid = **pid;
    auto start = task.pid_start_time.lock();
    if (!start) return fail(start.error());
    recorded.start_time = **start;
    auto tree = task.process_tree.lock();
    if (!tree) return fail(tree.error());
    recorded.tree = **tree;
  }
  if (!recorded.pid) return {};
  return stop_recovered_tree(task, recorded);
}

Result<bool> stop_provider_spawn_if_current(LocalTask& task, uint64_t spawn_id) {
  auto control = task.control.lock();
  if (!control) return fail(control.error());
  if (task.spawn_generation.load() != spawn_id || !(*control)->has_value()) return false;
  advance_stop_word(task.stop_word);
  (void)(*control)->value().send();
  return true;
}

void finish_provider_supervision(LocalTask& task, bool group_confirmed_gone) {
  // The control channel goes last: once it is gone the task counts as
  // stopped and a new process may register at once, so nothing of this
  // process may be cleared after that (it would be the new one's input or
  // pid).
  if (auto writer = task.stdin.lock()) (*writer)->reset();
  if (group_confirmed_gone) {
    if (auto pid = task.pid.lock()) {
      (*pid)->reset();
      if (auto start = task.pid_start_time.lock()) (*start)->reset();
      if (auto tree = task.process_tree.lock()) (*tree)->reset();
    }
    if (auto control = task.control.lock()) (*control)->reset();
  }
}

// --- The supervision wait ----------------------------------------------------------------

std::optional<acp_driver::AcpOutcome> acp_driver_outcome(const SharedAcpDriver& driver) {
  if (!driver) return std::nullopt;
  auto locked = driver->lock();
  if (!locked) return std::nullopt;
  return (*locked)->outcome();
}

namespace {

// Whether the unreaped root (or the reaper that ends with it) still exists
// for signal 0 (a permission error counts as an answer).
bool root_answers_probe(const proc::Child& child) {
  pid_t pid = child.waited_pid();
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// How often the wait looks without a descriptor to sleep on, and while a
// Devin driver's phase (which wakes nothing) must be watched.
constexpr auto kTick = 100ms;
// The longest sleep while both the exit and a stop wake the wait: only a
// safety net.
constexpr auto kWokenWaitCap = 1s;
// The census of the tree is taken at the wakes, at most this often; members
// worth recording for a restart are handed on at most this often.
constexpr auto kCensusSpacing = 1s;
constexpr auto kTreeSaveSpacing = 10s;

struct Waiter {
  proc::Child& child;
  ChildControlReceiver& control;
  const SharedAcpDriver& driver;
  const LostGroupTerminator& terminator;
  SupervisionGraces graces;
  const std::function<void()>& tree_grew;
  SupervisedChildExit exit;
  core::UniqueFd pidfd = child.open_exit_pidfd();
  std::optional<Clock::time_point> last_census{}, last_save{};
  uint64_t saved_generation = 0;

  // The census of the running child's tree: every process seen now stays
  // within reach of the stop, whatever it does next.
  void take_census() {
    const auto now = Clock::now();
    if (last_census && now - *last_census < kCensusSpacing) return;
    last_census = now;
    const proc::TreeCensus census = proc::census_tree(child.pid());
    if (census.recorded_generation == saved_generation || !tree_grew) return;
    if (last_save && now - *last_save < kTreeSaveSpacing) return;
    saved_generation = census.recorded_generation;
    last_save = now;
    tree_grew();
  }

  // Sleeps until the child ends, a stop request waits (when `stops` is set)
  // or `limit` passes; an interrupted or failed poll just ends the sleep
  // early, the caller looks again.
  void sleep_until_woken(std::chrono::milliseconds limit, bool stops) {
    pollfd fds[3];
    nfds_t count = 0;
    if (pidfd) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
    // A walked root's end too: its reaper may be held stopped, and only the
    // wait lets it go on to reap the root and end.
    if (child.root_exit_fd() >= 0) fds[count++] = pollfd{child.root_exit_fd(), POLLIN, 0};
    if (stops && control.wake_fd() >= 0) fds[count++] = pollfd{control.wake_fd(), POLLIN, 0};
    if (::poll(fds, count, static_cast<int>(limit.count())) < 0 && errno != EINTR)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(limit, kTick));
  }

  void lost(std::optional<std::string> reap_error, bool terminated) {
    Status cleaned = terminator ? terminator(child) : Status{};
    if (!cleaned) {
      exit.cleanup_error =
          reap_error ? "provider root unobservable (" + *reap_error + "); " + cleaned.error() : cleaned.error();
    }
    exit.process_lost = true;
    exit.terminated = terminated;
  }

  // The supervisor ends a process that is still running.
  void end_running() {
    if (auto r = terminate_supervised_process_tree(child, false); !r) exit.cleanup_error = r.error();
    exit.terminated = true;
  }

  void natural_exit(const proc::ExitStatus& status) {
    auto cleaned = terminate_supervised_process_tree(child, true);
    if (!cleaned) {
      exit.cleanup_error = cleaned.error();
      exit.terminated = true;
      return;
    }
    exit.observed_exit_code = status.code() ? *status.code() : -1;
  }

  void stop() {
    if (driver) {
      if (auto locked = driver->lock()) (void)(*locked)->cancel();
      // Give the agent a moment to end its turn and exit by itself.
      const auto deadline = Clock::now() + graces.cancel;
      while (true) {
        auto polled = child.try_wait();
        if (!polled || *polled) break;
        const auto now = Clock::now();
        if (now >= deadline) break;
        sleep_until_woken(std::min<std::chrono::milliseconds>(
                              std::chrono::ceil<std::chrono::milliseconds>(deadline - now), pidfd ? kTick : 50ms),
                          false);
      }
    }
    auto polled = child.try_wait();
    if (!polled) return lost(std::nullopt, true);
    if (*polled || root_answers_probe(child)) return end_running();
    lost(std::nullopt, true);
  }

  bool stop_requested() { return control.try_recv() == RecvOutcome::Message; }

  void run() {
    // Both the exit and a stop request wake the wait at once where the
    // descriptors exist; a driver's phase is looked at on the tick.
    const bool woken = pidfd && control.wake_fd() >= 0;
    std::optional<Clock::time_point> finished_since;
    while (true) {
      if (stop_requested()) return stop();
      auto polled = child.try_wait();
      if (!polled) return lost(polled.error(), false);
      if (*polled) return natural_exit(**polled);
      if (!root_answers_probe(child)) return lost(std::nullopt, false);
      if (driver) {
        if (auto locked = driver->lock(); locked && (*locked)->phase() == acp_driver::AcpPhase::Finished) {
          // The turn is over: the agent gets a while to leave by itself.
          if (!finished_since)
            finished_since = Clock::now();
          else if (Clock::now() - *finished_since >= graces.turn_end)
            return end_running();
        }
      }
      take_census();
      sleep_until_woken(woken && !driver ? kWokenWaitCap : kTick, true);
    }
  }
};

}  // namespace

SupervisedChildExit wait_for_supervised_child_with(proc::Child& child, ChildControlReceiver& control,
                                                   const SharedAcpDriver& driver, const LostGroupTerminator& terminator,
                                                   SupervisionGraces graces, const std::function<void()>& tree_grew) {
  Waiter waiter{child, control, driver, terminator, graces, tree_grew, {}};
  waiter.run();
  waiter.exit.acp_outcome = acp_driver_outcome(driver);
  return std::move(waiter.exit);
}

}  // namespace local_harness
