/*
 * Runs the clean-up of a supervised process group against real shells and against stubbed system
 * functions. A ProcessGroupSystem holds the functions for signalling, probing and taking a census,
 * together with the grace periods; a test installs its own, and the fixture puts the default back
 * afterwards. With real processes the root's pid doubles as the group id, so the same number is
 * used to signal the group and to watch the root.
 */
#include "local_harness/runtime/process_group.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "core/files.hpp"
#include "core/process_tree.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using local_harness::ProcessGroupSystem;

proc::Child spawn_sh(const std::string& script) {
  proc::Command cmd("/bin/sh", {"-c", script});
  cmd.set_env("PATH", "/usr/bin:/bin");
  auto child = proc::spawn(cmd);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

// Returns the state letter from /proc, or '?' once the process has no entry there. The program
// name stands in parentheses and may itself contain some, so the search is for the last one: "42
// (a) b) S 1" gives S.
char proc_state(pid_t pid) {
  auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return '?';
  return (*stat)[stat->rfind(')') + 2];
}

// TearDown also runs after a failed ASSERT. That matters because some tests install functions that
// refer to their own local variables.
class RestoreSystem : public testing::Test {
 protected:
  void TearDown() override { local_harness::set_process_group_system(local_harness::default_process_group_system()); }
};

TEST_F(RestoreSystem, GroupThatIgnoresTermEndsOnKillWithoutError) {
  auto sys = local_harness::default_process_group_system();
  sys.term_grace = 100ms;  // TERM is ignored: waiting longer for it shows nothing
  local_harness::set_process_group_system(sys);
  // An ignored signal stays ignored in the programs a shell starts, so the two sleeps outlast TERM
  // as well and the whole group has to be killed.
  auto root = spawn_sh("trap '' TERM; sleep 30 & sleep 30 & wait");
  std::this_thread::sleep_for(200ms);  // let the shell install its trap
  uint32_t pgid = static_cast<uint32_t>(root.pid());
  // Signal 0 delivers nothing; it asks whether the group still has a live member.
  EXPECT_TRUE(*local_harness::signal_process_group(pgid, 0));
  auto r = local_harness::terminate_supervised_process_tree(root, false);
  EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(root.reaped());
  EXPECT_FALSE(*local_harness::signal_process_group(pgid, 0));
}

TEST_F(RestoreSystem, RootThatExitsOnTermIsReapedByTheWait) {
  auto root = spawn_sh("sleep 30");
  auto r = local_harness::terminate_supervised_process_tree(root, false);
  EXPECT_TRUE(r) << r.error();
  ASSERT_TRUE(root.cached_status());
  // SIGTERM as the cause of death shows that the clean-up did not have to go on to KILL.
  EXPECT_EQ(root.cached_status()->signal(), SIGTERM);
}

TEST_F(RestoreSystem, ZombieOnlyGroupCountsAsGone) {
  auto root = spawn_sh("exit 3");
  // Nobody has waited for the shell yet, so it remains a zombie once it exits. The loop allows up
  // to 2000 × 10 ms for that.
  for (int i = 0; i < 2000 && proc_state(root.pid()) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(proc_state(root.pid()), 'Z');
  auto live = local_harness::signal_process_group(static_cast<uint32_t>(root.pid()), 0);
  ASSERT_TRUE(live) << live.error();
  // On Linux kill succeeds for a group of zombies, so its answer alone would make this group look
  // alive.
  EXPECT_FALSE(*live);
  // The exit status is still there for the supervisor.
  EXPECT_TRUE(local_harness::terminate_supervised_process_tree(root, false));
  EXPECT_EQ(root.cached_status()->code(), 3);
}

// An agent that ends leaving nothing running is let go after one look at
// its tree: one read of the process table where the tree is walked, none in
// a cgroup folder, however many processes the machine runs.
TEST_F(RestoreSystem, AnEndThatLeavesNothingCostsOneLookAtTheTree) {
  // A destructor resets the switch, so a failed ASSERT in the loop cannot leave tree walking on
  // for later tests.
  struct WalksNoMore {
    ~WalksNoMore() { proc::tree_detail::walk_trees_for_tests(false); }
  } walks_no_more;
  for (const bool walk : {false, true}) {
    // The pass that relies on cgroup folders is left out where the machine offers none.
    if (!walk && !proc::tree_folders_unavailable().empty()) continue;
    proc::tree_detail::walk_trees_for_tests(walk);
    proc::Command cmd("/bin/sh", {"-c", "exit 3"});
    cmd.track_descendants = true;
    auto root = proc::spawn(cmd);
    ASSERT_TRUE(root) << root.error();
    ASSERT_EQ(root->wait()->code(), 3);
    // The count keeps growing, so the difference is what matters. It belongs to this thread, which
    // keeps reads made elsewhere out of it.
    const uint64_t before = proc::tree_detail::table_reads_on_this_thread();
    auto r = local_harness::terminate_supervised_process_tree(*root, true);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(proc::tree_detail::table_reads_on_this_thread() - before, walk ? 1u : 0u) << walk;
  }
}

TEST_F(RestoreSystem, MemberThatSurvivesKillIsReported) {
  // A process of another group stands in for a member that no signal to the
  // group can end: the group probe counts it as a live member.
  auto survivor = proc::spawn(proc::Command("/bin/sleep", {"30"}));
  ASSERT_TRUE(survivor);
  pid_t survivor_pid = survivor->pid();
  auto root = spawn_sh("sleep 30");
  uint32_t pgid = static_cast<uint32_t>(root.pid());
  // A zombie and a missing entry both count as dead, so the stubs below fall back to the real
  // answers once the survivor has ended.
  auto survivor_alive = [=] { return proc_state(survivor_pid) != 'Z' && proc_state(survivor_pid) != '?'; };
  auto sys = local_harness::default_process_group_system();
  auto real_live = sys.has_live_member;
  sys.has_live_member = [=](uint32_t g) -> Result<bool> {
    if (g == pgid && survivor_alive()) return true;
    return real_live(g);
  };
  // The signal is really sent, so the root does die. Just the answer is changed, to success, for
  // as long as the survivor lives.
  sys.kill_group = [=](uint32_t g, int32_t s) {
    int err = proc::signal_group_checked(g, s);
    return g == pgid && survivor_alive() ? 0 : err;
  };
  sys.term_grace = sys.kill_grace = 100ms;  // the survivor outlives any wait
  local_harness::set_process_group_system(sys);

  auto r = local_harness::terminate_supervised_process_tree(root, false);
  ASSERT_FALSE(r);
  // The error joins two findings: the group was alive after TERM and KILL, and still alive after
  // the root was reaped. The root is reaped in spite of the first.
  std::string expected = "provider process group " + std::to_string(pgid) +
                         " remained alive after bounded TERM/KILL cleanup; provider process group " +
                         std::to_string(pgid) + " remained alive after root reap";
  EXPECT_EQ(r.error(), expected);
  EXPECT_TRUE(root.reaped());
  (void)survivor->kill();
  (void)survivor->wait();
}

TEST_F(RestoreSystem, OutOfRangeGroupIsRefusedWithoutASystemCall) {
  std::atomic<int> calls{0};
  ProcessGroupSystem sys;
  sys.kill_group = [&](uint32_t, int32_t) { return ++calls, 0; };
  sys.has_live_member = [&](uint32_t) -> Result<bool> { return ++calls, true; };
  sys.census = [&](uint32_t) -> Result<std::string> { return ++calls, std::string(); };
  local_harness::set_process_group_system(sys);
  // 2147483648 is 2^31, one more than the largest signed 32-bit pid.
  auto r = local_harness::signal_process_group(2147483648u, 15);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "process-group id 2147483648 exceeds the platform pid range");
  // To kill, 0 means the caller's own group and -1 every process it may signal, so groups 0 and 1
  // cannot be passed on. The test's own pid is refused too. EXPECT_FALSE tests the Result itself
  // here: these are errors, not the answer "gone".
  for (uint32_t reserved : {0u, 1u, static_cast<uint32_t>(::getpid())})
    EXPECT_FALSE(local_harness::signal_process_group(reserved, 0));
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(RestoreSystem, PermissionDeniedIsSettledByTheCensus) {
  struct Case {
    std::string census;
    int second_probe;
    std::string expected;  // "gone" or the error
  } cases[] = {
      {"  4242 Z\n 17 S\n", ESRCH, "gone"},
      {"4242 Zs\n4242 Z+\n", 0, "gone"},
      {"  4242   S  \n", ESRCH, "signal process group 4242 with signal 15: Operation not permitted (os error 1)"},
      {"17 S\n", ESRCH, "gone"},
      {"17 S\n", EPERM, "signal process group 4242 with signal 15: Operation not permitted (os error 1)"},
      {"4242 Z\nabc S\n", ESRCH, "parse process census group from \"abc S\": invalid digit found in string"},
      {"17\n", ESRCH, "process census row omitted its state: \"17\""},
      {"\r\n\n4242 Z\r\n", ESRCH, "gone"},
  };
  // Zombie rows for 4242 settle the matter as gone, whatever the second probe says, and a live row
  // keeps the first error. With no row for 4242 the second probe decides: after "17 S", ESRCH
  // means gone and EPERM keeps the error. A row that cannot be parsed is an error even beside a
  // valid zombie row.
  for (const auto& c : cases) {
    int kills = 0;
    ProcessGroupSystem sys;
    sys.kill_group = [&](uint32_t, int32_t) { return ++kills == 1 ? EPERM : c.second_probe; };
    // Says "live" throughout, so an answer of "gone" cannot have come from this probe.
    sys.has_live_member = [](uint32_t) -> Result<bool> { return true; };
    sys.census = [&](uint32_t) -> Result<std::string> { return c.census; };
    local_harness::set_process_group_system(sys);
    auto r = local_harness::signal_process_group(4242, 15);
    EXPECT_EQ(r ? (*r ? std::string("live") : std::string("gone")) : r.error(), c.expected) << c.census;
  }
}

TEST(ProcessGroup, ClassifiesKillAnswers) {
  // After the group and the signal come kill's return value and its errno. The last flag matters
  // for EPERM: with it set, a refused signal counts as a group that is gone.
  EXPECT_TRUE(*local_harness::classify_process_group_signal_result(7, 0, 0, 0, false));
  EXPECT_FALSE(*local_harness::classify_process_group_signal_result(7, 9, -1, ESRCH, false));
  EXPECT_FALSE(*local_harness::classify_process_group_signal_result(7, 9, -1, EPERM, true));
  EXPECT_EQ(local_harness::classify_process_group_signal_result(7, 9, -1, EINVAL, false).error(),
            "signal process group 7 with signal 9: Invalid argument (os error 22)");
}

TEST(ProcessGroup, RealCensusRuns) {
  // /bin/ps must be present and parseable on this machine.
  auto root = spawn_sh("sleep 30");
  auto sys = local_harness::default_process_group_system();
  // The census is bounded at one second, which /bin/ps can overrun on a
  // loaded machine; that says nothing of its output, so a time-out is tried
  // again (a few times).
  auto text = sys.census(static_cast<uint32_t>(root.pid()));
  for (int i = 0; i < 10 && !text && text.error().find("timed out") != std::string::npos; ++i)
    text = sys.census(static_cast<uint32_t>(root.pid()));
  ASSERT_TRUE(text) << text.error();
  auto census = local_harness::parse_process_census(static_cast<uint32_t>(root.pid()), *text);
  ASSERT_TRUE(census) << census.error();
  EXPECT_TRUE(census->live_member);
  EXPECT_TRUE(local_harness::terminate_supervised_process_tree(root, false));
}

}  // namespace
