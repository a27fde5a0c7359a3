/*
 * Waits on a proof's child process and ends it within fixed time limits. Registering a batch
 * leaves the sending end of a channel in the task's slot and gives the batch the receiving end,
 * which wait_for_proof_child polls beside the child to report what happened first. Ending goes
 * through terminate_proof_child, which signals, reaps the root and then clears what is left of the
 * group. ProofProcessGroupGuard keeps the group noted for a kill meanwhile, until cleanup_suffix
 * sees a termination without errors and disarms it.
 */
#include "local_harness/proofs/proof_control.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <thread>
#include <vector>

#include "core/exit_kill.hpp"
#include "core/text.hpp"
#include "local_harness/runtime/process_group.hpp"

namespace local_harness {

namespace {

constexpr std::chrono::milliseconds kProbeSpacing{25};

// The longest a wait sleeps before it looks at the child again: with a pidfd
// a minute (the pidfd wakes it), without one 25 ms, and behind a reaper held
// stopped after the child ended, which a member may stop again unseen,
// kHeldReaperSpacing.
int64_t look_spacing_ms(const proc::Child& child, int pidfd) {
  const int64_t cap = pidfd >= 0 ? 60'000 : kProbeSpacing.count();
  if (child.root_ended_before_reaper()) return std::min<int64_t>(cap, proc::Child::kHeldReaperSpacing.count());
  return cap;
}

}  // namespace

Clock::time_point saturating_deadline(Clock::time_point from, std::chrono::milliseconds limit) {
  // The limit is compared with the room left instead of adding first, because the sum itself could
  // overflow. A limit of milliseconds::max() therefore returns the clock's maximum.
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
  if (limit >= room) return Clock::time_point::max();
  return from + limit;
}

uint64_t whole_ms(Clock::duration d) {
  // The cast truncates toward zero, so 1.9 ms counts as 1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

ProofControlRegistration::~ProofControlRegistration() {
  if (!task_) return;  // moved from
  // Declared ahead of the if so that it outlives the lock guard, which ends with that statement.
  // If the lock fails, the slot is left as it is.
  std::optional<ProofCancelSender> sender;
  if (auto slot = task_->proof_cancel.lock()) sender = std::exchange(**slot, std::nullopt);
  // Dropped outside the lock: the last sender closes the channel.
}

Result<ProofControlRegistration> register_proof_control(std::shared_ptr<LocalTask> task) {
  // Held until the return, which makes the stop check, the occupied check and the store one step
  // for whoever else takes this lock.
  auto slot = task->proof_cancel.lock();
  if (!slot) return fail("register proof cancellation: " + slot.error());
  if (task->stop_word.load() & kStopRequested)
    return fail("task " + task->task_id +
                " was stopped before its host proof batch registered; no proof command started");
  if (**slot) return fail("task " + task->task_id + " already has a host proof batch running or awaiting admission");
  auto [sender, receiver] = proof_cancel_channel();
  **slot = std::move(sender);
  // The guard still holds a lock inside the task here; the registration being returned now owns
  // the task and keeps it alive until the guard is gone.
  return ProofControlRegistration(std::move(task), std::move(receiver));
}

void wait_for_proof_cancellation(const ProofCancelReceiver& receiver) {
  // The state decides, not the poll result, so an interrupted poll simply leads to another look.
  while (!receiver.stopped_or_closed()) {
    pollfd p{receiver.wake_fd(), POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
}

Result<bool> wait_for_child_exit(proc::Child& child, int pidfd, std::chrono::milliseconds limit) {
  auto deadline = saturating_deadline(Clock::now(), limit);
  while (true) {
    // The child is looked at before the deadline, so a limit of 0 still reaps one that has already
    // exited.
    auto reaped = child.try_wait();
    if (!reaped) return fail(reaped.error());
    if (*reaped) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up: with 0.3 ms left, truncation would give a timeout of 0 and spin until the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int timeout = static_cast<int>(std::min<int64_t>(left, look_spacing_ms(child, pidfd)));
    if (pidfd >= 0) {
      // A walked root's end too: its reaper may be held stopped (see
      // proc::Child::root_exit_fd).
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {child.root_exit_fd(), POLLIN, 0}};
      // poll skips entries with a negative descriptor, so a child without a root exit descriptor
      // needs no case of its own. A signal interrupting the poll only causes another round.
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return fail(core::last_os_error());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    }
  }
}

Result<bool> wait_for_process_group_shutdown(uint32_t pgid, std::chrono::milliseconds timeout) {
  auto deadline = saturating_deadline(Clock::now(), timeout);
  while (true) {
    auto live = signal_process_group(pgid, 0);
    if (!live) return fail(live.error());
    if (!*live) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kProbeSpacing);
  }
}

Result<bool> stop_lingering_proof_process_group(uint32_t pgid) {
  auto graces = current_process_group_system();
  auto live = signal_process_group(pgid, 0);
  if (!live) return fail(live.error());
  if (!*live) return false;
  // The group can empty between the probe and this signal; that counts as nothing having had to be
  // stopped.
  live = signal_process_group(pgid, SIGTERM);
  if (!live) return fail(live.error());
  if (!*live) return false;
  auto gone = wait_for_process_group_shutdown(pgid, graces.term_grace);
  if (!gone) return fail(gone.error());
  if (*gone) return true;
  // Whether KILL still found a member is not examined: if the group is already empty, the first
  // probe of the wait below answers true.
  live = signal_process_group(pgid, SIGKILL);
  if (!live) return fail(live.error());
  gone = wait_for_process_group_shutdown(pgid, graces.kill_grace);
  if (!gone) return fail(gone.error());
  if (*gone) return true;
  return fail("proof process group " + std::to_string(pgid) + " remained alive after bounded TERM/KILL cleanup");
}

Status terminate_proof_child(proc::Child& child, int pidfd, std::optional<uint32_t> pgid) {
  auto graces = current_process_group_system();
  // Failures are collected rather than returned at once, so that one failed step does not keep the
  // group cleanup at the end from running.
  std::vector<std::string> errors;
  if (pgid) {
    auto sent = signal_process_group(*pgid, SIGTERM);
    if (!sent) {
      errors.push_back(sent.error());
      (void)child.kill();
    }
  } else {
    (void)child.kill();
  }
  auto exited = wait_for_child_exit(child, pidfd, graces.term_grace);
  if (!exited) {
    errors.push_back("reap proof root after TERM: " + exited.error());
  } else if (!*exited) {
    if (pgid) {
      auto sent = signal_process_group(*pgid, SIGKILL);
      if (!sent) errors.push_back(sent.error());
    }
    (void)child.kill();
    exited = wait_for_child_exit(child, pidfd, graces.kill_grace);
    if (!exited)
      errors.push_back("reap proof root after KILL: " + exited.error());
    else if (!*exited)
      errors.push_back("proof root did not exit within " + std::to_string(graces.kill_grace.count()) + "ms of KILL");
  }
  // Runs however the root ended, since members of the group can outlive it.
  if (pgid) {
    auto fenced = stop_lingering_proof_process_group(*pgid);
    if (!fenced) errors.push_back(fenced.error());
  }
  if (errors.empty()) return {};
  return fail(text::join(errors, "; "));
}

ProofWait wait_for_proof_child(proc::Child& child, int pidfd, const ProofCancelReceiver& cancel,
                               Clock::time_point deadline) {
  while (true) {
    // When a stop and an exit coincide, the stop wins and the child has not been reaped here, so
    // the caller still has to end and reap it.
    if (cancel.stopped_or_closed()) return {ProofWake::Cancelled, {}};
    auto reaped = child.try_wait();
    if (!reaped) return {ProofWake::WaitFailed, reaped.error()};
    if (*reaped) return {ProofWake::Exited, {}};
    auto now = Clock::now();
    if (now >= deadline) return {ProofWake::TimedOut, {}};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // The returned events are not read; each wake goes back to the checks above, which keeps their
    // order the same whichever descriptor fired.
    std::vector<pollfd> fds{{cancel.wake_fd(), POLLIN, 0}};
    // A walked root's end wakes it too: its reaper may be held stopped (see
    // proc::Child::root_exit_fd).
    if (pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
    if (child.root_exit_fd() >= 0) fds.push_back({child.root_exit_fd(), POLLIN, 0});
    const int64_t cap = look_spacing_ms(child, pidfd);
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left, cap))) < 0 && errno != EINTR)
      return {ProofWake::WaitFailed, core::last_os_error()};
  }
}

std::string cleanup_suffix(const Status& terminated, ProofProcessGroupGuard& guard, std::string_view prefix) {
  // After a failed termination the guard stays armed, so destroying it still sends the kill.
  if (terminated) {
    guard.disarm();
    return "";
  }
  return std::string(prefix) + terminated.error();
}

ProofProcessGroupGuard::ProofProcessGroupGuard(uint32_t pgid) : pgid_(pgid) {
  proc::note_exit_kill(static_cast<pid_t>(pgid));
}

void ProofProcessGroupGuard::disarm() {
  if (pgid_) (void)proc::forget_exit_kill(static_cast<pid_t>(*pgid_));
  // Emptied so that a second disarm, or the destructor, does nothing.
  pgid_.reset();
}

ProofProcessGroupGuard::~ProofProcessGroupGuard() {
  if (pgid_) (void)proc::kill_noted(static_cast<pid_t>(*pgid_));
}

}  // namespace local_harness
