/*
 * Exercises how a host proof batch is started, stopped and queued, and how its processes are
 * ended. A task holds one registration at a time; a stop of the task travels through that
 * registration's channel to whoever holds a receiver, and ending the registration closes the
 * channel. The admission tests check that waiters get their turn in arrival order and leave the
 * queue on a deadline or a stop. The last tests spawn real shells that ignore TERM, so they depend
 * on process groups and on shortened graces set for the whole process.
 */
#include "local_harness/proofs/proof_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "local_harness/runtime/process_group.hpp"
#include "local_harness/runtime/supervision.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::shared_ptr<LocalTask> make_task(const std::string& id) {
  return std::make_shared<LocalTask>(testing_support::task_record(id, "/r", "/w/" + id));
}

// Short graces, so the TERM-ignoring cases need not sit out seconds.
struct ShortGraces {
  ShortGraces() {
    auto s = default_process_group_system();
    s.term_grace = 300ms;
    s.kill_grace = 2s;
    set_process_group_system(s);
  }
  // The system settings are global, so the defaults must return before another test runs.
  ~ShortGraces() { set_process_group_system(default_process_group_system()); }
};

// Whether any process of the group is alive (not a zombie).
bool group_alive(uint32_t pgid) { return *signal_process_group(pgid, 0); }

TEST(ProofControl, OneRegistrationPerTaskAndStopsAlwaysReachIt) {
  auto task = make_task("t1");
  auto registered = register_proof_control(task);
  ASSERT_TRUE(registered) << registered.error();
  // Held in an optional so that reset() can end the registration at a chosen point.
  std::optional<ProofControlRegistration> first(std::move(*registered));
  EXPECT_TRUE(task->status().running);
  auto second = register_proof_control(task);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "task t1 already has a host proof batch running or awaiting admission");

  // A stop publishes through the slot; the registration sees it.
  EXPECT_FALSE(first->receiver().current());
  ASSERT_TRUE(kill_task(*task));
  EXPECT_TRUE(first->receiver().current());
  wait_for_proof_cancellation(first->receiver());

  // Ending it empties the slot; the stopped task refuses a new batch.
  first.reset();
  EXPECT_FALSE(task->status().running);
  auto after_stop = register_proof_control(task);
  ASSERT_FALSE(after_stop);
  EXPECT_EQ(after_stop.error(),
            "task t1 was stopped before its host proof batch registered; no proof command started");
}

TEST(ProofControl, EndingTheRegistrationClosesTheChannelForEveryWaiter) {
  auto task = make_task("t2");
  std::optional<ProofControlRegistration> registration;
  registration.emplace(*register_proof_control(task));
  // The waiter uses this copy after the registration is gone, so it must not depend on the
  // registration's own receiver.
  ProofCancelReceiver copy = registration->receiver();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    wait_for_proof_cancellation(copy);
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke);
  // Must come before join(): nothing else wakes the waiter.
  registration.reset();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(copy.current());  // closed, not stopped
  EXPECT_TRUE(copy.stopped_or_closed());
  // Unlike a stop, a plain end leaves the task open to a new batch.
  EXPECT_TRUE(register_proof_control(task));
}

TEST(ProofControl, StopsRacingRegistrationAreNeverLost) {
  for (int round = 0; round < 50; ++round) {
    auto task = make_task("race");
    std::optional<Result<ProofControlRegistration>> registered;
    // Either side may win. If registration comes first, the stop reaches its receiver; if the stop
    // comes first, registration is refused. The join ensures the stop has finished before either
    // result is checked.
    std::thread stopper([&] { (void)kill_task(*task); });
    registered.emplace(register_proof_control(task));
    stopper.join();
    if (*registered)
      EXPECT_TRUE((**registered).receiver().current()) << round;
    else
      EXPECT_NE(registered->error().find("was stopped before"), std::string::npos) << round;
  }
}

// Waits (bounded) until `n` callers are queued for the admission.
bool queued(ProofAdmission& admission, size_t n) {
  // 6000 polls of 10 ms give up after about a minute.
  for (int i = 0; i < 6000 && admission.waiting() != n; ++i) std::this_thread::sleep_for(10ms);
  return admission.waiting() == n;
}

TEST(ProofAdmission, FirstComeFirstServedAndWaitsEndEarly) {
  ProofAdmission admission;
  auto channel = proof_cancel_channel();
  const ProofCancelReceiver& open = channel.second;
  // While this guard is held, every later request has to queue.
  auto held = admission.acquire_until(open, Clock::now() + 1s);
  ASSERT_EQ(held.outcome, ProofAdmission::Outcome::Admitted);

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto got = admission.acquire_until(open, Clock::now() + 60s);
      ASSERT_EQ(got.outcome, ProofAdmission::Outcome::Admitted);
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // Without this wait the scheduler, not the loop, would decide the queue order that the final
    // check compares with 0, 1, 2.
    EXPECT_TRUE(queued(admission, i + 1u));  // queue them in turn
  }
  // A waiter whose deadline passes, and one that is stopped, leave the queue.
  auto late = admission.acquire_until(open, Clock::now() + 100ms);
  EXPECT_EQ(late.outcome, ProofAdmission::Outcome::TimedOut);
  EXPECT_EQ(admission.waiting(), 3u);
  // A channel of its own, so that the stop ends this one waiter and leaves the three on the open
  // channel queued.
  auto stop_channel = proof_cancel_channel();
  const ProofCancelReceiver& stopped = stop_channel.second;
  std::thread stopping([&admission, s = stop_channel.first] {
    (void)queued(admission, 4);  // the stopped waiter is in the queue
    s.send(true);
  });
  // With no deadline in reach, only the stop can end this wait.
  EXPECT_EQ(admission.acquire_until(stopped, Clock::time_point::max()).outcome, ProofAdmission::Outcome::Cancelled);
  stopping.join();
  EXPECT_EQ(admission.waiting(), 3u);

  // Admits the first waiter. Each one records its number while still holding its guard, which it
  // drops on leaving the lambda, so the vector shows the order of admission.
  held.guard.reset();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(admission.try_acquire());
}

TEST(ProofControl, SaturatingDeadlines) {
  auto now = Clock::now();
  // A plain addition would overflow the clock's range, so the result is held at its maximum.
  EXPECT_EQ(saturating_deadline(now, std::chrono::milliseconds::max()), Clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, 5ms), now + 5ms);
}

proc::Child spawn_shell(const std::string& script) {
  proc::Command cmd("/bin/sh", {"-c", script});
  cmd.env = proc::inherit_env({"PATH"});
  auto child = proc::spawn(cmd);
  // Throws because gtest's ASSERT macros need a function that returns void.
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

TEST(ProofControl, TerminationEndsRootAndEveryMemberOfItsGroup) {
  ShortGraces graces;
  fs::path ready = testing_support::make_temp_dir("term") / "ready";
  // The root ignores TERM; a grandchild ignores it too.
  proc::Child root = spawn_shell("trap '' TERM; sh -c \"trap '' TERM; sleep 300\" & touch " + ready.string() +
                                 "; while :; do sleep 1; done");
  uint32_t pgid = static_cast<uint32_t>(root.pid());
  core::UniqueFd pidfd = root.open_exit_pidfd();
  // The root touches the file after setting its own trap. An ignored signal stays ignored in child
  // processes, so the grandchild ignores TERM from its start.
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  auto done = terminate_proof_child(root, pidfd.get(), pgid);
  EXPECT_TRUE(done) << done.error();
  EXPECT_TRUE(root.reaped());
  EXPECT_FALSE(group_alive(pgid));
}

TEST(ProofControl, LingeringMembersOfAnExitedRootAreFenced) {
  ShortGraces graces;
  // The plain sleep ends on TERM, while the shell with the trap outlasts the TERM grace and has to
  // be killed. The root exits at once and leaves both behind in its group.
  proc::Child root = spawn_shell("sleep 300 & sh -c \"trap '' TERM; sleep 300\" & exit 0");
  uint32_t pgid = static_cast<uint32_t>(root.pid());
  ASSERT_TRUE(root.wait());
  std::this_thread::sleep_for(100ms);  // let the TERM trap be set
  auto fenced = stop_lingering_proof_process_group(pgid);
  ASSERT_TRUE(fenced) << fenced.error();
  EXPECT_TRUE(*fenced);
  EXPECT_FALSE(group_alive(pgid));
  // Nothing left: false, at once.
  EXPECT_FALSE(*stop_lingering_proof_process_group(pgid));

  // The guard's destructor has to kill this group, or the wait below would last the full 300
  // seconds.
  proc::Child guarded = spawn_shell("sleep 300");
  uint32_t guarded_group = static_cast<uint32_t>(guarded.pid());
  { ProofProcessGroupGuard guard(guarded_group); }
  ASSERT_TRUE(guarded.wait());
  EXPECT_EQ(guarded.cached_status()->signal(), SIGKILL);
}

}  // namespace
