// The workspace snapshot that the web interface reads, against real
// repositories.
#include "local_harness/worktrees/git_snapshot.hpp"

#include <gtest/gtest.h>

#include "local_harness/worktrees/git_fixture.hpp"
#include "support/task_record.hpp"

namespace {

using namespace local_harness;
using testing_support::make_temp_dir;
using worktree_tests::make_repo;
using worktree_tests::must_sh;
using worktree_tests::quoted;

// `git rev-parse` ends its answer with a newline; keeping the first 40 characters leaves the bare
// SHA-1 id, fit for comparing with the snapshot's fields. `rev` reaches the shell unquoted, so
// pass only plain revision names.
std::string head_of(const fs::path& repo, const std::string& rev = "HEAD") {
  std::string out = must_sh("cd " + quoted(repo) + " && git rev-parse " + rev);
  return out.substr(0, 40);
}

// Saves task t1 with the repository as both its checkout and its workspace, and hands back the
// same state so that the call can stand inside the inspect call.
LocalHarnessState& state_with(LocalHarnessState& state, const fs::path& worktree) {
  testing_support::insert_saved_task(state, testing_support::task_record("t1", worktree, worktree, "tv/wi-1"));
  return state;
}

TEST(GitSnapshot, BaseComesFromOriginMainBeforeMain) {
  const fs::path base = make_temp_dir("snap");
  const fs::path repo = make_repo(base / "repo");
  const std::string first = head_of(repo);
  // origin/main stands one commit further than the local main.
  must_sh("cd " + quoted(repo) + " && printf 'two\\n' > two.txt && git add two.txt && git commit -qm two" +
          " && git update-ref refs/remotes/origin/main HEAD && git reset -q --hard HEAD~1" +
          " && git checkout -qb tv/wi-1 && git merge -q --ff-only origin/main" +
          " && printf 'x\\n' > a.txt && printf 'y\\n' > b.txt && git add . && git commit -qm work");
  const std::string origin_main = head_of(repo, "origin/main");
  // Were the two equal, the base check below could not tell which ref was taken.
  ASSERT_NE(first, origin_main);

  LocalHarnessState state;
  auto snap = inspect_worktree_git_state(state_with(state, repo), "t1");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->head_sha, head_of(repo));
  EXPECT_EQ(snap->base_sha, origin_main);
  // two.txt came with origin/main, so it is missing here; measured from the local main it would be
  // listed as well.
  EXPECT_EQ(snap->changed_paths, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(to_json(*snap).dump(), R"({"task_id":"t1","branch":"tv/wi-1","head_sha":")" + head_of(repo) +
                                       R"(","base_sha":")" + origin_main + R"(","changed_paths":["a.txt","b.txt"]})");

  EXPECT_EQ(inspect_worktree_git_state(state, "t2").error(), "task t2 not found");
}

// The only branch is trunk, with neither main nor origin/main to measure from, so the base falls
// back to the root commit, here HEAD~1.
TEST(GitSnapshot, RootCommitFallbackAndThePathCap) {
  const fs::path repo = make_temp_dir("snaproot") / "repo";
  fs::create_directories(repo);
  must_sh("cd " + quoted(repo) + " && git init -q -b trunk . && git config user.email t@e.invalid && git config user.name T" +
          " && printf r > root.txt && git add . && git commit -qm root" +
          " && mkdir many && (i=0; while [ $i -lt 3000 ]; do printf $i > many/f$i; i=$((i+1)); done)" +
          " && git add . && git commit -qm many");
  LocalHarnessState state;
  auto snap = inspect_worktree_git_state(state_with(state, repo), "t1");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->base_sha, head_of(repo, "HEAD~1"));
  // Stops the test on a wrong count, before `back()` below relies on a filled list.
  ASSERT_EQ(snap->changed_paths.size(), kSnapshotPathLimit);
  // The 2000 repeats kSnapshotPathLimit and must change with it: the last path kept has to be
  // git's own 2000th of the 3000.
  const std::string listed = must_sh("cd " + quoted(repo) + " && git diff --name-only HEAD~1...HEAD | head -n 2000 | tail -n 1");
  EXPECT_EQ(snap->changed_paths.back() + "\n", listed);
}

TEST(GitSnapshot, UnbornHeadAnswersNulls) {
  const fs::path repo = make_temp_dir("unborn") / "repo";
  fs::create_directories(repo);
  must_sh("cd " + quoted(repo) + " && git init -q -b main .");
  LocalHarnessState state;
  auto snap = inspect_worktree_git_state(state_with(state, repo), "t1");
  ASSERT_TRUE(snap) << snap.error();
  // The branch is the task record's tv/wi-1, although the repository itself stands on main.
  EXPECT_EQ(to_json(*snap).dump(),
            R"({"task_id":"t1","branch":"tv/wi-1","head_sha":null,"base_sha":null,"changed_paths":[]})");
}

}  // namespace
