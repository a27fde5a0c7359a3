// The task table, the status the web interface reads, and input to an agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/panic.hpp"
#include "core/process.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
using testing_support::make_temp_dir;

// The record the tests in this file start from. The id also ends the branch name, so "t1" gives
// "tessivar-local-t1". The first test compares the port, base, roots and branch as literal JSON,
// so a changed default here breaks that text. Pid, command and claims are left for each test to
// set.
PersistedTask saved(const std::string& id, fs::path worktree = "/w") {
  PersistedTask t = testing_support::task_record(id, "/r", std::move(worktree), "tessivar-local-" + id, "abc");
  t.port = 4242;
  return t;
}

TEST(TaskTable, StatusKeysInOrderAndTableOperations) {
  LocalHarnessState state;
  EXPECT_TRUE(list_tasks(state)->empty());
  std::vector<fs::path> noted;
  // The noter is a hook outside the state, and this lambda holds a reference to the local vector.
  // It is taken out again right after the one insert, so that no later insert calls it once the
  // vector is gone.
  set_checkout_root_noter([&](const fs::path& p) { noted.push_back(p); });
  ASSERT_TRUE(state.insert_task(std::make_unique<LocalTask>(saved("t1"))));
  set_checkout_root_noter(nullptr);
  EXPECT_EQ(noted, (std::vector<fs::path>{"/r", "/w"}));

  auto status = task_status(state, "t1");
  ASSERT_TRUE(status) << status.error();
  // Comparing the dumped text, not parsed values, fixes the order of the keys too, and shows that
  // an unset command or exit status is written as null instead of being left out.
  EXPECT_EQ(to_json(*status).dump(),
            R"({"task_id":"t1","repo_full_name":"o/r","repo_root":"/r","worktree_path":"/w",)"
            R"("branch":"tessivar-local-t1","base_sha":"abc","port":4242,"command":null,"running":false,)"
            R"("exit_status":null})");
  EXPECT_EQ(task_status(state, "T1").error(), "task T1 not found");

  // A replaced record stays valid for those who hold it.
  auto first = *state.get_task("t1");
  // The same id again: the insert succeeds and replaces the record, which is why the list below
  // still has one entry.
  PersistedTask second = saved("t1");
  second.command = "codex";
  second.exit_status = -1;
  // The byte 0xff cannot occur in UTF-8. The status shows U+FFFD (EF BF BD) in its place, so the
  // path there is text and may differ from the one on disk.
  second.worktree_path = std::string("/w/\xff");
  ASSERT_TRUE(state.insert_task(std::make_unique<LocalTask>(second)));
  EXPECT_EQ(first->status().command, std::nullopt);
  auto list = list_tasks(state);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].command, "codex");
  EXPECT_EQ((*list)[0].exit_status, -1);
  EXPECT_EQ((*list)[0].worktree_path, "/w/\xEF\xBF\xBD");

  auto removed = state.remove_task("t1");
  // The outer result tells whether the call worked, the inner one whether a record was there.
  // Removing an absent task is therefore a success that holds false, while getting one is an
  // error.
  ASSERT_TRUE(removed && *removed);
  EXPECT_FALSE(*state.remove_task("t1"));
  EXPECT_EQ(state.get_task("t1").error(), "task t1 not found");
}

TEST(TaskTable, RecordedPidsAreProbedOnlyWhenTheyCanBeTheTasksAgent) {
  fs::path worktree = make_temp_dir("worktree");
  LocalHarnessState state;
  // Values that must never be probed: a probe of any of them as root would
  // succeed (our group, init, every process, ourselves).
  const uint64_t never[] = {0, 1, 4294967295u, static_cast<uint64_t>(::getpid())};
  // 4294967295 fits the record's 32-bit field but becomes -1 as a signed pid, which kill() takes
  // to mean every process it may signal.
  for (uint64_t pid : never) {
    PersistedTask t = saved("p" + std::to_string(pid), worktree);
    t.pid = static_cast<uint32_t>(pid);
    ASSERT_TRUE(state.insert_task(std::make_unique<LocalTask>(t)));
    EXPECT_FALSE(task_status(state, t.task_id)->running) << pid;
    EXPECT_EQ(recorded_pid_state(pid, std::nullopt), RecordedPid::Gone) << pid;
    EXPECT_EQ(process_start_time(pid), std::nullopt) << pid;
  }

  // The agent works outside its worktree (it changed folder, or the worktree
  // was removed): its start time still names it.
  proc::Command agent("sleep", {"60"});
  agent.env = proc::inherit_env({"PATH"});
  agent.cwd = make_temp_dir("elsewhere");
  auto child = proc::spawn(agent);
  ASSERT_TRUE(child) << child.error();
  const uint32_t pid = static_cast<uint32_t>(child->pid());
  // A pid can be given to a new process once the old one is reaped, so the pid and its start time
  // together identify the agent.
  auto started = process_start_time(pid);
  ASSERT_TRUE(started);
  PersistedTask live = saved("live", worktree);
  live.pid = pid;
  live.pid_start_time = started;
  ASSERT_TRUE(state.insert_task(std::make_unique<LocalTask>(live)));
  EXPECT_TRUE(task_status(state, "live")->running);
  EXPECT_EQ(recorded_pid_state(pid, started), RecordedPid::TasksAgent);
  // Another start time: another process under the same number.
  EXPECT_EQ(recorded_pid_state(pid, *started + 1), RecordedPid::Gone);
  // A record of an earlier build: a live group leader counts.
  EXPECT_EQ(recorded_pid_state(pid, std::nullopt), RecordedPid::TasksAgent);

  // A record without a start time and a process that does not lead its
  // group: neither the task's for sure nor stopped.
  proc::Command member = agent;
  // The one setting that differs from the agent above: this child stays in the group of the test
  // process, so its pid is not a group id.
  member.own_process_group = false;
  auto follower = proc::spawn(member);
  ASSERT_TRUE(follower);
  PersistedTask legacy = saved("legacy", worktree);
  legacy.pid = static_cast<uint32_t>(follower->pid());
  ASSERT_TRUE(state.insert_task(std::make_unique<LocalTask>(legacy)));
  EXPECT_EQ(recorded_pid_state(follower->pid(), std::nullopt), RecordedPid::Unconfirmed);
  // Unconfirmed counts as running in the status: a process that may be the task's agent is not
  // reported as stopped.
  EXPECT_TRUE(task_status(state, "legacy")->running);
  // With a start time to compare, leading a group no longer matters.
  EXPECT_EQ(recorded_pid_state(follower->pid(), process_start_time(follower->pid())), RecordedPid::TasksAgent);
  // A killed child keeps its pid as a zombie until it is waited for, so the wait has to come
  // before the status is read again.
  ASSERT_TRUE(follower->kill());
  (void)follower->wait();
  EXPECT_FALSE(task_status(state, "legacy")->running);

  // The start time is saved with the pid.
  EXPECT_EQ((*state.get_task("live"))->persisted().pid_start_time, started);
  ASSERT_TRUE(child->kill());
  (void)child->wait();
  // The record still holds the pid and its start time; running is worked out when the status is
  // asked for, not stored.
  EXPECT_FALSE(task_status(state, "live")->running);
}

TEST(TaskTable, ChannelsMakeATaskRunAndClaimsClearWhenStale) {
  LocalHarnessState state;
  PersistedTask claimed = saved("claimed");
  claimed.resources_claimed = true;
  ASSERT_TRUE(state.insert_task(std::make_unique<LocalTask>(claimed)));
  auto task = *state.get_task("claimed");

  auto channel = child_control_channel();
  // Held in an optional so that the test can destroy its own sender later; the task gets a copy,
  // and the channel closes only when both are gone.
  std::optional<ChildControlSender> sender(std::move(channel.first));
  ChildControlReceiver& receiver = channel.second;
  **task->control.lock() = *sender;
  // A record from saved() alone reads as not running, so it is the control channel that makes the
  // difference here.
  EXPECT_TRUE(task->status().running);
  EXPECT_FALSE(*state.clear_stale_resource_claims({}));
  EXPECT_TRUE(**task->resources_claimed.lock());

  // A stop request advances the word and reaches the supervisor; the
  // channel's descriptor wakes a supervisor asleep on it exactly while a
  // request waits.
  auto readable = [&] {
    // A timeout of 0 makes poll return at once, so this reports the present state and never waits.
    pollfd p{receiver.wake_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  ASSERT_GE(receiver.wake_fd(), 0);
  EXPECT_FALSE(readable());
  // Advancing the word queues no message: after two advances and two sends, exactly two messages
  // are received below.
  EXPECT_EQ(advance_stop_word(task->stop_word), 3u);
  EXPECT_EQ(advance_stop_word(task->stop_word), 5u);
  EXPECT_TRUE(sender->send());
  EXPECT_TRUE(sender->send());
  EXPECT_TRUE(readable());
  // Requests are queued, not merged, so the descriptor stays readable after the first of the two
  // is taken.
  EXPECT_EQ(receiver.try_recv(), RecvOutcome::Message);
  EXPECT_TRUE(readable());
  EXPECT_EQ(receiver.try_recv(), RecvOutcome::Message);
  EXPECT_FALSE(readable());
  EXPECT_EQ(receiver.try_recv(), RecvOutcome::Empty);
  // Once every sender is gone the supervisor sees the channel closed.
  (*task->control.lock())->reset();
  sender.reset();
  // Empty means a sender is still alive, Closed that none is left.
  EXPECT_EQ(receiver.try_recv(), RecvOutcome::Closed);

  auto [proof, watch] = proof_cancel_channel();
  **task->proof_cancel.lock() = proof;
  EXPECT_TRUE(task->status().running);
  proof.send(true);
  // The cancel has already been sent; the five seconds only bound a run in which it does not
  // arrive.
  EXPECT_TRUE(watch.wait_for_cancel(std::chrono::seconds(5)));
  (*task->proof_cancel.lock())->reset();

  EXPECT_FALSE(task->status().running);
  // The callback can hold a claim back: returning true keeps it even though the task no longer
  // runs. Without a callback the same stale claim is cleared.
  EXPECT_FALSE(*state.clear_stale_resource_claims([](LocalTask&) { return true; }));
  EXPECT_TRUE(*state.clear_stale_resource_claims({}));
  EXPECT_FALSE(**task->resources_claimed.lock());
}

TEST(TaskTable, UsableRepoRootForgetsStaleCheckouts) {
  LocalHarnessState state;
  fs::path base = make_temp_dir("checkouts");
  fs::path repo = base / "repo";
  ASSERT_EQ(testing_support::sh("git init -q " + repo.string() + " && git -C " + repo.string() +
                                " remote add origin https://github.com/o/r.git")
                .code,
            0);
  fs::create_directories(base / "plain");
  {
    // The inner block releases this lock before usable_repo_root is called, which has to reach the
    // same table to drop entries.
    auto roots = state.repo_roots.lock();
    (*roots)->emplace("o/r", repo);
    (*roots)->emplace("o/gone", base / "missing");
    (*roots)->emplace("o/plain", base / "plain");
    (*roots)->emplace("o/other", repo);  // a checkout, but of o/r
  }
  // A name that was never remembered gives no root and forgot stays false; only a dropped entry
  // sets it. The root is expected in canonical form, while the table keeps the path as it was
  // stored.
  struct Case {
    std::string name;
    std::optional<fs::path> root;
    bool forgot;
    std::string line;  // on standard error
  } cases[] = {
      {"o/r", fs::canonical(repo), false, ""},
      {"o/never", std::nullopt, false, ""},
      {"o/gone", std::nullopt, true,
       "[local-harness] forgetting remembered checkout for o/gone at " + (base / "missing").string() +
           ": folder is gone\n"},
      {"o/plain", std::nullopt, true,
       "[local-harness] forgetting remembered checkout for o/plain at " + (base / "plain").string() +
           ": is no longer a checkout of that repository\n"},
      {"o/other", std::nullopt, true,
       "[local-harness] forgetting remembered checkout for o/other at " + repo.string() +
           ": is no longer a checkout of that repository\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto answer = state.usable_repo_root(c.name);
    // Fetched before the assertion, because a failed ASSERT returns from the test and would leave
    // standard error captured.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->root, c.root) << c.name;
    EXPECT_EQ(answer->forgot, c.forgot) << c.name;
    EXPECT_EQ(err, c.line) << c.name;
  }
  // Only the usable checkout is still remembered.
  EXPECT_EQ(**state.repo_roots.lock(), (std::map<std::string, fs::path>{{"o/r", repo}}));
}

TEST(TaskTable, WriteCommandInput) {
  LocalHarnessState state;
  ASSERT_TRUE(state.insert_task(std::make_unique<LocalTask>(saved("t"))));
  EXPECT_EQ(write_command_input(state, "nope", "x").error(), "task nope not found");
  EXPECT_EQ(write_command_input(state, "t", "x").error(), "Codex session is not accepting interactive input");

  int fds[2];
  // The pipe plays the agent's standard input: the test keeps the reading end and the task's
  // writer owns the other.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::UniqueFd read_end(fds[0]);
  auto task = *state.get_task("t");
  **task->stdin.lock() = StdinWriter(core::UniqueFd(fds[1]));
  ASSERT_TRUE(write_command_input(state, "t", "hello\n"));
  // Empty input is accepted and adds nothing, so the read below finds only the 6 bytes of
  // "hello\n".
  ASSERT_TRUE(write_command_input(state, "t", ""));
  // Zero-filled and longer than the input, so the bytes read end in a NUL and can be turned into a
  // string.
  char buf[16] = {};
  EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf), "hello\n");

  // An agent that stops reading cannot hold the caller: the write gives up
  // at its limit and the writer stays in place.
  std::string big(1 << 20, 'x');
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so with nobody reading the
  // write cannot finish.
  EXPECT_EQ(write_command_input(state, "t", big, std::chrono::milliseconds(200)).error(),
            "write harness stdin: timed out");
  EXPECT_TRUE((*task->stdin.lock())->has_value());
  // Closing the only reader makes the next write fail with EPIPE. Such a write also raises
  // SIGPIPE, which by default ends the process, so the error is seen only where that signal is
  // ignored or blocked.
  read_end.reset();
  auto broken = write_command_input(state, "t", "more");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "write harness stdin: " + core::os_error(EPIPE));
}

TEST(TaskTable, PoisonedLocksReadAsEmptyInStatusAndPersistedForm) {
  PersistedTask t = saved("t");
  t.command = "claude";
  t.resources_claimed = true;
  LocalTask task(t);
  EXPECT_TRUE(task.custody_lease_live.load() == false);
  // Throws while the guard is held, so the lock is released by unwinding and counts as poisoned
  // from then on. The catch keeps the panic inside the helper.
  auto poison = [](auto& guarded) {
    try {
      auto lock = guarded.lock();
      throw core::Panic("inside");
    } catch (const core::Panic&) {
    }
  };
  poison(task.command);
  poison(task.resources_claimed);
  // "claude" was stored, yet the poisoned field reads as unset, and the status still comes back.
  EXPECT_EQ(task.status().command, std::nullopt);
  auto p = task.persisted();
  EXPECT_EQ(p.command, std::nullopt);
  EXPECT_FALSE(p.resources_claimed);
  // Releasing does not take a poisoned claim for an absent one as the persisted form does: it
  // reports the lock as an error.
  EXPECT_EQ(LocalHarnessState::release_task_resources(task).error(), core::kPoisonedLock);

  // The plain record was not touched by the poisoning. With a binding in it, a new task starts
  // with its custody lease live; without one, as checked above, it does not.
  t.execution_binding = LocalExecutionBindingV1{1, "a", "p", "d", 1};
  EXPECT_TRUE(LocalTask(t).custody_lease_live.load());
}

}  // namespace
