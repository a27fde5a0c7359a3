// A stop leaves nothing of a task running: an agent stopped by kill_command
// and a proof command fenced after its exit or stopped while it runs, each
// with children of every kind (its own group, deaf to TERM, a session of its
// own, double-forked, with an empty environment), over many cycles.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "brokers/opencode_egress.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/process_tree.hpp"
#include "core/text.hpp"
#include "local_harness/event_recorder.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/proofs/proof_batch.hpp"
#include "local_harness/runtime/exit_watcher.hpp"
#include "local_harness/runtime/mission_argv.hpp"
#include "local_harness/runtime/process_group.hpp"
#include "local_harness/runtime/task_control.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"

namespace stop_descendants_test {
namespace {

using namespace local_harness;
using namespace std::chrono_literals;
using testing_support::fixture_bin;
using testing_support::make_temp_dir;
using testing_support::sleeps_named;
using testing_support::unique_sleep_mark;

// Stops of each kind, kTasksAtOnce side by side.
constexpr int kStopCycles = 50;
constexpr int kTasksAtOnce = 5;

// Members that ignore TERM make every stop wait out the TERM grace: a short
// one keeps the cycles quick.
struct ShortGraces {
  ShortGraces() {
    auto sys = default_process_group_system();
    sys.term_grace = 20ms;
    set_process_group_system(sys);
  }
  ~ShortGraces() { set_process_group_system(default_process_group_system()); }
};

// The fixture's children each leave a mark in the working folder as they
// start their sleep: five of them, six when the fixture stays.
bool wait_for_children(const fs::path& worktree, const std::string& mark, int children = 6) {
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (int n = 1; n <= children && all; ++n) all = fs::exists(worktree / ("." + mark + "." + std::to_string(n)));
    if (all) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Each case runs with the children's trees in cgroup folders, where this
// machine has them, and walked below us as the reaper of their orphans.
class StopDescendants : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const bool walk = GetParam();
    if (!walk && !proc::tree_folders_unavailable().empty())
      GTEST_SKIP() << "no cgroup folder here: " << proc::tree_folders_unavailable();
    proc::tree_detail::walk_trees_for_tests(walk);
  }
  void TearDown() override { proc::tree_detail::walk_trees_for_tests(false); }
};

// Why the sandbox launcher cannot confine here, if it cannot.
std::optional<std::string> cannot_confine_here() {
  fs::path launcher = fs::path(TESSIVAR_BINARY_DIR) / "tessivar-sandbox";
  auto out = proc::run(proc::Command(launcher.string(), {"--probe"}), 60s);
  if (!out || !out->status.success()) return "tessivar-sandbox --probe did not run";
  auto probe = json::parse(out->out);
  auto flag = [&](std::string_view key) {
    const json::Value* v = probe && probe->is_object() ? probe->find(key) : nullptr;
    return v && v->is_bool() && v->as_bool();
  };
  if (!flag("bwrap") || !flag("user_namespaces")) return "the sandbox launcher cannot confine here: " + out->out;
  return std::nullopt;
}

// Starts the agent `argv` names for the task (unconfined unless `sandbox`
// says) and puts it under supervision.
Status start_agent(const TaskHandle& task, const fs::path& program, const std::vector<std::string>& argv,
                   const fs::path& worktree, const proc::Env& env, const std::optional<SandboxLaunch>& sandbox,
                   const std::shared_ptr<testing_support::Recorder>& recorder) {
  auto cmd = std_command_from_approved(program, argv, worktree, env, true, LocalHarnessKind::Codex, sandbox);
  if (!cmd) return fail(cmd.error());
  auto child = proc::spawn(*cmd);
  if (!child) return fail(child.error());
  ProviderLaunch launch;
  launch.task = task;
  launch.admitted_stop_word = task->stop_word.load();
  launch.child = std::move(*child);
  launch.command_label = argv.front();
  launch.emit = testing_support::Recorder::sink(recorder);
  if (auto supervised = supervise_provider_process(std::move(launch)); !supervised) return fail(supervised.error());
  return {};
}

// One task whose agent is started and stopped again and again; answers one
// text per stop that left something running or failed.
std::vector<std::string> agent_stop_cycles(const std::string& id, int cycles,
                                           const std::optional<SandboxLaunch>& sandbox, const proc::Env& env,
                                           const fs::path& worktree) {
  LocalHarnessState state;
  PersistedTask saved = testing_support::task_record(id, worktree, worktree);
  saved.execution_binding = LocalExecutionBindingV1{1, "attempt-1", "plan-1", "digest-1", 7};
  TaskHandle task = testing_support::insert_saved_task(state, std::move(saved));
  auto recorder = std::make_shared<testing_support::Recorder>();
  std::vector<std::string> faults;
  for (int i = 0; i < cycles; ++i) {
    const std::string mark = unique_sleep_mark();
    if (auto started = start_agent(task, fixture_bin("fixture-agent"), {"fixture-agent", "descendants", mark}, worktree,
                                   env, sandbox, recorder);
        !started) {
      // What came before is kept: it tells why the task was still running.
      faults.push_back(id + " cycle " + std::to_string(i) + ": " + started.error());
      return faults;
    }
    if (!wait_for_children(worktree, mark)) faults.push_back(id + " cycle " + std::to_string(i) + ": never ready");
    if (auto stopped = kill_command(state, id); !stopped) faults.push_back(stopped.error());
    if (auto left = sleeps_named(mark); !left.empty())
      faults.push_back(id + " cycle " + std::to_string(i) + ": " + std::to_string(left.size()) + " left running");
  }
  return faults;
}

// kTasksAtOnce workers side by side; all their faults.
std::vector<std::string> at_once(const std::function<std::vector<std::string>(int worker)>& work) {
  std::vector<std::vector<std::string>> faults(kTasksAtOnce);
  std::vector<std::thread> workers;
  for (int w = 0; w < kTasksAtOnce; ++w) workers.emplace_back([&, w] { faults[w] = work(w); });
  for (auto& w : workers) w.join();
  std::vector<std::string> all;
  for (auto& f : faults) all.insert(all.end(), f.begin(), f.end());
  return all;
}

std::vector<std::string> agent_stop_cycles_at_once(const std::optional<SandboxLaunch>& sandbox, const proc::Env& env,
                                                   const fs::path& worktree) {
  return at_once([&](int worker) {
    return agent_stop_cycles("t" + std::to_string(worker), kStopCycles / kTasksAtOnce, sandbox, env, worktree);
  });
}

TEST_P(StopDescendants, KillCommandLeavesNothingOfAnUnconfinedAgent) {
  ShortGraces graces;
  fs::path worktree = make_temp_dir("worktree");
  auto faults = agent_stop_cycles_at_once(std::nullopt, {{"PATH", "/usr/bin:/bin"}}, worktree);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << text::join(faults, "\n");
}

TEST_P(StopDescendants, KillCommandLeavesNothingOfAConfinedAgent) {
  if (auto why = cannot_confine_here()) GTEST_SKIP() << *why;
  ShortGraces graces;
  fs::path worktree = fs::canonical(make_temp_dir("worktree"));
  fs::path private_home = *files::app_data_dir() / "provider-homes/devin/t0";
  fs::create_directories(private_home);
  auto proxy = opencode_egress::start_devin_egress_proxy();
  ASSERT_TRUE(proxy) << proxy.error();
  DevinRuntimeIsolation isolation{private_home, fs::canonical(make_temp_dir("devin-tmp")), *proxy};
  auto profile = write_devin_sandbox_profile(isolation, worktree, false);
  ASSERT_TRUE(profile) << profile.error();
  SandboxLaunch sandbox{(fs::path(TESSIVAR_BINARY_DIR) / "tessivar-sandbox").string(), profile->string()};
  auto faults =
      agent_stop_cycles_at_once(sandbox, {{"PATH", "/usr/bin:/bin"}, {"HOME", private_home.string()}}, worktree);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << text::join(faults, "\n");
}

// A proof command started and ended again and again; answers one text per
// cycle that left something running or ended otherwise than expected.
std::vector<std::string> proof_stop_cycles(int worker, int cycles, const fs::path& worktree) {
  const std::string fixture = fixture_bin("fixture-agent").string();
  std::vector<std::string> faults;
  for (int i = 0; i < cycles; ++i) {
    const std::string mark = unique_sleep_mark();
    const std::string cycle = "proof " + std::to_string(worker) + " cycle " + std::to_string(i) + ": ";
    // Even cycles: the command leaves its children behind and exits, and the
    // fence ends them. Odd ones: the Mission is stopped while it runs.
    const bool stop = i % 2 == 1;
    auto [sender, receiver] = proof_cancel_channel();
    std::thread stopper;
    if (stop)
      stopper = std::thread([&, mark] {
        wait_for_children(worktree, mark);
        sender.send(true);
      });
    auto outcome = run_one_proof_command_with_cancellation(fixture + " descendants " + mark + (stop ? "" : " leave"),
                                                           worktree, "/usr/bin:/bin", 60s, receiver);
    if (stopper.joinable()) stopper.join();
    if (stop && outcome.error != "the Mission was stopped while this proof command was running")
      faults.push_back(cycle + outcome.error.value_or("no error"));
    if (!stop && outcome.exit_code != 0) faults.push_back(cycle + outcome.error.value_or("a non-zero exit"));
    if (auto left = sleeps_named(mark); !left.empty())
      faults.push_back(cycle + std::to_string(left.size()) + " left running");
  }
  return faults;
}

TEST_P(StopDescendants, ProofFenceAndStopLeaveNothing) {
  ShortGraces graces;
  fs::path worktree = make_temp_dir("worktree");
  auto faults = at_once([&](int worker) { return proof_stop_cycles(worker, kStopCycles / kTasksAtOnce, worktree); });
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << text::join(faults, "\n");
}

// Starts `program how mark` as task "t1"'s agent and stops it once `running`
// sleeps named `mark` run, then runs `program how proof_mark` as a proof
// command's root until its time limit, `budget`: nothing named by either
// mark may run after the stop and the time limit have answered.
void stop_agent_then_proof(const std::string& program, const std::string& how, size_t running, const std::string& mark,
                           const std::string& proof_mark, const fs::path& worktree, std::chrono::milliseconds budget) {
  LocalHarnessState state;
  PersistedTask saved = testing_support::task_record("t1", worktree, worktree);
  saved.execution_binding = LocalExecutionBindingV1{1, "attempt-1", "plan-1", "digest-1", 7};
  TaskHandle task = testing_support::insert_saved_task(state, std::move(saved));
  auto started = start_agent(task, program, {fs::path(program).filename().string(), how, mark}, worktree,
                             {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::make_shared<testing_support::Recorder>());
  ASSERT_TRUE(started) << started.error();
  for (int i = 0; i < 3000 && sleeps_named(mark).size() < running; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sleeps_named(mark).size(), running);
  auto stopped = kill_command(state, "t1");
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(sleeps_named(mark), std::vector<int>{});

  auto [sender, receiver] = proof_cancel_channel();
  // Run by the shell as the proof's root itself.
  auto outcome = run_one_proof_command_with_cancellation("exec " + program + " " + how + " " + proof_mark, worktree,
                                                         "/usr/bin:/bin", budget, receiver);
  EXPECT_TRUE(outcome.timed_out) << outcome.error.value_or("no error");
  EXPECT_EQ(sleeps_named(proof_mark), std::vector<int>{});
}

// An agent or a proof command that hands a child up to the desktop
// (CLONE_PARENT), or clears the reaper bit it was started with before a child
// lets its own go, and runs on: those children, in sessions of their own with
// an empty environment, are ended by a stop of the agent and by the proof's
// time limit.
TEST_P(StopDescendants, WhatARootHandsOutOfReachEndsWithIt) {
  ShortGraces graces;
  const fs::path worktree = make_temp_dir("worktree");
  for (const std::string shape : {"clone-parent", "clear-subreaper"}) {
    SCOPED_TRACE(shape);
    const std::string mark = unique_sleep_mark(), proof_mark = unique_sleep_mark();
    testing_support::KillsLeftovers leftovers{{mark, proof_mark}};
    stop_agent_then_proof(TESSIVAR_TREE_LEAVER, shape, 2, mark, proof_mark, worktree, 3s);
  }
}

// A member that, told to end, waits until the root has ended of the same
// signal and then leaves a sleep in a session of its own with an empty
// environment to whoever reaps orphans: neither a stop of the agent nor a
// proof command's time limit answers while that sleep runs. The graces are
// the usual ones, so that the member has its time to do so.
TEST_P(StopDescendants, WhatAMemberHandsOutAsTheRootEndsEndsWithTheStop) {
  const fs::path worktree = make_temp_dir("worktree");
  const std::string mark = unique_sleep_mark(), proof_mark = unique_sleep_mark();
  testing_support::KillsLeftovers leftovers{{mark, proof_mark}};
  // The root runs its sleep once the member's trap is set.
  stop_agent_then_proof(fixture_bin("fixture-agent").string(), "term-escape", 1, mark, proof_mark, worktree,
                        testing_support::scaled_wait(5s));
  EXPECT_TRUE(fs::exists(worktree / ("." + proof_mark + ".1"))) << "the member was not ready at the time limit";
}

// What an earlier run saves of task "t1" while its agent runs: the pid, its
// start time and its process tree.
void save_agent(const fs::path& worktree, uint32_t pid, PersistedProcessTree tree) {
  LocalHarnessState earlier;
  PersistedTask saved = testing_support::task_record("t1", worktree, worktree);
  saved.pid = pid;
  saved.pid_start_time = process_start_time(pid);
  saved.process_tree = std::move(tree);
  testing_support::insert_saved_task(earlier, std::move(saved));
  ASSERT_TRUE(earlier.persist());
}

// Task "t1" as the task file on disk holds it.
PersistedTask saved_agent() {
  auto path = state_path();
  if (!path) return {};
  auto bytes = files::read_file(*path);
  if (!bytes) return {};
  auto parsed = parse_persisted_harness_state(*bytes);
  if (!parsed || parsed->tasks.size() != 1) return {};
  return parsed->tasks.front();
}

// After a restart the task's agent, left running by the earlier run, has no
// supervisor: its tree, recorded in the task file and followed again by the
// restore, is stopped as a live one, also when its root is deaf to TERM or a
// member hands a sleep out as the root ends of the stop, and the stop
// answers only once nothing of it runs: also when the member hands it out
// and ends between a census's listing of the processes and its reading of
// their rows, so that the sleep is in neither.
TEST_P(StopDescendants, KillCommandEndsTheWholeTreeOfARestoredTask) {
  fs::path worktree = make_temp_dir("worktree");
  struct Case {
    const char* scenario;
    const char* root;
    size_t sleeps;                       // with the root's
    int signal;                          // that the root ends of
    std::chrono::milliseconds pause{0};  // between a census's listing and rows
  };
  struct Unpause {
    ~Unpause() { proc::tree_detail::pause_table_reads_for_tests(0ms); }
  } unpause;
  for (const Case& shape : {Case{"descendants", "", 7, SIGTERM}, Case{"descendants", "deaf", 7, SIGKILL},
                            Case{"term-escape", "", 1, SIGTERM}, Case{"term-escape", "", 1, SIGTERM, 500ms}}) {
    const std::string root =
        std::string(shape.scenario) + " " + shape.root + (shape.pause > 0ms ? " with a census pause" : "");
    // A member that hands a sleep out needs the usual grace to do so.
    std::optional<ShortGraces> graces;
    if (shape.sleeps > 1) graces.emplace();
    const std::string mark = unique_sleep_mark();
    proc::Command cmd(fixture_bin("fixture-agent").string(), {shape.scenario, mark, shape.root});
    cmd.env = {{"PATH", "/usr/bin:/bin"}};
    cmd.cwd = worktree;
    cmd.track_descendants = true;
    auto child = proc::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    testing_support::KillsLeftovers leftovers{{mark}, &*child};
    ASSERT_TRUE(wait_for_children(worktree, mark, shape.sleeps > 1 ? 6 : 1));
    // A child marks its start just before its sleep runs, and the root
    // becomes the last sleep after the last child has started.
    for (int i = 0; i < 1000 && sleeps_named(mark).size() < shape.sleeps; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sleeps_named(mark).size(), shape.sleeps);
    const auto pid = static_cast<uint32_t>(child->pid());
    // What the earlier run saved: the pid, its start time, and its tree as
    // its census saw it.
    ASSERT_TRUE(proc::census_tree(child->pid()).live);
    ASSERT_NO_FATAL_FAILURE(save_agent(worktree, pid, persisted_tree(*proc::tree_record(child->pid()))));
    LocalHarnessState restored;
    ASSERT_TRUE(restored.restore({.has_live_custody_lease = [](LocalTask&) { return true; }}));
    auto task = restored.get_task("t1");
    ASSERT_TRUE(task);
    EXPECT_TRUE((*task)->status().running);
    ASSERT_EQ(sleeps_named(mark).size(), shape.sleeps);

    proc::tree_detail::pause_table_reads_for_tests(shape.pause);
    EXPECT_TRUE(kill_command(restored, "t1")) << root;
    proc::tree_detail::pause_table_reads_for_tests(0ms);
    EXPECT_TRUE(sleeps_named(mark).empty()) << root;
    EXPECT_FALSE((*task)->status().running);
    // The ended agent is forgotten, in the task file too: nothing is looked
    // for again at the next stop or host git.
    EXPECT_FALSE((*task)->recorded_process().pid) << root;
    EXPECT_FALSE(saved_agent().pid) << root;
    EXPECT_FALSE(saved_agent().process_tree) << root;
    for (int left : sleeps_named(mark)) ::kill(left, SIGKILL);
    EXPECT_EQ(child->wait()->signal(), shape.signal) << root;
  }
}

// An agent of an earlier run whose whole tree ended before the restore is
// forgotten by the restore, in the task file too, and a stop answers at once.
TEST_P(StopDescendants, ARestoredTaskForgetsAnAgentThatEnded) {
  fs::path worktree = make_temp_dir("worktree");
  const std::string mark = unique_sleep_mark();
  proc::Command cmd("/bin/sh", {"-c", "exec sleep \"$0\"", mark});
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  cmd.track_descendants = true;
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  testing_support::KillsLeftovers leftovers{{mark}, &*child};
  for (int i = 0; i < 1000 && sleeps_named(mark).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sleeps_named(mark).size(), 1u);
  ASSERT_TRUE(proc::census_tree(child->pid()).live);
  ASSERT_NO_FATAL_FAILURE(
      save_agent(worktree, static_cast<uint32_t>(child->pid()), persisted_tree(*proc::tree_record(child->pid()))));
  ASSERT_TRUE(saved_agent().pid);
  ::kill(child->pid(), SIGKILL);
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(sleeps_named(mark).empty());

  LocalHarnessState restored;
  ASSERT_TRUE(restored.restore({.has_live_custody_lease = [](LocalTask&) { return true; }}));
  auto task = restored.get_task("t1");
  ASSERT_TRUE(task);
  EXPECT_FALSE((*task)->recorded_process().pid);
  EXPECT_FALSE((*task)->recorded_process().tree);
  EXPECT_FALSE(saved_agent().pid);
  EXPECT_FALSE(saved_agent().process_tree);
  EXPECT_FALSE((*task)->status().running);
  EXPECT_TRUE(kill_command(restored, "t1"));
}

// After a reboot the recorded pid may name an unrelated process that
// started as many ticks after boot as the agent did: a record of another
// boot is not followed, the task does not count that process as its own,
// and a stop of the task signals nothing.
TEST(RestoredTaskStop, ARecordOfAnotherBootSignalsNothing) {
  fs::path worktree = make_temp_dir("worktree");
  const std::string mark = unique_sleep_mark();
  proc::Command cmd("/bin/sh", {"-c", "exec sleep \"$0\"", mark});
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  auto unrelated = proc::spawn(cmd);
  ASSERT_TRUE(unrelated) << unrelated.error();
  testing_support::KillsLeftovers leftovers{{mark}, &*unrelated};
  for (int i = 0; i < 1000 && sleeps_named(mark).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sleeps_named(mark).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(save_agent(worktree, static_cast<uint32_t>(unrelated->pid()),
                                     PersistedProcessTree{std::nullopt, "7.1.0", {}, "another boot", std::nullopt}));
  LocalHarnessState restored;
  ASSERT_TRUE(restored.restore({.has_live_custody_lease = [](LocalTask&) { return true; }}));
  auto task = restored.get_task("t1");
  ASSERT_TRUE(task);
  EXPECT_FALSE((*task)->status().running);
  EXPECT_TRUE(kill_command(restored, "t1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sleeps_named(mark).size(), 1u);
}

// The state letter of the process started at `start` under `pid`; '-' once
// it has gone.
char state_of(pid_t pid, uint64_t start) {
  auto st = proc::read_process_stat(pid);
  return st && st->start_time == start ? st->state : '-';
}

// A root that stops its own reaper and runs on: once the root has ended of
// the stop nothing of the tree runs, and the stop ends the stopped reaper,
// answers and records the exit; a later stop answers as well.
TEST(WalkedStop, AStoppedReaperHoldsNoStop) {
  proc::tree_detail::walk_trees_for_tests(true);
  const fs::path worktree = make_temp_dir("worktree");
  LocalHarnessState state;
  PersistedTask saved = testing_support::task_record("t1", worktree, worktree);
  saved.execution_binding = LocalExecutionBindingV1{1, "attempt-1", "plan-1", "digest-1", 7};
  TaskHandle task = testing_support::insert_saved_task(state, std::move(saved));
  const std::string mark = unique_sleep_mark();
  auto recorder = std::make_shared<testing_support::Recorder>();
  auto started = start_agent(task, fixture_bin("fixture-agent"), {"fixture-agent", "stop-reaper", mark}, worktree,
                             {{"PATH", "/usr/bin:/bin"}}, std::nullopt, recorder);
  proc::tree_detail::walk_trees_for_tests(false);
  ASSERT_TRUE(started) << started.error();
  for (int i = 0; i < 3000 && sleeps_named(mark).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sleeps_named(mark).size(), 1u);
  const pid_t reaper = proc::read_process_stat(sleeps_named(mark).at(0)).value_or(proc::ProcessStat{}).ppid;
  const uint64_t reaper_start = proc::read_process_stat(reaper).value_or(proc::ProcessStat{}).start_time;
  // Whatever the stop leaves, the test does not.
  struct EndsReaper {
    const std::string& mark;
    pid_t reaper;
    uint64_t start;
    ~EndsReaper() {
      for (int pid : sleeps_named(mark)) ::kill(pid, SIGKILL);
      if (state_of(reaper, start) != '-') ::kill(reaper, SIGKILL);
    }
  } ends{mark, reaper, reaper_start};
  for (int i = 0; i < 3000 && state_of(reaper, reaper_start) != 'T'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state_of(reaper, reaper_start), 'T');

  auto stopped = kill_command(state, "t1");
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(sleeps_named(mark), std::vector<int>{});
  EXPECT_FALSE(task->status().running);
  auto exit = recorder->exit_event("t1", 1s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->find("exit_code")->as_i64(), -1);
  EXPECT_EQ(state_of(reaper, reaper_start), '-');
  auto again = kill_command(state, "t1");
  EXPECT_TRUE(again) << again.error();
}

// A root that stops its own reaper and then exits: the agent's exit is
// recorded as any other, with its own code and event, and the task no longer
// counts as running; a proof command that does the same answers its status.
TEST(WalkedStop, AStoppedReaperHoldsNoExit) {
  proc::tree_detail::walk_trees_for_tests(true);
  struct Unwalk {
    ~Unwalk() { proc::tree_detail::walk_trees_for_tests(false); }
  } unwalk;
  const fs::path worktree = make_temp_dir("worktree");
  LocalHarnessState state;
  PersistedTask saved = testing_support::task_record("t1", worktree, worktree);
  saved.execution_binding = LocalExecutionBindingV1{1, "attempt-1", "plan-1", "digest-1", 7};
  TaskHandle task = testing_support::insert_saved_task(state, std::move(saved));
  auto recorder = std::make_shared<testing_support::Recorder>();
  auto started = start_agent(task, fixture_bin("fixture-agent"), {"fixture-agent", "stop-reaper-exit", "3"}, worktree,
                             {{"PATH", "/usr/bin:/bin"}}, std::nullopt, recorder);
  ASSERT_TRUE(started) << started.error();
  auto exit = recorder->exit_event("t1");
  EXPECT_TRUE(exit) << "no exit event";
  if (exit) {
    EXPECT_EQ(exit->find("exit_code")->as_i64(), 3);
  }
  EXPECT_TRUE(wait_for_task_exit(*task, 30s));
  EXPECT_FALSE(task->status().running);
  EXPECT_EQ(task->status().exit_status, 3);
  auto again = kill_command(state, "t1");
  EXPECT_TRUE(again) << again.error();

  auto [sender, receiver] = proof_cancel_channel();
  auto outcome =
      run_one_proof_command_with_cancellation("exec " + fixture_bin("fixture-agent").string() + " stop-reaper-exit 3",
                                              worktree, "/usr/bin:/bin", testing_support::scaled_wait(30s), receiver);
  EXPECT_FALSE(outcome.timed_out) << outcome.error.value_or("no error");
  EXPECT_EQ(outcome.exit_code, 3) << outcome.error.value_or("no error");
}

INSTANTIATE_TEST_SUITE_P(Trees, StopDescendants, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walked" : "InCgroupFolders"; });

}  // namespace
}  // namespace stop_descendants_test
