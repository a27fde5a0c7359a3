#pragma once
// Ties a running proof batch to its task, so that stopping the Mission
// reaches the batch at once and a task never runs two batches, and bounds how
// a proof process and its whole process group are ended.
//
// Every proof command and dependency install leads a process group of its
// own, so its process id is also its group id.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/os.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "local_harness/runtime/task_channels.hpp"

namespace local_harness {

using Clock = std::chrono::steady_clock;

// now + limit, held at the clock's end instead of wrapping for huge limits.
Clock::time_point saturating_deadline(Clock::time_point from, std::chrono::milliseconds limit);
// Whole milliseconds of a duration, negative ones as 0.
uint64_t whole_ms(Clock::duration d);

// The batch's hold on its task: while it lives the task's proof slot holds
// the sending end of the cancellation channel. Ending it empties the slot,
// which closes the channel.
class ProofControlRegistration {
 public:
  ProofControlRegistration(std::shared_ptr<LocalTask> task, ProofCancelReceiver receiver)
      : task_(std::move(task)), receiver_(std::move(receiver)) {}
  ProofControlRegistration(ProofControlRegistration&& other) noexcept = default;
  ProofControlRegistration& operator=(ProofControlRegistration&&) = delete;
  ProofControlRegistration(const ProofControlRegistration&) = delete;
  ~ProofControlRegistration();

  const ProofCancelReceiver& receiver() const { return *receiver_; }
  LocalTask& task() const { return *task_; }

 private:
  std::shared_ptr<LocalTask> task_;
  std::optional<ProofCancelReceiver> receiver_;
};

// Refused while the task is stopped (bit 0 of its stop word, read under the
// slot's lock, so a stop either reaches the registration or refuses it) and
// while another batch holds the slot.
Result<ProofControlRegistration> register_proof_control(std::shared_ptr<LocalTask> task);

// Waits until the Mission is stopped or the channel closed.
void wait_for_proof_cancellation(const ProofCancelReceiver& receiver);

// Waits up to `limit` for the child to exit and reaps it: true when it was
// reaped, false at the deadline, or the wait's error text.
Result<bool> wait_for_child_exit(proc::Child& child, int pidfd, std::chrono::milliseconds limit);

// Ends a root that must stop: TERM to its group (KILL to the root alone
// without a group), 2 s for the root, then KILL to group and root and 2 s
// more, then the group's lingering members are fenced. Nothing when every
// step went well, else the failures joined with "; ".
Status terminate_proof_child(proc::Child& child, int pidfd, std::optional<uint32_t> pgid);

// Fences the members of a group whose root already exited: TERM, 2 s, KILL,
// 2 s. True when live members had to be stopped, false when none were left,
// or an error text.
Result<bool> stop_lingering_proof_process_group(uint32_t pgid);

// Probes the group every 25 ms until it has no live member (true) or the
// timeout passed (false); at least one probe.
Result<bool> wait_for_process_group_shutdown(uint32_t pgid, std::chrono::milliseconds timeout);

// The first of three events of a running proof child, examined in this
// fixed order after every wake: the Mission stopped (or its channel closed),
// the child exited (it is then reaped), the deadline passed.
enum class ProofWake { Cancelled, Exited, WaitFailed, TimedOut };
struct ProofWait {
  ProofWake wake;
  std::string error;  // for WaitFailed
};
ProofWait wait_for_proof_child(proc::Child& child, int pidfd, const ProofCancelReceiver& cancel,
                               Clock::time_point deadline);

// Armed right after a launch; dropping it armed sends KILL to the group.
// While armed, the group is killed with its whole tree at the program's exit
// (proc::kill_all_noted).
class ProofProcessGroupGuard {
 public:
  explicit ProofProcessGroupGuard(uint32_t pgid);
  ProofProcessGroupGuard(const ProofProcessGroupGuard&) = delete;
  ProofProcessGroupGuard& operator=(const ProofProcessGroupGuard&) = delete;
  ~ProofProcessGroupGuard();
  void disarm();
  bool armed() const { return pgid_.has_value(); }

 private:
  std::optional<uint32_t> pgid_;
};

// The tail of an outcome message after a termination: empty when it went
// well (the guard is then disarmed), else the prefix and its errors.
std::string cleanup_suffix(const Status& terminated, ProofProcessGroupGuard& guard, std::string_view prefix);

// Runs `body` on a thread of its own and answers its value once that thread
// has been joined; an exception it throws is thrown again here. Joined rather
// than awaited through a std::future: the join is what makes everything the
// thread did, its captures' destruction included, visibly happen before the
// caller goes on (a future's wait is hidden from the thread sanitizer).
template <class Body>
std::invoke_result_t<Body&> run_on_joined_thread(Body body) {
  std::optional<std::invoke_result_t<Body&>> value;
  std::exception_ptr thrown;
  std::thread([&value, &thrown, body = std::move(body)]() mutable {
    try {
      value.emplace(body());
    } catch (...) {
      thrown = std::current_exception();
    }
  }).join();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*value);
}

}  // namespace local_harness
