// A fixture agent started through the spawn layer, registered on its task and
// supervised to its end: its numbered output, its exit event, stops, pauses
// and input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/panic.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/runtime/exit_watcher.hpp"
#include "local_harness/runtime/process_group.hpp"
#include "local_harness/runtime/supervision.hpp"
#include "local_harness/runtime/task_control.hpp"
#include "local_harness/event_recorder.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"

namespace supervision_test {
namespace {

using namespace local_harness;
using namespace std::chrono_literals;
using acp_driver::AcpOutcome;
using testing_support::make_temp_dir;
using testing_support::Recorder;

const LocalExecutionBindingV1 kBinding{1, "attempt-1", "plan-1", "digest-1", 7};
const std::string kBindingJson =
    R"({"version":1,"attempt_id":"attempt-1","plan_revision_id":"plan-1","output_contract_digest":"digest-1","custody_fence":7})";

struct Fixture {
  fs::path worktree = make_temp_dir("worktree");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  LocalHarnessState state;
  TaskHandle task;

  explicit Fixture(const std::string& id = "t1") {
    PersistedTask saved = testing_support::task_record(id, worktree, worktree);
    saved.port = 4000;
    saved.execution_binding = kBinding;
    task = testing_support::insert_saved_task(state, std::move(saved));
  }

  proc::Child start(std::vector<std::string> args, bool piped_stdin = false) {
    proc::Command cmd(testing_support::fixture_bin("fixture-agent").string(), std::move(args));
    cmd.cwd = worktree;  // and an empty environment, as every agent gets
    cmd.in = piped_stdin ? proc::Stdio::Pipe : proc::Stdio::Null;
    cmd.out = proc::Stdio::Pipe;
    cmd.err = proc::Stdio::Pipe;
    auto child = proc::spawn(cmd);
    if (!child) core::panic("spawn fixture agent: " + child.error());
    return std::move(*child);
  }

  ProviderLaunch launch(proc::Child child, bool interactive = false, SharedAcpDriver driver = nullptr) {
    ProviderLaunch l;
    l.task = task;
    l.admitted_stop_word = task->stop_word.load();
    l.child = std::move(child);
    l.command_label = "fixture-agent";
    l.interactive_stdin = interactive;
    l.driver = std::move(driver);
    l.emit = Recorder::sink(recorder);
    return l;
  }

  Result<uint64_t> supervise(std::vector<std::string> args, bool interactive = false) {
    return supervise_provider_process(launch(start(std::move(args), interactive), interactive));
  }

  std::vector<std::string> lines() { return recorder->lines(task->task_id); }
  std::vector<std::string> lines_so_far() { return recorder->lines_so_far(task->task_id); }
  std::optional<json::Value> exit_event(std::chrono::seconds limit = 30s) {
    return recorder->exit_event(task->task_id, limit);
  }
  void wait_for_output(const std::string& line) {
    for (int i = 0; i < 300; ++i) {
      for (const auto& l : lines_so_far())
        if (l == line) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "no output line " << line;
  }
};

TEST(Supervision, ExitStatusOutputNumberingAndOneExitEvent) {
  Fixture f;
  auto spawn_id = f.supervise({"lines", "3"});
  ASSERT_TRUE(spawn_id) << spawn_id.error();
  EXPECT_EQ(*spawn_id, 1u);
  EXPECT_EQ(f.task->status().command, "fixture-agent");
  auto exit = f.exit_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->dump(), R"({"exit_code":3,"final_output_sequence":5,"execution_binding":)" + kBindingJson + "}");

  // Blank and escape-only lines take no number; both streams share one
  // numbering; the last line keeps its missing terminator.
  auto lines = f.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "red\n", "tail", "three\n", "two\n"}));
  ASSERT_TRUE(wait_for_task_exit(*f.task, 30s));
  EXPECT_EQ(f.task->status().exit_status, 3);
  EXPECT_EQ(f.recorder->named("local-harness:exit:t1").size(), 1u);
  // Released: no stdin, no pid, no control channel.
  EXPECT_FALSE(**f.task->pid.lock());
  EXPECT_FALSE((*f.task->control.lock())->has_value());
}

TEST(Supervision, InvalidUtf8NeitherEndsTheOutputNorTheAgent) {
  Fixture f;
  ASSERT_TRUE(f.supervise({"invalid-utf8"}));
  auto exit = f.exit_event();
  ASSERT_TRUE(exit);
  // Its own status, not a death by a closed pipe.
  EXPECT_EQ(exit->find("exit_code")->as_i64(), 7);
  std::vector<std::string> lines;
  for (int i = 0; i < 600 && (lines = f.lines_so_far()).size() < 2003; ++i) std::this_thread::sleep_for(50ms);
  lines = f.lines();  // numbered 1 to 2003 without a gap
  ASSERT_EQ(lines.size(), 2003u);
  EXPECT_EQ(lines[0], "before\n");
  EXPECT_EQ(lines[1], "\xEF\xBF\xBD\xEF\xBF\xBD bad\n");
  EXPECT_EQ(lines[2], "after\n");
  EXPECT_EQ(lines[2002], "line 1999\n");
}

TEST(Supervision, DeathBySignalGivesMinusOne) {
  Fixture f;
  proc::Child child = f.start({"wait"});
  pid_t pid = child.pid();
  ASSERT_TRUE(supervise_provider_process(f.launch(std::move(child))));
  f.wait_for_output("ready\n");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);  // the root only; its sleep is cleaned up with the group
  auto exit = f.exit_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->find("exit_code")->as_i64(), -1);
  EXPECT_FALSE(exit->contains("failure_class"));
  EXPECT_EQ(exit->find("final_output_sequence")->as_u64(), 1u);
}

TEST(Supervision, KillCommandEndsAnAgentThatIgnoresTerm) {
  // The agent ignores TERM: waiting the usual while before KILL shows nothing.
  auto sys = default_process_group_system();
  sys.term_grace = 100ms;
  set_process_group_system(sys);
  struct Restore {
    ~Restore() { set_process_group_system(default_process_group_system()); }
  } restore;
  Fixture f;
  ASSERT_TRUE(f.supervise({"ignore-term"}));
  f.wait_for_output("ready\n");
  pid_t pgid = static_cast<pid_t>(***f.task->pid.lock());
  auto killed = kill_command(f.state, "t1");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_FALSE(f.task->status().running);
  auto exit = f.exit_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->find("exit_code")->as_i64(), -1);
  EXPECT_EQ(f.task->status().exit_status, -1);
  EXPECT_FALSE(*signal_process_group(static_cast<uint32_t>(pgid), 0));  // nothing of the group is left
  EXPECT_EQ(f.task->stop_word.load(), 3u);
  EXPECT_EQ(kill_command(f.state, "nope").error(), "task nope not found");
}

TEST(Supervision, ExitIsNotHeldUpByADescendantHoldingTheOutput) {
  Fixture f;
  fs::path pid_file = f.worktree / "grandchild.pid";
  ASSERT_TRUE(f.supervise({"hold-stdout", pid_file.string()}));
  // The grandchild lives two minutes in a session of its own; the exit
  // event comes long before.
  auto exit = f.exit_event(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->find("exit_code")->as_i64(), 0);
  EXPECT_EQ(exit->find("final_output_sequence")->as_u64(), 1u);
  pid_t grandchild = std::stoi(testing_support::read_text(pid_file));
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild should still be running";
  ::kill(grandchild, SIGKILL);
}

TEST(Supervision, BackgroundedGrandchildThatExitedLeavesNoCleanupError) {
  Fixture f;
  ASSERT_TRUE(f.supervise({"background-exit"}));
  auto exit = f.exit_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->find("exit_code")->as_i64(), 0);
  EXPECT_EQ(f.lines(), std::vector<std::string>{"done\n"});
}

TEST(Supervision, PauseRecordsTheExitWithoutAnEvent) {
  Fixture f;
  // Nothing runs: nothing happens.
  ASSERT_TRUE(pause_command_for_transfer(f.state, "t1"));
  EXPECT_FALSE(f.task->suppress_exit_event.load());
  EXPECT_EQ(f.task->stop_word.load(), 0u);

  ASSERT_TRUE(f.supervise({"wait"}));
  f.wait_for_output("ready\n");
  auto paused = pause_command_for_transfer(f.state, "t1");
  ASSERT_TRUE(paused) << paused.error();
  for (int i = 0; i < 100 && f.task->status().exit_status != -1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.task->status().exit_status, -1);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(f.recorder->named("local-harness:exit:t1").empty());
  EXPECT_FALSE(f.task->suppress_exit_event.load());  // consumed by the watcher

  // A later run of the same task announces its end again.
  ASSERT_TRUE(f.supervise({"lines", "0"}));
  auto exit = f.exit_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->find("exit_code")->as_i64(), 0);
}

TEST(Supervision, StandardInput) {
  Fixture f;
  fs::path received = f.worktree / "received.bin";
  ASSERT_TRUE(f.supervise({"record", received.string()}, true));
  f.wait_for_output("ready\n");
  ASSERT_TRUE(write_command_input(f.state, "t1", "abc"));
  for (int i = 0; i < 300 && testing_support::read_text(received).size() < 3; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(kill_command(f.state, "t1"));
  EXPECT_EQ(testing_support::read_text(received), "abc");  // no line feed added
  EXPECT_EQ(write_command_input(f.state, "t1", "more").error(), "Codex session is not accepting interactive input");

  // An agent that never reads its input cannot hold the caller.
  Fixture g("t2");
  ASSERT_TRUE(g.supervise({"wait"}, true));
  g.wait_for_output("ready\n");
  std::string big(1 << 20, 'x');
  EXPECT_EQ(write_command_input(g.state, "t2", big, 500ms).error(), "write harness stdin: timed out");
  ASSERT_TRUE(kill_command(g.state, "t2"));
}

TEST(Supervision, StopBetweenAdmissionAndRegistrationKillsTheNewProcess) {
  Fixture f;
  uint64_t admitted = f.task->stop_word.load();
  proc::Child child = f.start({"wait"});
  pid_t pid = child.pid();
  ASSERT_TRUE(kill_task(*f.task));  // nothing registered yet: only the word moves
  ProviderLaunch launch = f.launch(std::move(child));
  launch.admitted_stop_word = admitted;
  int cleaned = 0;
  launch.isolations.devin = [&] { return ++cleaned, std::optional<std::string>(); };
  auto refused = supervise_provider_process(std::move(launch));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kStoppedWhileStarting);
  EXPECT_EQ(cleaned, 1);
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
  EXPECT_FALSE(f.task->status().running);
  EXPECT_FALSE(**f.task->pid.lock());
}

TEST(Supervision, SecondRegistrationAndStaleLeadTurnBound) {
  Fixture f;
  auto first = f.supervise({"wait"});
  ASSERT_TRUE(first);
  proc::Child second = f.start({"wait"});
  pid_t second_pid = second.pid();
  auto refused = supervise_provider_process(f.launch(std::move(second)));
  EXPECT_EQ(refused.error(), "task t1 already has a running process");
  EXPECT_EQ(::kill(second_pid, 0), -1);
  EXPECT_TRUE(f.task->status().running);

  // A bound armed for another spawn does nothing; the current one stops it.
  EXPECT_FALSE(*stop_provider_spawn_if_current(*f.task, *first + 1));
  EXPECT_EQ(f.task->stop_word.load(), 0u);
  EXPECT_TRUE(*stop_provider_spawn_if_current(*f.task, *first));
  EXPECT_EQ(f.task->stop_word.load(), 3u);
  auto exit = f.exit_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->find("exit_code")->as_i64(), -1);
  ASSERT_TRUE(wait_for_task_exit(*f.task, 30s));
  EXPECT_FALSE(*stop_provider_spawn_if_current(*f.task, *first));
}

// The end of supervision must not leave the task looking stopped while it
// still has this process's input or pid to clear: a process registered in
// that gap would lose its own.
TEST(Supervision, ReleaseGivesUpTheControlChannelLast) {
  for (const std::string held : {"stdin", "pid"}) {
    Fixture f;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    core::UniqueFd agent_side(fds[0]);
    auto [sender, receiver] = child_control_channel();
    ASSERT_TRUE(register_provider_process(*f.task, 0, std::move(sender), core::UniqueFd(fds[1]), 4242, "x"));
    std::thread release;
    {
      auto stdin_lock = held == "stdin" ? std::optional(f.task->stdin.lock()) : std::nullopt;
      auto pid_lock = held == "pid" ? std::optional(f.task->pid.lock()) : std::nullopt;
      release = std::thread([&] { finish_provider_supervision(*f.task, true); });
      std::this_thread::sleep_for(200ms);
      // Looked at from a thread that holds nothing: taking the control lock
      // while holding stdin or pid would invert registration's order.
      bool control_held = false;
      std::thread([&] { control_held = (*f.task->control.lock())->has_value(); }).join();
      EXPECT_TRUE(control_held) << "control released before " << held;
    }
    release.join();
    EXPECT_FALSE((*f.task->control.lock())->has_value());
    EXPECT_FALSE((*f.task->stdin.lock())->has_value());
    EXPECT_FALSE((*f.task->pid.lock())->has_value());
  }
}

TEST(Supervision, MissingBindingRefusesBeforeRegistration) {
  Fixture f;
  **f.task->execution_binding.lock() = std::nullopt;
  proc::Child child = f.start({"wait"});
  pid_t pid = child.pid();
  EXPECT_EQ(supervise_provider_process(f.launch(std::move(child))).error(), "spawned Mission has no execution binding");
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(f.task->status().running);
}

TEST(Supervision, RestoredTaskIsStoppedByPidOnlyWhenItIsTheTasksAgent) {
  fs::path worktree = make_temp_dir("worktree");
  auto start = [](const fs::path& cwd, bool leader) {
    proc::Command cmd("/bin/sleep", {"60"});
    cmd.cwd = cwd;
    cmd.own_process_group = leader;
    auto child = proc::spawn(cmd);
    if (!child) core::panic(child.error());
    return std::move(*child);
  };
  auto restored = [&](uint32_t pid, std::optional<uint64_t> start_time) {
    PersistedTask saved;
    saved.task_id = "r";
    saved.repo_full_name = "o/r";
    saved.worktree_path = worktree;
    saved.pid = pid;
    saved.pid_start_time = start_time;
    return std::make_unique<LocalTask>(saved);
  };
  auto still_running = [](proc::Child& c) {
    std::this_thread::sleep_for(200ms);
    return c.try_wait() && !*c.try_wait();
  };
  auto pid_of = [](proc::Child& c) { return static_cast<uint32_t>(c.pid()); };

  // Another process under the recorded number (its start time differs): left
  // alone, and the stop answers as for a process gone.
  proc::Child other = start(worktree, true);
  auto recycled = restored(pid_of(other), *process_start_time(pid_of(other)) + 1);
  EXPECT_FALSE(recycled->status().running);
  ASSERT_TRUE(kill_task(*recycled));
  EXPECT_TRUE(still_running(other));
  EXPECT_EQ(recycled->stop_word.load(), 3u);
  // A record of an earlier build and a live process that does not lead its
  // group: left alone, and the stop is not answered as done.
  proc::Child follower = start(worktree, false);
  auto unconfirmed = restored(pid_of(follower), std::nullopt);
  EXPECT_TRUE(unconfirmed->status().running);
  auto refused = kill_task(*unconfirmed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "terminate recovered Codex process: process " + std::to_string(pid_of(follower)) +
                                 " is still running but cannot be confirmed as this task's agent; it was not signalled");
  EXPECT_TRUE(still_running(follower));
  for (proc::Child* c : {&other, &follower}) {
    (void)c->kill();
    (void)c->wait();
  }
  // Numbers that are never signalled.
  for (uint32_t never : {0u, 1u, static_cast<uint32_t>(::getpid()), 4294967295u})
    EXPECT_TRUE(kill_task(*restored(never, std::nullopt)));

  // The agent, wherever it works now: by its start time, or (a record of an
  // earlier build) as a live group leader.
  for (bool with_start_time : {true, false}) {
    proc::Child agent = start(make_temp_dir("moved"), true);
    auto task = restored(pid_of(agent), with_start_time ? process_start_time(pid_of(agent)) : std::nullopt);
    EXPECT_TRUE(task->status().running);
    ASSERT_TRUE(kill_task(*task));
    auto status = agent.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGTERM);
    EXPECT_FALSE(task->status().running);
  }
}

TEST(Supervision, DevinRunDrivenOverAcp) {
  Fixture f;
  proc::Child child = f.start({"acp"}, true);
  auto driver = std::make_shared<core::Guarded<acp_driver::AcpDriver>>(
      std::in_place, std::move(child.stdin_pipe()),
      acp_driver::AcpDriverInput{f.worktree.string(), "fix it", "bypass", std::nullopt, std::nullopt});
  ASSERT_TRUE((*driver->lock())->start());
  ProviderLaunch launch = f.launch(std::move(child), false, driver);
  launch.command_label = "devin acp";
  ASSERT_TRUE(supervise_provider_process(std::move(launch)));

  auto exit = f.exit_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->find("exit_code")->as_i64(), 0);
  EXPECT_EQ((*driver->lock())->outcome(), AcpOutcome::completed("sess-1"));
  auto lines = f.lines();
  EXPECT_EQ(exit->find("final_output_sequence")->as_u64(), lines.size());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "agent log: starting\n"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "working\n"), lines.end());

  const std::string received_log = testing_support::read_text(f.worktree / "acp-received.log");
  auto received = text::split(received_log, '\n');  // views into received_log
  ASSERT_EQ(received.size(), 6u);  // five lines and the empty rest
  EXPECT_NE(received[0].find("\"method\":\"initialize\""), std::string_view::npos);
  EXPECT_NE(received[1].find("\"method\":\"session/new\""), std::string_view::npos);
  EXPECT_EQ(received[2], R"({"jsonrpc":"2.0","id":3,"method":"session/set_mode","params":{"sessionId":"sess-1","modeId":"bypass"}})");
  EXPECT_NE(received[3].find("\"method\":\"session/prompt\""), std::string_view::npos);
  EXPECT_EQ(received[4], R"({"jsonrpc":"2.0","id":"perm-1","result":{"outcome":{"outcome":"selected","optionId":"once"}}})");
}

TEST(Supervision, OutcomeLineAndExitCodeOfAFailedDevinRun) {
  Fixture f;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::UniqueFd agent_side(fds[0]);
  auto driver = std::make_shared<core::Guarded<acp_driver::AcpDriver>>(
      std::in_place, core::UniqueFd(fds[1]), acp_driver::AcpDriverInput{"/w", "p", "bypass", {}, {}});
  ASSERT_TRUE((*driver->lock())->start());
  ASSERT_TRUE((*driver->lock())->feed_line(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no"}})"));
  // The process itself exits with 0; the login failure makes it 1.
  ASSERT_TRUE(supervise_provider_process(f.launch(f.start({"lines", "0"}), false, driver)));
  auto exit = f.exit_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->find("exit_code")->as_i64(), 1);
  auto lines = f.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(), "devin acp requires login; run `devin auth login`\n");
  EXPECT_EQ(exit->find("final_output_sequence")->as_u64(), 6u);
}

// --- The watcher and the wait on their own ----------------------------------------

proc::Child spawn_sleeper() {
  proc::Command cmd("/bin/sleep", {"60"});
  auto child = proc::spawn(cmd);
  if (!child) core::panic(child.error());
  return std::move(*child);
}

TEST(SupervisionWait, QueuedStopAndTurnEndGrace) {
  auto [sender, receiver] = child_control_channel();
  proc::Child child = spawn_sleeper();
  ASSERT_TRUE(sender.send());
  auto exit = wait_for_supervised_child_with(child, receiver, nullptr, terminate_lost_provider_group);
  EXPECT_TRUE(exit.terminated);
  EXPECT_FALSE(exit.observed_exit_code);
  EXPECT_FALSE(exit.cleanup_error);
  EXPECT_EQ(child.cached_status()->signal(), SIGTERM);

  // A Devin run whose turn is over while its process stays is ended.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::UniqueFd agent_side(fds[0]);
  auto driver = std::make_shared<core::Guarded<acp_driver::AcpDriver>>(
      std::in_place, core::UniqueFd(fds[1]), acp_driver::AcpDriverInput{"/w", "p", "bypass", {}, {}});
  (void)(*driver->lock())->finish_at_output_end();
  proc::Child lingering = spawn_sleeper();
  auto ended = wait_for_supervised_child_with(lingering, receiver, driver, terminate_lost_provider_group,
                                              SupervisionGraces{.turn_end = 200ms});
  EXPECT_TRUE(ended.terminated);
  EXPECT_FALSE(ended.process_lost);
  EXPECT_EQ(ended.acp_outcome, AcpOutcome::exited_before_result());
}

// A watcher on `child` for the fixture's task, run on the test's thread:
// the standard output reader has reported, the standard error reader is
// gone without a report, and the waits between tries are only recorded in
// `sleeps`. The stop channel's sending side stays with the caller.
struct WatchedChild {
  ChildControlSender stop;
  ExitWatcherContext ctx;
};
WatchedChild watched_child(Fixture& f, proc::Child child, std::vector<std::chrono::milliseconds>& sleeps) {
  auto [sender, receiver] = child_control_channel();
  auto [out_sender, out_receiver] = end_of_stream_channel();
  auto [err_sender, err_receiver] = end_of_stream_channel();
  out_sender.send(0);
  { auto gone = std::move(err_sender); }
  ExitWatcherContext ctx{
      .control = std::move(receiver),
      .stdout_end = std::move(out_receiver),
      .stderr_end = std::move(err_receiver),
      .task_id = f.task->task_id,
      .execution_binding = kBinding,
      .isolations = {.grok = nullptr, .opencode = nullptr, .devin = nullptr},
      .child = std::move(child),
      .revoker = nullptr,
      .task = f.task,
      .counter = new_output_counter(),
      .sink = broadcast_exit_watcher_events(Recorder::sink(f.recorder)),
      .driver = nullptr,
      .sleep = [&sleeps](std::chrono::milliseconds d) { sleeps.push_back(d); },
  };
  return WatchedChild{std::move(sender), std::move(ctx)};
}

TEST(ExitWatcher, LostProcessIsRevokedAndRetriedUntilItsGroupIsGone) {
  Fixture f;
  f.task->provider_stranded.store(true);
  proc::Child child = spawn_sleeper();
  // Someone else reaps the process: the supervisor can no longer observe it.
  ::kill(child.pid(), SIGKILL);
  ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());

  int terminator_calls = 0;
  int revocations = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> order;
  WatchedChild watched = watched_child(f, std::move(child), sleeps);
  watched.ctx.isolations = {.grok = [&] { return order.push_back("grok"), std::optional<std::string>("g"); },
                            .opencode = nullptr,
                            .devin = [&] { return order.push_back("devin"), std::optional<std::string>("d"); }};
  watched.ctx.terminator = [&](proc::Child&) -> Status {
    return ++terminator_calls < 4 ? fail("group still there") : Status{};
  };
  watched.ctx.revoker = [&](LocalTask&) {
    ++revocations;
    return revocations == 1 ? AuthorityRevocation{{"broker unreachable", "proxy busy"}, false}
                            : AuthorityRevocation{{"ignored"}, true};
  };
  **f.task->pid.lock() = 1234;  // as registered
  run_exit_watcher(std::move(watched.ctx));

  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms}));
  EXPECT_EQ(revocations, 2);
  EXPECT_EQ(order, (std::vector<std::string>{"grok", "devin"}));
  EXPECT_FALSE(f.task->provider_stranded.load());
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           "Provider process lost and its process group is not confirmed gone: provider root "
                           "unobservable (" + core::os_error(ECHILD) + "); group still there; tool authority "
                           "revoked, retrying cleanup\nTool authority revocation failed: broker unreachable\n"
                           "Tool authority revocation failed: proxy busy\n",
                           "Grok runtime cleanup warning: g\n",
                           "Devin runtime cleanup warning: d\n",
                       }));
  auto exit = f.exit_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->dump(), R"({"exit_code":-1,"final_output_sequence":3,"execution_binding":)" + kBindingJson +
                              R"(,"failure_class":"provider_process_lost"})");
  EXPECT_EQ(f.task->status().exit_status, -1);
  EXPECT_FALSE(**f.task->pid.lock());
}

class GroupThatNeverEnds : public testing::Test {
 protected:
  void TearDown() override { set_process_group_system(default_process_group_system()); }
};

TEST_F(GroupThatNeverEnds, CleanupFailureGivesALineAndNoExitEvent) {
  Fixture f;
  proc::Child child = f.start({"lines", "0"});
  const uint32_t pgid = static_cast<uint32_t>(child.pid());
  // The group of this agent answers every probe as alive.
  auto sys = default_process_group_system();
  auto real_kill = sys.kill_group;
  auto real_live = sys.has_live_member;
  sys.kill_group = [=](uint32_t g, int32_t s) { return g == pgid ? (real_kill(g, s), 0) : real_kill(g, s); };
  sys.has_live_member = [=](uint32_t g) -> Result<bool> { return g == pgid ? Result<bool>(true) : real_live(g); };
  sys.term_grace = sys.kill_grace = 100ms;  // it never ends: waiting longer shows nothing more
  set_process_group_system(sys);

  ASSERT_TRUE(supervise_provider_process(f.launch(std::move(child))));
  for (int i = 0; i < 600; ++i) {
    auto lines = f.lines_so_far();
    if (!lines.empty() && lines.back().starts_with("Provider process cleanup failed: ")) break;
    std::this_thread::sleep_for(50ms);
  }
  auto lines = f.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Provider process cleanup failed: provider process group " + std::to_string(pgid) +
                              " remained alive after bounded TERM/KILL cleanup; provider process group " +
                              std::to_string(pgid) + " remained alive after root reap\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(f.recorder->named("local-harness:exit:t1").empty());
  // The task keeps its channel and pid, so it still counts as running; no
  // exit code was recorded.
  EXPECT_TRUE(f.task->status().running);
  EXPECT_EQ(f.task->status().exit_status, std::nullopt);
  EXPECT_FALSE(**f.task->stdin.lock());
}

// A sealed Devin run's tree as the end of its launcher leaves it: processes
// of the run that go on opening Devin's places to every user, and the
// launcher's mark beside the run's private home. The first ends of the tree
// reach nobody, as where a member is slow to die.
class DevinPlacesOpenedToAll : public GroupThatNeverEnds {
 protected:
  Fixture f;
  const fs::path home = testing_support::test_home();
  const std::vector<fs::path> places = {home / ".local/share/devin/cli/logs/devin.log",
                                        home / ".local/share/devin/cli/sessions.db", home / ".cache/devin/cli/state"};
  DevinRuntimeIsolation isolation{
      .private_home = make_temp_dir("devin-home"), .temp_root = make_temp_dir("devin-tmp"), .egress_proxy = nullptr};
  const fs::path mark = sandbox_unkept_path(isolation.private_home);
  const fs::path leave = make_temp_dir("signals") / "leave";
  const ProcessGroupSystem real = default_process_group_system();
  uint32_t pgid = 0;
  // Shared with a cleanup that a thread of the code under test may run.
  std::shared_ptr<std::atomic<int>> cleanups = std::make_shared<std::atomic<int>>(0);

  void SetUp() override {
    for (const fs::path& place : places) {
      testing_support::write_text(place, "");
      ::chmod(place.c_str(), 0644);
    }
    testing_support::write_text(mark, "");
  }

  void TearDown() override {
    // What a failing test left running.
    if (pgid == 0) return GroupThatNeverEnds::TearDown();
    if (auto live = real.has_live_member(pgid); live && *live) ::kill(-static_cast<pid_t>(pgid), SIGKILL);
    GroupThatNeverEnds::TearDown();
  }

  // One process for each place; with `leaving` the first one leaves once
  // `leave` exists, as a killed launcher leaves the run's processes behind.
  // Answers once every place has been opened; the first `swallowed` KILLs
  // to the group (and every TERM before them) then reach nobody.
  proc::Child start(bool leaving, int swallowed) {
    proc::Command cmd(TESSIVAR_MODE_OPENER);
    cmd.out = cmd.err = proc::Stdio::Pipe;
    if (leaving) cmd.args = {"--leave-once", leave.string()};
    for (const fs::path& place : places) cmd.arg(place.string());
    auto spawned = proc::spawn(cmd);
    if (!spawned) core::panic("spawn mode-opener: " + spawned.error());
    pgid = static_cast<uint32_t>(spawned->pid());
    auto opened = [&] {
      return std::ranges::all_of(places, [](const fs::path& p) { return testing_support::file_mode(p) == 06777u; });
    };
    for (int i = 0; i < 600 && !opened(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(opened());

    auto kills = std::make_shared<std::atomic<int>>(0);
    auto sys = real;
    sys.kill_group = [real = real, group = pgid, kills, swallowed](uint32_t g, int32_t s) {
      if (g != group || s == 0 || *kills >= swallowed) return real.kill_group(g, s);
      if (s == SIGKILL) ++*kills;
      return 0;
    };
    sys.term_grace = sys.kill_grace = 100ms;  // what they wait for cannot come
    set_process_group_system(sys);
    return std::move(*spawned);
  }

  ExitWatchIsolations::Cleanup devin_cleanup() {
    return [cleanups = cleanups, isolation = isolation]() -> std::optional<std::string> {
      ++*cleanups;
      auto cleaned = cleanup_devin_runtime_isolation(isolation);
      return cleaned ? std::nullopt : std::optional(cleaned.error());
    };
  }

  // Nothing of the run runs, nothing at the places is open to others, and
  // the cleanup ran once, mark, profile and homes gone.
  void expect_kept_after_the_run() {
    auto live = real.has_live_member(pgid);
    ASSERT_TRUE(live) << live.error();
    EXPECT_FALSE(*live) << "a process of the run is left";
    for (const fs::path& place : places) EXPECT_EQ(testing_support::file_mode(place) & 07022u, 0u) << place;
    EXPECT_EQ(*cleanups, 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mark)));
    EXPECT_FALSE(fs::exists(isolation.private_home));
    EXPECT_FALSE(fs::exists(isolation.temp_root));
  }
};

// The launcher gone, the watcher ends the rest of the tree again until it is
// gone before the places are kept; the run is still reported as one whose
// tree was not confirmed gone at its end.
TEST_F(DevinPlacesOpenedToAll, TheWatcherKeepsThemOnlyOnceTheRunsTreeIsGone) {
  proc::Child child = start(true, 2);
  testing_support::write_text(leave, "");
  std::vector<std::chrono::milliseconds> sleeps;
  WatchedChild watched = watched_child(f, std::move(child), sleeps);
  watched.ctx.isolations.devin = devin_cleanup();
  **f.task->pid.lock() = pgid;  // as registered
  auto [sender, receiver] = child_control_channel();
  **f.task->control.lock() = std::move(sender);
  run_exit_watcher(std::move(watched.ctx));

  expect_kept_after_the_run();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 250ms);
  EXPECT_EQ(sleeps[1], 500ms);
  auto lines = f.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Provider process cleanup failed: ")) << lines[0];
  EXPECT_TRUE(f.recorder->named("local-harness:exit:t1").empty());
  EXPECT_EQ(f.task->status().exit_status, std::nullopt);
  // Once gone, the task may run again.
  EXPECT_FALSE(f.task->status().running);
}

// A run refused at its hand-over is ended at once; where that end is not
// confirmed, the keep waits for a later one.
TEST_F(DevinPlacesOpenedToAll, AnAbandonedRunKeepsThemOnlyOnceItsTreeIsGone) {
  const uint64_t admitted = f.task->stop_word.load();
  proc::Child child = start(false, 2);
  ASSERT_TRUE(kill_task(*f.task));
  ProviderLaunch launch = f.launch(std::move(child));
  launch.admitted_stop_word = admitted;
  launch.isolations.devin = devin_cleanup();
  auto refused = supervise_provider_process(std::move(launch));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(std::string(kStoppedWhileStarting) + "; provider cleanup failed: "))
      << refused.error();
  // The next run of the task, which would use the same private home, waits
  // for it (the first try to end the tree again reaches nobody either).
  EXPECT_TRUE(devin_run_still_ending(f.task->task_id));
  for (int i = 0; i < 1200 && devin_run_still_ending(f.task->task_id); ++i) std::this_thread::sleep_for(50ms);
  expect_kept_after_the_run();
}

}  // namespace
}  // namespace supervision_test
