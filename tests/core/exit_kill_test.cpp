// What must not outlive the program: noted roots, counted, killed with their
// group and their tracked tree.
#include "core/exit_kill.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/process.hpp"
#include "core/process_tree.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::process_ends;

proc::Child spawn_tracked(const std::string& script) {
  proc::Command cmd("/bin/sh", {"-c", script});
  cmd.env = proc::inherit_env({"PATH"});
  cmd.track_descendants = true;
  auto child = proc::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

bool killed(proc::Child& child) {
  auto status = child.wait();
  return status && status->signal() == SIGKILL;
}

TEST(ExitKill, NotesAreCountedAndOnlyNotedRootsAreKilled) {
  proc::Child root = spawn_tracked("exec sleep 600");
  const pid_t pid = root.pid();
  proc::note_exit_kill(pid);
  proc::note_exit_kill(pid);
  EXPECT_TRUE(proc::forget_exit_kill(pid));
  // Still noted once: the kill reaches it.
  EXPECT_TRUE(proc::kill_noted(pid));
  EXPECT_TRUE(killed(root));
  EXPECT_FALSE(proc::forget_exit_kill(pid));
  EXPECT_FALSE(proc::kill_noted(pid));

  proc::Child unnoted = spawn_tracked("exec sleep 600");
  EXPECT_FALSE(proc::kill_noted(unnoted.pid()));
  EXPECT_FALSE(process_ends(unnoted.pid(), 0ms));
  (void)unnoted.kill();
  (void)unnoted.wait();
}

// At exit every noted root goes with its group and with what left the group
// and session, and the notes with them.
TEST(ExitKill, TheExitKillsEveryNotedTree) {
  for (bool walked : {false, true}) {
    if (!walked && !proc::tree_folders_unavailable().empty()) continue;
    SCOPED_TRACE(walked ? "walked" : "cgroup folder");
    proc::tree_detail::walk_trees_for_tests(walked);
    fs::path dir = testing_support::make_temp_dir("exit-kill");
    const std::string left = (dir / "left").string();
    proc::Child a = spawn_tracked("setsid sh -c 'echo $$ > " + left + ".part && mv " + left + ".part " + left +
                                  " && exec sleep 600' < /dev/null > /dev/null 2>&1 & sleep 600 & wait");
    proc::Child b = spawn_tracked("exec sleep 600");
    proc::tree_detail::walk_trees_for_tests(false);
    proc::note_exit_kill(a.pid());
    proc::note_exit_kill(b.pid());
    proc::note_exit_kill(b.pid());
    for (int i = 0; i < 3000 && !fs::exists(left); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(left));
    const pid_t escaped = std::stoi(testing_support::read_text(left));

    proc::kill_all_noted();
    EXPECT_TRUE(killed(a));
    EXPECT_TRUE(killed(b));
    EXPECT_TRUE(process_ends(escaped));
    if (!process_ends(escaped, 0ms)) ::kill(escaped, SIGKILL);  // a failure leaves nothing behind
    EXPECT_FALSE(proc::forget_exit_kill(a.pid()));
    EXPECT_FALSE(proc::forget_exit_kill(b.pid()));
  }
}

// A root noted to end by SIGTERM first gets it with its group and is left
// to end on its own (what it does then, removing its lock files, say, is
// done); one that stays past the grace is killed.
TEST(ExitKill, ATermFirstRootEndsOnItsOwnUnlessItStays) {
  const fs::path dir = testing_support::make_temp_dir("exit-term");
  const std::string ended = (dir / "ended").string(), ready = (dir / "ready").string();
  proc::Command ending("/bin/sh",
                       {"-c", "trap 'touch " + ended + "; exit 3' TERM; touch " + ready + "-a; sleep 600 & wait"});
  proc::Command staying("/bin/sh", {"-c", "trap '' TERM; touch " + ready + "-b; exec sleep 600"});
  for (proc::Command* cmd : {&ending, &staying}) cmd->env = proc::inherit_env({"PATH"});
  auto a = proc::spawn(ending);
  auto b = proc::spawn(staying);
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 3000 && !(fs::exists(ready + "-a") && fs::exists(ready + "-b")); ++i)
    std::this_thread::sleep_for(10ms);
  proc::note_exit_kill(a->pid(), proc::ExitEnd::TermFirst);
  proc::note_exit_kill(b->pid(), proc::ExitEnd::TermFirst);

  proc::kill_all_noted();
  auto a_status = a->wait();
  ASSERT_TRUE(a_status);
  EXPECT_EQ(a_status->code(), 3);
  EXPECT_TRUE(fs::exists(ended));
  EXPECT_TRUE(killed(*b));
  EXPECT_FALSE(proc::forget_exit_kill(a->pid()));
}

}  // namespace
