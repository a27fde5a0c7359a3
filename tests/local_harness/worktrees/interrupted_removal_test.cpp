// A removal whose evidence held, ended in the middle of its deletion by a
// kill and by SIGTERM, through the real program: the next start finishes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "local_harness/worktrees/handoff_fixture.hpp"
#include "support/headless_session.hpp"

namespace interrupted_removal_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HeadlessSession;
using testing_support::ok_of;
using testing_support::write_text;
using worktree_tests::HandoffRig;
using worktree_tests::must_sh;
using worktree_tests::quoted;

// Names of a few files in the workspace: enough that deleting them takes
// far longer than the test needs to see the first go and end the program
// (a file has at most 65,000 on some file systems).
constexpr int kFiles = 3;
constexpr int kNamesEach = 50'000;
constexpr nlink_t kAllNames = kFiles * (kNamesEach + 1);

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The names the files have, wherever they stand.
nlink_t links_of(const std::vector<fs::path>& files) {
  nlink_t names = 0;
  for (const fs::path& file : files) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) names += st.st_nlink;
  }
  return names;
}

bool no_entries(const fs::path& folder) {
  std::error_code ec;
  return fs::is_empty(folder, ec) || ec;
}

bool lists_task(HeadlessSession& app, const std::string& id) {
  const json::Value tasks = ok_of(app.call("list_tasks"));
  if (!tasks.is_array()) return true;
  for (const json::Value& task : tasks.as_array())
    if (task.dump().find("\"" + id + "\"") != std::string::npos) return true;
  return false;
}

// Files outside the workspace, each named again and again inside it: a
// deletion that takes long, whose first step shows.
std::vector<fs::path> name_files_in_workspace(const HandoffRig& rig) {
  std::vector<fs::path> kept;
  for (int f = 0; f < kFiles; ++f) {
    kept.push_back(rig.base / ("kept-" + std::to_string(f)));
    write_text(kept.back(), "x");
    const fs::path names = rig.workspace / ("names-" + std::to_string(f));
    fs::create_directories(names);
    for (int i = 0; i < kNamesEach; ++i)
      if (::link(kept.back().c_str(), (names / std::to_string(i)).c_str()) != 0)
        throw std::runtime_error(std::string("link: ") + strerror(errno));
  }
  return kept;
}

json::Value unstarted_removal() {
  return json::obj({{"cmd", "remove_local_worktree"},
                    {"args", json::obj({{"input", json::obj({{"task_id", "t1"}, {"unstarted", true}})}})}});
}

// Until the deletion has taken its first name.
void wait_for_the_deletion(const std::vector<fs::path>& kept) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (links_of(kept) == kAllNames && std::chrono::steady_clock::now() < deadline) {
  }
}

TEST(InterruptedRemoval, AnEndDuringTheDeletionIsFinishedByTheNextStart) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    HandoffRig rig;
    const fs::path data = *files::app_data_dir();
    const fs::path guards = rig.workspace.parent_path() / ".tessivar-guards" / "t1";
    const fs::path staging = data / "checkpoint-staging" / "t1";
    const fs::path commit_note = data / "host-commits" / (crypto::sha256_hex("t1") + ".json");
    must_sh("git -C " + quoted(rig.checkout) + " branch " + rig.branch + " " + rig.base_sha);
    write_text(guards / "pre-push", "#!/bin/sh\n");
    write_text(staging / "sealed.bundle", "work\n");
    write_text(commit_note, "{}");
    const std::vector<fs::path> kept = name_files_in_workspace(rig);
    {
      HeadlessSession app;
      app.send(unstarted_removal());
      wait_for_the_deletion(kept);
      ASSERT_EQ(::kill(app.pid(), sig), 0);
      ASSERT_TRUE(app.wait_for_exit(60s)) << "still running after the signal";
      ASSERT_LT(links_of(kept), kAllNames) << app.stderr_text();
    }
    // A kill leaves the deletion where it was; an orderly end may let it run
    // on, but never to the saved task file.
    if (sig == SIGKILL) {
      ASSERT_GT(links_of(kept), static_cast<nlink_t>(kFiles)) << "the deletion was over before the kill";
    }

    const nlink_t at_the_start = links_of(kept);
    HeadlessSession app;
    if (sig == SIGKILL) {
      // Asked while the start finishes it, the removal answers as the
      // finished removal does.
      wait_until([&] { return links_of(kept) < at_the_start; });
      EXPECT_EQ(ok_of(app.request(unstarted_removal())).dump(), "\"removed\"") << app.stderr_text();
    }
    // The note goes last.
    EXPECT_TRUE(wait_until([&] { return !lists_task(app, "t1") && no_entries(data / "removals"); }))
        << app.stderr_text();
    EXPECT_FALSE(fs::exists(rig.workspace));
    EXPECT_EQ(links_of(kept), static_cast<nlink_t>(kFiles));
    EXPECT_FALSE(fs::exists(guards));
    EXPECT_EQ(worktree_tests::git_out(rig.checkout, "branch --list " + rig.branch), "");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(commit_note));
    EXPECT_EQ(testing_support::read_text(data / "local-harness.json").find("\"t1\""), std::string::npos);
    EXPECT_EQ(app.finish(), 0) << app.stderr_text();
  }
}

// Whether the process runs (a zombie does not).
bool runs(pid_t pid) {
  const std::string stat = testing_support::read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The lock files a branch deletion takes in the checkout, where they stand.
std::vector<fs::path> locks_in(const HandoffRig& rig) {
  std::vector<fs::path> found;
  for (const fs::path& lock :
       {rig.checkout / ".git" / "packed-refs.lock", rig.checkout / ".git" / "refs" / "heads" / (rig.branch + ".lock")})
    if (fs::exists(fs::symlink_status(lock))) found.push_back(lock);
  return found;
}

// The program ends, by a kill and by SIGTERM, while it deletes the task's
// branch in the user's checkout, whose many packed references make git hold
// their lock a while: at moments spread over the deletion, and with git
// unable to run just then, stopped while it holds the lock (as on a busy
// disk, where an orderly end would have had to kill it). Git runs to its end
// whatever ends the program: no lock is left in the checkout, and the next
// start finishes the removal.
TEST(InterruptedRemoval, AnEndAtTheBranchDeletionLeavesNoLockInTheCheckout) {
  std::mt19937 moments(92);
  for (const bool stopped : {true, false})
    for (const int sig : {SIGTERM, SIGKILL})
      for (int round = 0; round < (stopped ? 1 : 3); ++round) {
        SCOPED_TRACE(std::string(strsignal(sig)) + (stopped ? ", git stopped holding the lock" : ", round ") +
                     (stopped ? "" : std::to_string(round)));
        HandoffRig rig;
        must_sh("git -C " + quoted(rig.checkout) + " branch " + rig.branch + " " + rig.base_sha);
        {
          std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
          std::vector<std::string> tags;
          for (int i = 0; i < 200'000; ++i) tags.push_back("refs/tags/t" + std::to_string(i));
          std::ranges::sort(tags);
          for (const std::string& tag : tags) packed += rig.base_sha + " " + tag + "\n";
          write_text(rig.checkout / ".git" / "packed-refs", packed);
        }
        must_sh("git -C " + quoted(rig.checkout) + " pack-refs --all");
        const fs::path marker = rig.base / "deleting";
        worktree_tests::write_script(rig.wrap_dir / "git", "case \" $* \" in *\" branch -D \"*) echo $$ > " +
                                                               quoted(marker) + ";; esac\nexec /usr/bin/git \"$@\"\n");
        pid_t git = 0;
        {
          HeadlessSession app;
          app.send(unstarted_removal());
          ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && !testing_support::read_text(marker).empty(); }))
              << app.stderr_text();
          git = std::stoi(testing_support::read_text(marker));
          if (stopped) {
            const fs::path lock = rig.checkout / ".git" / "packed-refs.lock";
            while (!fs::exists(lock) && runs(git)) {
            }
            ASSERT_EQ(::kill(git, SIGSTOP), 0);
            ASSERT_TRUE(fs::exists(lock)) << "git was stopped holding the lock";
          } else {
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 150'000)(moments)));
          }
          ASSERT_EQ(::kill(app.pid(), sig), 0);
          ASSERT_TRUE(app.wait_for_exit(60s)) << "still running after the signal";
          if (stopped) (void)::kill(git, SIGCONT);
        }
        EXPECT_TRUE(wait_until([&] { return !runs(git); }));
        EXPECT_EQ(locks_in(rig), std::vector<fs::path>{});

        HeadlessSession app;
        EXPECT_TRUE(wait_until([&] {
          return !lists_task(app, "t1") && no_entries(*files::app_data_dir() / "removals");
        })) << app.stderr_text();
        EXPECT_EQ(worktree_tests::git_out(rig.checkout, "branch --list " + rig.branch), "");
        EXPECT_EQ(locks_in(rig), std::vector<fs::path>{});
        EXPECT_EQ(app.finish(), 0) << app.stderr_text();
      }
}

// A deletion that lasts longer than host git may take on one road (here the
// program cannot run for a while, as on a busy disk) counts nothing against
// it: the branch is deleted after it and the removal answers.
TEST(SlowRemoval, ADeletionLongerThanTheRoadsGitTimeFinishes) {
  constexpr uint64_t kRoadSeconds = 5;
  HandoffRig rig;
  must_sh("git -C " + quoted(rig.checkout) + " branch " + rig.branch + " " + rig.base_sha);
  const std::vector<fs::path> kept = name_files_in_workspace(rig);
  HeadlessSession app;
  ASSERT_TRUE(app.request(json::obj({{"inject", "host-git-road-limit"}, {"seconds", kRoadSeconds}})).find("ok"));
  const int removal = app.send(unstarted_removal());
  wait_for_the_deletion(kept);
  ASSERT_LT(links_of(kept), kAllNames) << app.stderr_text();
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(kRoadSeconds + 1));
  ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
  EXPECT_EQ(ok_of(app.answer(removal)).dump(), "\"removed\"") << app.stderr_text();
  EXPECT_FALSE(fs::exists(rig.workspace));
  EXPECT_EQ(worktree_tests::git_out(rig.checkout, "branch --list " + rig.branch), "");
  EXPECT_FALSE(lists_task(app, "t1"));
  EXPECT_EQ(app.finish(), 0) << app.stderr_text();
}

}  // namespace
}  // namespace interrupted_removal_test
