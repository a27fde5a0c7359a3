// The sealed binding of a task: validation, advancing a recovered task's
// custody fence, and the re-arm of a recovered task.
#include "local_harness/isolation/execution_binding.hpp"

#include <gtest/gtest.h>

#include "core/guarded.hpp"
#include "isolation_fixture.hpp"
#include "local_harness/runtime/task_channels.hpp"

namespace {

using namespace local_harness;
using isolation_tests::binding;
using isolation_tests::kDigest;
using isolation_tests::task_with;

// Shared by several refusals below: a lower fence, another plan, no binding given for a bound
// task, and a binding given for an unbound one.
const std::string kRefusedR =
    "recovered worktree is bound to a different Mission identity or a non-advancing custody fence; archive it "
    "before retrying";
const std::string kTearingDown =
    "the Mission's previous provider process is still being torn down; refusing to restart execution until it is "
    "confirmed gone";
// Differs from the message above in its cause: here the stop word no longer matches the snapshot,
// with no provider process registered.
const std::string kStoppedMeanwhile =
    "the Mission was stopped while its recovered workspace was being prepared; refusing to restart execution";

TEST(ExecutionBinding, ValidationTrimsLowersAndRefusesWithOneMessage) {
  // The blanks include U+3000, so trimming has to handle Unicode space and not only ASCII. The
  // digest mixes cases and must come back in lower case, equal to kDigest.
  LocalExecutionBindingV1 given{1, " \u3000attempt-1\t", "\nplan_2 ",
                                "  0123456789ABCDEF0123456789ABCDEF0123456789abcdef0123456789ABCDEF ", 7};
  // Kept to show that validation returns a cleaned copy and leaves its argument as it was.
  const LocalExecutionBindingV1 before = given;
  auto ok = validate_execution_binding(given);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (LocalExecutionBindingV1{1, "attempt-1", "plan_2", kDigest, 7}));
  EXPECT_EQ(given, before);

  // Starts from a valid binding and lets the caller spoil one field, so a refusal can only come
  // from that field.
  auto with = [](auto change) {
    LocalExecutionBindingV1 b = binding();
    change(b);
    return validate_execution_binding(b);
  };
  using B = LocalExecutionBindingV1&;
  // The rows sit just past each limit: 129 bytes where 128 is the most, 63 and 65 digits around
  // the required 64, fence 0 and version 2. Blanks are trimmed only at the ends, so the one inside
  // "a b" is refused.
  const std::vector<std::pair<std::string, Result<LocalExecutionBindingV1>>> refused = {
      {"129 bytes", with([](B b) { b.attempt_id = std::string(129, 'a'); })},
      {"empty after trimming", with([](B b) { b.attempt_id = "  "; })},
      {"full stop", with([](B b) { b.attempt_id = "a.b"; })},
      {"non-ASCII letter", with([](B b) { b.plan_revision_id = "pl\xC3\xA4n"; })},
      {"inner blank", with([](B b) { b.plan_revision_id = "a b"; })},
      {"63 digits", with([](B b) { b.output_contract_digest = kDigest.substr(1); })},
      {"65 digits", with([](B b) { b.output_contract_digest = kDigest + "0"; })},
      {"a g", with([](B b) { b.output_contract_digest = "g" + kDigest.substr(1); })},
      {"fence 0", with([](B b) { b.custody_fence = 0; })},
      {"version 2", with([](B b) { b.version = 2; })},
  };
  for (const auto& [what, r] : refused) {
    ASSERT_FALSE(r) << what;
    // The message does not say which field was wrong, so the row's label is printed to tell the
    // cases apart.
    EXPECT_EQ(r.error(), kInvalidExecutionBinding) << what;
  }
  // The accepted side of the length limit, one byte shorter than the first refused row.
  EXPECT_TRUE(with([](B b) { b.attempt_id = std::string(128, 'a'); }));
}

TEST(ExecutionBinding, RecoveredTaskAtFenceFive) {
  struct Case {
    const char* what;
    std::optional<LocalExecutionBindingV1> given;
    bool running;
    std::optional<std::string> error;
    // The fence stored on the task after the call; a refusal must leave it at 5.
    uint64_t fence_after;
  } cases[] = {
      {"equal", binding(5), false, std::nullopt, 5},
      {"lower fence", binding(4), false, kRefusedR, 5},
      {"higher fence while running", binding(6), true,
       "cannot advance recovered Mission custody while its prior process is still running", 5},
      {"higher fence, other plan", binding(6, "plan-2"), false, kRefusedR, 5},
      {"none given", std::nullopt, false, kRefusedR, 5},
      {"higher fence", binding(6), false, std::nullopt, 6},
  };
  for (const auto& c : cases) {
    // A new task for each row, because a successful advance changes the stored binding.
    auto task = task_with(binding(5));
    // Filling the control slot with a channel is what makes the task count as running.
    if (c.running) **task->control.lock() = child_control_channel().first;
    auto r = update_recovered_execution_binding(*task, c.given);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      // Only an advance reports the binding it replaced.
      EXPECT_EQ(*r, c.fence_after == 6 ? std::optional(binding(5)) : std::nullopt) << c.what;
    }
    // Checked after refusals too, so a fence written before the checks were finished would show up
    // here.
    EXPECT_EQ((*task->execution_binding.lock())->value().custody_fence, c.fence_after) << c.what;
  }

  // With no binding on either side there is nothing to compare and the call succeeds. An unbound
  // task does not adopt a binding offered later; it refuses it.
  auto unbound = task_with(std::nullopt);
  auto nothing = update_recovered_execution_binding(*unbound, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
  EXPECT_EQ(update_recovered_execution_binding(*unbound, binding(6)).error(), kRefusedR);

  // A poisoned lock comes back as an error even though the higher fence offered here would
  // otherwise be accepted.
  auto poisoned = task_with(binding(5));
  isolation_tests::poison(poisoned->execution_binding);
  EXPECT_EQ(update_recovered_execution_binding(*poisoned, binding(6)).error(), core::kPoisonedLock);
}

TEST(ExecutionBinding, RearmClearsTheStopBitOnlyWhileTheSnapshotHolds) {
  // Stopped earlier, no provider process registered: the guard passes and
  // the re-arm clears bit 0.
  auto task = task_with(binding());
  advance_stop_word(task->stop_word);
  // The snapshot is the whole stop word, and both calls below get the same value. The re-arm
  // compares it with the live word, so a stop in between cannot be wiped out.
  uint64_t snapshot = task->stop_word.load();
  ASSERT_EQ(snapshot & kStopRequested, 1u);
  EXPECT_TRUE(ensure_task_can_be_rearmed(*task, snapshot));
  EXPECT_TRUE(rearm_task_after_authorized_prepare(*task, snapshot));
  // Only bit 0 goes; the remaining bits must survive the re-arm.
  EXPECT_EQ(task->stop_word.load(), snapshot & ~kStopRequested);

  // A stop between the snapshot and the re-arm: refused, bit 0 stays set.
  snapshot = task->stop_word.load();
  EXPECT_TRUE(ensure_task_can_be_rearmed(*task, snapshot));
  // Moves the word on after the guard has already passed, so the refusal below comes from the
  // re-arm's own check.
  advance_stop_word(task->stop_word);
  const uint64_t stopped = task->stop_word.load();
  EXPECT_EQ(rearm_task_after_authorized_prepare(*task, snapshot).error(), kStoppedMeanwhile);
  // A refused re-arm must not write to the word, otherwise the newer stop would be lost.
  EXPECT_EQ(task->stop_word.load(), stopped);
  EXPECT_EQ(stopped & kStopRequested, 1u);
}

TEST(ExecutionBinding, RegisteredProviderBlocksTheRearmOnlyWhenStoppedOrStranded) {
  auto task = task_with(binding());
  **task->control.lock() = child_control_channel().first;
  // Registered, never stopped, authority intact: passes.
  EXPECT_TRUE(ensure_task_can_be_rearmed(*task, task->stop_word.load()));
  // The stop bit was never set, so the re-arm succeeds here while a process is still registered.
  EXPECT_TRUE(rearm_task_after_authorized_prepare(*task, task->stop_word.load()));

  // Neither the snapshot nor the live word carries a stop here, so the flag alone causes the
  // refusal once a process is registered.
  task->provider_stranded.store(true);
  EXPECT_EQ(ensure_task_can_be_rearmed(*task, 0).error(), kTearingDown);
  EXPECT_EQ(rearm_task_after_authorized_prepare(*task, 0).error(), kTearingDown);
  task->provider_stranded.store(false);

  // A stop in the snapshot, or one requested since.
  EXPECT_EQ(ensure_task_can_be_rearmed(*task, 1).error(), kTearingDown);
  advance_stop_word(task->stop_word);
  // The snapshot of 0 shows no stop, so this refusal comes from reading the live word.
  EXPECT_EQ(ensure_task_can_be_rearmed(*task, 0).error(), kTearingDown);
  const uint64_t word = task->stop_word.load();
  // The snapshot is current this time, which rules out a mismatch: the registered process together
  // with the stop bit is what blocks.
  EXPECT_EQ(rearm_task_after_authorized_prepare(*task, word).error(), kTearingDown);
  EXPECT_EQ(task->stop_word.load(), word);

  // The re-arm leaves the stranded flag alone.
  auto stranded = task_with(binding());
  // No process is registered on this task, and without one the flag does not block the re-arm.
  stranded->provider_stranded.store(true);
  EXPECT_TRUE(rearm_task_after_authorized_prepare(*stranded, 0));
  EXPECT_TRUE(stranded->provider_stranded.load());
}

TEST(ExecutionBinding, PoisonedProcessControlCountsAsRegistered) {
  auto task = task_with(binding());
  // With the lock poisoned the guard cannot tell whether a process is registered, so it assumes
  // one is: it passes without a stop and refuses with one.
  isolation_tests::poison(task->control);
  EXPECT_TRUE(ensure_task_can_be_rearmed(*task, 0));
  EXPECT_EQ(ensure_task_can_be_rearmed(*task, 1).error(), kTearingDown);
  // The guard passes for this same snapshot, but the re-arm still fails and reports the poisoned
  // lock itself.
  EXPECT_EQ(rearm_task_after_authorized_prepare(*task, 0).error(), core::kPoisonedLock);
}

}  // namespace
