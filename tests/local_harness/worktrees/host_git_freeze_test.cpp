// A confined agent that races host git over its own configuration, swapping
// its workspace's .git/config between a clean copy and one that names a clean
// filter for a changed file its attributes match, as fast as it can. While it
// runs, the host builds checkpoints and records durable marks again and
// again: the guard's check and git's read see the same configuration, so host
// git never runs the filter, and the agent runs on after every road.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "brokers/opencode_egress.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/process_tree.hpp"
#include "local_harness/isolation/devin_isolation.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/runtime/exit_watcher.hpp"
#include "local_harness/runtime/mission_argv.hpp"
#include "local_harness/runtime/task_control.hpp"
#include "local_harness/worktrees/durable_checkpoint.hpp"
#include "local_harness/worktrees/git_snapshot.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "local_harness/worktrees/handoff_fixture.hpp"
#include "local_harness/worktrees/task_workspace.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"

namespace host_git_freeze_test {
namespace {

using namespace local_harness;
using namespace std::chrono_literals;
using testing_support::make_temp_dir;
using worktree_tests::make_repo;
using worktree_tests::must_sh;
using worktree_tests::quoted;

constexpr int kBuilds = 40;
constexpr const char* kFilterRefusal = "worktree Git configuration sets filter.x.clean; refusing host-owned Git";

// A managed workspace of task `id` on the one commit of a new repository in
// `base`, as the harness clones it, with the saved record's pid fields as
// given.
TaskHandle add_task(LocalHarnessState& state, const fs::path& base, const std::string& id,
                    std::optional<uint32_t> pid = std::nullopt) {
  const fs::path checkout = base / "checkout";
  make_repo(checkout);
  PersistedTask saved = worktree_tests::managed_task(checkout, worktree_tests::rev(checkout), id);
  saved.pid = pid;
  if (pid) saved.pid_start_time = process_start_time(*pid);
  return testing_support::insert_saved_task(state, std::move(saved));
}

// Each case runs with the agent's tree in a cgroup folder, where this machine
// has them, and walked below us.
class HostGitFreeze : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!walk && !proc::tree_folders_unavailable().empty())
      GTEST_SKIP() << "no cgroup folder here: " << proc::tree_folders_unavailable();
    proc::tree_detail::walk_trees_for_tests(walk);
    set_sandbox_launcher_for_tests(fs::path(TESSIVAR_BINARY_DIR) / "tessivar-sandbox");
  }
  void TearDown() override {
    proc::tree_detail::walk_trees_for_tests(false);
    set_sandbox_launcher_for_tests(std::nullopt);
  }

  // The agent, registered on task `task` as its running process, confined
  // by the Devin profile where this machine can confine, swapping `first`
  // and `second` of its workspace.
  void start_swapping_agent(const TaskHandle& task, const fs::path& first, const fs::path& second) {
    const fs::path& ws = task->worktree_path;
    fs::create_directories(private_home);
    const fs::path script = private_home / "config-swap-agent";
    fs::copy_file(testing_support::fixture_bin("config-swap-agent"), script);
    auto proxy = opencode_egress::start_devin_egress_proxy();
    ASSERT_TRUE(proxy) << proxy.error();
    DevinRuntimeIsolation isolation{private_home, make_temp_dir("devin-tmp"), *proxy};
    std::optional<SandboxLaunch> sandbox;
    if (auto launcher = sandbox_launcher()) {
      auto profile = write_devin_sandbox_profile(isolation, ws, false);
      ASSERT_TRUE(profile) << profile.error();
      sandbox = SandboxLaunch{launcher->string(), profile->string()};
    }
    const std::vector<std::string> argv{"python3", script.string(), first.string(), second.string(), counter.string()};
    auto cmd = std_command_from_approved("/usr/bin/python3", argv, ws,
                                         {{"PATH", "/usr/bin:/bin"}, {"HOME", private_home.string()}}, true,
                                         LocalHarnessKind::Devin, sandbox);
    ASSERT_TRUE(cmd) << cmd.error();
    cmd->in = proc::Stdio::Null;
    auto child = proc::spawn(*cmd);
    ASSERT_TRUE(child) << child.error();
    ProviderLaunch launch;
    launch.task = task;
    launch.admitted_stop_word = task->stop_word.load();
    launch.child = std::move(*child);
    launch.command_label = "devin acp";
    launch.emit = [](std::string_view, const json::Value&) {};
    ASSERT_TRUE(supervise_provider_process(std::move(launch)));
  }

  // Ends the task's agent, however the test ends.
  struct StopAgent {
    LocalHarnessState& state;
    const std::string& id;
    ~StopAgent() { (void)kill_command(state, id); }
  };

  // The swap counter as the agent last wrote it.
  std::string swaps() const { return files::read_file(counter).value_or(""); }
  // Whether the agent swaps again within a minute (stretched as the test
  // support stretches waits): a confined start, or a run after a thaw, may
  // take seconds on a loaded machine, and a paused agent never swaps.
  bool agent_runs() const {
    const std::string before = swaps();
    for (auto looks = testing_support::scaled_wait(60s) / 10ms; looks > 0; --looks) {
      std::this_thread::sleep_for(10ms);
      if (swaps() != before) return true;
    }
    return false;
  }

  const bool walk = GetParam();
  const std::string id = "t1";
  fs::path base = make_temp_dir("freeze");
  fs::path marker = base / "marker";
  fs::path private_home = *files::app_data_dir() / "provider-homes/devin" / id;
  fs::path counter = private_home / "swaps";
};

TEST_P(HostGitFreeze, ASwappingAgentNeverGetsItsFilterRunByHostGit) {
  LocalHarnessState state;
  TaskHandle task = add_task(state, base, id);
  const fs::path ws = task->worktree_path;

  // What the agent has planted: the program (which marks a file outside the
  // workspace and passes its input through), the attributes that send the
  // changed file through filter x, and a second configuration naming it.
  const fs::path program = ws / ".planted-program";
  worktree_tests::write_script(program, ": >> " + quoted(marker) + "\nexec cat\n");
  testing_support::write_text(ws / ".gitattributes", "file.txt filter=x\n");
  testing_support::write_text(ws / "file.txt", "changed\n");
  const fs::path config = ws / ".git/config", planted = ws / ".git/config.planted";
  testing_support::write_text(
      planted, testing_support::read_text(config) + "[filter \"x\"]\n\tclean = " + program.string() + "\n");

  StopAgent stop_agent{state, id};
  ASSERT_NO_FATAL_FAILURE(start_swapping_agent(task, config, planted));
  ASSERT_TRUE(agent_runs()) << "the agent never started swapping";

  int built = 0, marked = 0;
  for (int i = 0; i < kBuilds; ++i) {
    auto draft = build_workspace_checkpoint(state, id);
    if (draft)
      ++built;
    else
      EXPECT_EQ(draft.error(), kFilterRefusal) << "build " << i;
    ASSERT_FALSE(fs::exists(marker)) << "host git ran the planted filter at build " << i;
    ASSERT_TRUE(agent_runs()) << "the agent did not run again after build " << i;

    // Each build that succeeded is marked durable too.
    if (!draft) continue;
    (**task->pending_checkpoint_artifacts.lock())[draft->artifact_digest].uploaded = true;
    auto mark = mark_durable_checkpoint(
        state, {id, std::string(36, 'a'), draft->artifact_digest, draft->head_sha, draft->snapshot_commit_sha, true});
    if (mark)
      ++marked;
    else
      EXPECT_EQ(mark.error(), kFilterRefusal) << "mark after build " << i;
    ASSERT_FALSE(fs::exists(marker)) << "host git ran the planted filter at the mark after build " << i;
    ASSERT_TRUE(agent_runs()) << "the agent did not run again after the mark after build " << i;
  }
  // The agent swapped throughout: the builds met both configurations.
  EXPECT_GT(built, 0);
  EXPECT_LT(built, kBuilds);
  EXPECT_GT(marked, 0);
}

TEST_P(HostGitFreeze, AnAgentSwappingAFifoInNeverHoldsTheSnapshot) {
  LocalHarnessState state;
  TaskHandle task = add_task(state, base, id);
  const fs::path ws = task->worktree_path;
  // The agent swaps its HEAD with a FIFO in its work tree: a look at the Git
  // directory finds one or the other in place, and a git started beside the
  // agent could open HEAD just after it became the FIFO.
  const fs::path head = ws / ".git/HEAD", fifo = ws / "held";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  StopAgent stop_agent{state, id};
  ASSERT_NO_FATAL_FAILURE(start_swapping_agent(task, head, fifo));
  ASSERT_TRUE(agent_runs()) << "the agent never started swapping";

  int answered = 0;
  for (int i = 0; i < kBuilds; ++i) {
    auto snapshot = inspect_worktree_git_state(state, id);
    if (snapshot)
      ++answered;
    else
      EXPECT_EQ(snapshot.error(), "task workspace " + ws.string() +
                                      " holds .git/HEAD, a FIFO where Git reads, on which host Git would wait; delete "
                                      "it, then retry")
          << "snapshot " << i;
    ASSERT_TRUE(agent_runs()) << "the agent did not run again after snapshot " << i;
  }
  EXPECT_GT(answered, 0);
}

TEST(HostGitHold, AnAgentThatCannotBePausedIsRefused) {
  const std::string refusal =
      "task t1 runs an agent process that this Desktop runtime cannot pause for host Git; stop the task, then retry";
  LocalHarnessState state;
  // A live recorded pid of a record without its start time that does not
  // lead its group: it cannot be confirmed as the task's agent, so it can be
  // neither paused nor left to run beside host git.
  proc::Command sleep("/bin/sleep", {"600"});
  sleep.own_process_group = false;
  auto unconfirmed = proc::spawn(sleep);
  ASSERT_TRUE(unconfirmed) << unconfirmed.error();
  TaskHandle task = add_task(state, make_temp_dir("restored"), "t1", static_cast<uint32_t>(unconfirmed->pid()));
  (*task->pid_start_time.lock())->reset();
  auto built = build_workspace_checkpoint(state, "t1");
  EXPECT_EQ(built ? "built" : built.error(), refusal);
  const std::string head = task->base_sha, digest(64, 'b');
  (**task->pending_checkpoint_artifacts.lock())[digest] = {head, head, std::string(64, '0'), true};
  auto marked = mark_durable_checkpoint(state, {"t1", std::string(36, 'a'), digest, head, head, true});
  EXPECT_EQ(marked ? "marked" : marked.error(), refusal);
  // Once it has ended, host git runs.
  ASSERT_TRUE(unconfirmed->kill());
  ASSERT_TRUE(unconfirmed->wait());
  EXPECT_TRUE(build_workspace_checkpoint(state, "t1"));

  // An agent found running after a restart, confirmed by its start time, is
  // followed again and paused like a live one; it runs on after.
  auto found = proc::spawn(proc::Command("/bin/sleep", {"600"}));
  ASSERT_TRUE(found) << found.error();
  add_task(state, make_temp_dir("restored"), "t2", static_cast<uint32_t>(found->pid()));
  auto paused = build_workspace_checkpoint(state, "t2");
  EXPECT_TRUE(paused) << paused.error();
  EXPECT_FALSE(testing_support::process_paused(found->pid()));

  // A supervised agent that no tree of this run holds (it was started
  // without its descendants tracked) is refused too.
  proc::Command plain("/bin/sleep", {"600"});
  plain.out = plain.err = proc::Stdio::Pipe;
  auto untracked = proc::spawn(plain);
  ASSERT_TRUE(untracked) << untracked.error();
  TaskHandle supervised = add_task(state, make_temp_dir("untracked"), "t3");
  ProviderLaunch launch;
  launch.task = supervised;
  launch.admitted_stop_word = supervised->stop_word.load();
  launch.child = std::move(*untracked);
  launch.command_label = "claude -p";
  launch.emit = [](std::string_view, const json::Value&) {};
  auto supervising = supervise_provider_process(std::move(launch));
  ASSERT_TRUE(supervising) << supervising.error();
  built = build_workspace_checkpoint(state, "t3");
  EXPECT_EQ(built ? "built" : built.error(),
            "task t3 runs an agent process that this Desktop runtime cannot pause for host Git; stop the task, then "
            "retry");
  EXPECT_TRUE(kill_command(state, "t3"));
  EXPECT_TRUE(kill_command(state, "t2"));
  EXPECT_TRUE(found->wait());
}

INSTANTIATE_TEST_SUITE_P(Trees, HostGitFreeze, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walked" : "InCgroupFolders"; });

}  // namespace
}  // namespace host_git_freeze_test
