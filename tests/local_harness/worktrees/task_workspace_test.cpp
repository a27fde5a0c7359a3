// Task workspaces made with the real git from real repositories whose origin
// is a local bare remote, and the task-branch rule.
#include "local_harness/worktrees/task_workspace.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "git_fixture.hpp"
#include "local_harness/worktrees/repository_cache.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace {

using namespace local_harness;
using namespace worktree_tests;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;

// Files that git writes end in a newline, which has to go before their content is compared with a
// path.
std::string trimmed(const std::string& s) { return std::string(text::trim(s)); }

TEST(TaskBranch, ManagedPrefixesAndGitSafeNames) {
  // Six characters of prefix and 234 of filler make 240, the longest name accepted; the same name
  // with one more x is refused below.
  const std::string long_ok = "tv/wi-" + std::string(234, 'x');
  // Blanks around a name are trimmed, the ideographic space U+3000 included, but a blank or
  // control character inside it is refused. Prefixes match by exact case. "tv/wi-" passes with
  // nothing after it, while "tv/kernel-v2/" does not, because git allows no branch name that ends
  // in a slash.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" \ttessivar-local-abc\u3000", "tessivar-local-abc"},
      {"tv/wi-", "tv/wi-"},
      {"tessivar/mission-7", "tessivar/mission-7"},
      {"tv/mission-x/y", "tv/mission-x/y"},
      {"tv/kernel-v2/a", "tv/kernel-v2/a"},
      {"\ttv/wi-tab\t", "tv/wi-tab"},
      {long_ok, long_ok},
      {"tv/kernel-v2/", std::nullopt},
      {long_ok + "x", std::nullopt},
      {"tv/wi-a\tb", std::nullopt},
      {"main", std::nullopt},
      {"feature/x", std::nullopt},
      {"TESSIVAR-LOCAL-x", std::nullopt},
      {"tv/WI-x", std::nullopt},
      {"tv/wi-a..b", std::nullopt},
      {"tv/wi-a@{1}", std::nullopt},
      {"tv/wi-a b", std::nullopt},
      {"tv/wi-a:b", std::nullopt},
      {"tv/wi-x.lock", std::nullopt},
      {"-tv/wi-x", std::nullopt},
      {"tv/wi-a~1", std::nullopt},
      {"tv/wi-a^", std::nullopt},
      {"tv/wi-a?", std::nullopt},
      {"tv/wi-a*", std::nullopt},
      {"tv/wi-a[", std::nullopt},
      {"tv/wi-a\\b", std::nullopt},
      {"tv/wi-\x7f", std::nullopt},
      {"tv/wi-a\xC2\x85"
       "b",
       std::nullopt},  // U+0085 inside
      {"tv/wi-a\xC2\xA0"
       "b",
       std::nullopt},  // no-break space
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    auto r = validate_managed_branch(name);
    if (!expected) {
      ASSERT_FALSE(r) << name;
      // Every refusal gives the same message, whether the prefix or git's naming rules were
      // broken.
      EXPECT_EQ(r.error(), kUnmanagedBranch) << name;
      continue;
    }
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, *expected);
    // Git itself is asked about each accepted name, so the rule here cannot be looser than git's
    // for these cases.
    EXPECT_EQ(testing_support::sh("git check-ref-format --branch " + quoted(fs::path(*r)) + " >/dev/null 2>&1").code, 0)
        << *r;
  }
  // This check looks at the prefix alone: it accepts the bare "tv/kernel-v2/" that the full
  // validation above refuses. "tv/wi" lacks the final dash and so has no managed prefix.
  EXPECT_TRUE(is_managed_local_branch("tv/kernel-v2/"));
  EXPECT_FALSE(is_managed_local_branch("tv/wi"));
}

TEST(TaskWorkspacePath, AttachedAndManagedLayouts) {
  // An attached workspace lies beside the repository, under a folder named after it, so
  // /Users/u/src/app and task t1 give /Users/u/src/.tessivar-worktrees/app/t1. A trailing slash
  // must not turn the repository's name into an empty one.
  EXPECT_EQ(*worktree_dir("/Users/u/src/app", "t1"), fs::path("/Users/u/src/.tessivar-worktrees/app/t1"));
  EXPECT_EQ(*worktree_dir("/Users/u/src/app/", "t1"), fs::path("/Users/u/src/.tessivar-worktrees/app/t1"));
  // The layout needs both a parent and a last name. The root and the empty path lack a parent; a
  // path ending in ".." has a parent but no usable name.
  EXPECT_EQ(worktree_dir("/", "t1").error(), "repository root has no parent: /");
  EXPECT_EQ(worktree_dir("", "t1").error(), "repository root has no parent: ");
  EXPECT_EQ(worktree_dir("/a/..", "t1").error(), "repository root has no name: /a/..");

  auto managed = managed_worktree_dir(" O/R ", "t1");
  ASSERT_TRUE(managed) << managed.error();
  // The managed layout uses the cache key as its folder, so " O/R " and "o/r" share one.
  EXPECT_EQ(*managed, *files::app_data_dir() / "managed-worktrees" / repository_cache_key("o/r") / "t1");
  // Two levels above the task folder is managed-worktrees, which exists after the call; the task
  // folder itself is left for the clone to make.
  EXPECT_TRUE(fs::is_directory(managed->parent_path().parent_path()));
  EXPECT_FALSE(fs::exists(*managed));
}

// A bare remote, a working clone that pushes to it, and the user's checkout
// (attached mode) cloned from it.
struct Repos {
  // Has to stay the first member: the paths below are built from it in their initialisers, which
  // run in order of declaration.
  fs::path base = make_temp_dir("ws");
  fs::path remote = base / "remote.git";
  fs::path work = base / "work";
  fs::path checkout = base / "src" / "app";
  // The commit at the tip of main when the checkout was cloned; tests compare against it to see
  // whether something moved.
  std::string first;

  // The order matters: main has to be on the remote before the checkout is cloned, or the clone
  // would be empty and have no HEAD to read.
  Repos() {
    must_sh("git init -q --bare -b main " + quoted(remote));
    make_repo(work, remote.string());
    must_sh("cd " + quoted(work) + " && git push -q origin main");
    must_sh("git clone -q " + quoted(remote) + " " + quoted(checkout));
    first = git_out(checkout, "rev-parse HEAD");
  }

  // A commit on a new branch of the remote; answers its id.
  std::string push_branch(const std::string& branch, const std::string& file) {
    // With -B the branch is set to the local main each time, so branches do not build on one
    // another. Given "main" itself, it switches back there and adds a commit to it.
    must_sh("cd " + quoted(work) + " && git checkout -q -B " + quoted(fs::path(branch)) + " main && printf x > " +
            file + " && git add " + file + " && git commit -q -m " + file + " && git push -q -f origin " +
            quoted(fs::path(branch)));
    return git_out(work, "rev-parse HEAD");
  }
};

TEST(TaskWorkspace, AttachedCloneBorrowsObjectsAndPointsAtTheRealOrigin) {
  Repos r;
  auto ws = worktree_dir(r.checkout, "t1");
  ASSERT_TRUE(ws);
  EXPECT_EQ(*ws, r.base / "src" / ".tessivar-worktrees" / "app" / "t1");
  fs::create_directories(ws->parent_path());
  // Without a start point the workspace checks out an existing branch, so the source repository
  // needs it first.
  must_sh("git -C " + quoted(r.checkout) + " branch tessivar-local-t1 " + r.first);
  // The user's clone template links its exclude file from elsewhere; the
  // workspace takes nothing from it, and host git still works there.
  const fs::path templ = r.base / "template";
  must_sh("mkdir -p " + quoted(templ / "info") + " && ln -s ../../shared-exclude " + quoted(templ / "info/exclude") +
          " && git config --global init.templateDir " + quoted(templ));

  auto made = create_task_workspace(r.checkout, *ws, "tessivar-local-t1", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  auto foreign = foreign_git_directory(*ws);
  ASSERT_TRUE(foreign) << foreign.error();
  // The result holds an optional path, and an empty one means that no foreign git directory was
  // found. The fallback to "" prints the path if there is one.
  EXPECT_EQ(foreign->value_or(""), "");
  // A clone of a local folder has that folder as its origin, so the workspace has to be pointed at
  // the checkout's own origin afterwards, or pushes would land in the user's checkout.
  EXPECT_EQ(git_out(*ws, "remote get-url origin"), git_out(r.checkout, "remote get-url origin"));
  EXPECT_EQ(git_out(*ws, "rev-parse --abbrev-ref HEAD"), "tessivar-local-t1");
  EXPECT_EQ(git_out(*ws, "rev-parse HEAD"), r.first);
  // A shared clone copies no objects and lists the source's object folder here instead, so the
  // workspace depends on the checkout staying in place.
  EXPECT_EQ(trimmed(read_text(*ws / ".git/objects/info/alternates")), (r.checkout / ".git/objects").string());
  EXPECT_TRUE(fs::exists(*ws / "file.txt"));
}

TEST(TaskWorkspace, StartPointResetsTheBranchThereInTheManagedLayout) {
  Repos r;
  const std::string fix = r.push_branch("tv/wi-fix", "fix.txt");
  // The managed cache is a bare clone of the remote.
  auto ws = managed_worktree_dir("o/r", "t2");
  ASSERT_TRUE(ws);
  // Three levels above managed-worktrees/<key>/t2 is the application's data folder, where the
  // caches lie beside the workspaces.
  const fs::path cache = ws->parent_path().parent_path().parent_path() / "managed-repositories" / "k.git";
  must_sh("git clone -q --bare " + quoted(r.remote) + " " + quoted(cache));
  fs::create_directories(ws->parent_path());

  // No repository has a branch tv/wi-2 yet: the start point makes the difference, as the branch is
  // created at that commit and does not have to exist.
  auto made = create_task_workspace(cache, *ws, "tv/wi-2", fix);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(git_out(*ws, "rev-parse HEAD"), fix);
  EXPECT_EQ(git_out(*ws, "rev-parse --abbrev-ref HEAD"), "tv/wi-2");
  EXPECT_EQ(git_out(*ws, "remote get-url origin"), r.remote.string());
  // A bare repository keeps its objects directly inside it, without the .git level seen in the
  // attached case.
  EXPECT_EQ(trimmed(read_text(*ws / ".git/objects/info/alternates")), (cache / "objects").string());
  EXPECT_TRUE(fs::exists(*ws / "fix.txt"));
}

TEST(TaskWorkspace, FailuresRemoveOnlyWhatTheCloneMade) {
  Repos r;
  const fs::path parent = r.base / "src" / ".tessivar-worktrees" / "app";
  fs::create_directories(parent);

  // A branch that does not exist: the checkout fails and no folder is left.
  auto missing = create_task_workspace(r.checkout, parent / "t1", "tv/wi-none", std::nullopt);
  ASSERT_FALSE(missing);
  // The message names the checkout, so the clone before it had succeeded and there was a folder to
  // clean up.
  EXPECT_TRUE(missing.error().starts_with("git checkout --force tv/wi-none failed: ")) << missing.error();
  EXPECT_FALSE(fs::exists(parent / "t1"));
  EXPECT_TRUE(fs::is_directory(parent));

  // A folder with content already there: the clone's error, the folder kept.
  write_text(parent / "t2" / "mine.txt", "keep");
  auto occupied = create_task_workspace(r.checkout, parent / "t2", "main", std::nullopt);
  ASSERT_FALSE(occupied);
  // Here the clone itself fails, because git refuses a folder that is not empty. The cleanup must
  // then leave alone what it did not make.
  EXPECT_TRUE(occupied.error().starts_with("git clone --template= --shared --no-checkout ")) << occupied.error();
  EXPECT_EQ(read_text(parent / "t2" / "mine.txt"), "keep");

  // An empty folder already there survives a later failure, empty again.
  fs::create_directories(parent / "t3");
  // The clone fills the empty folder before the checkout fails, so its contents have to go while
  // the folder, which was there before, stays.
  ASSERT_FALSE(create_task_workspace(r.checkout, parent / "t3", "tv/wi-none", std::nullopt));
  EXPECT_TRUE(fs::is_directory(parent / "t3"));
  EXPECT_TRUE(fs::is_empty(parent / "t3"));

  // A repository without an origin: nothing is made.
  const fs::path lone = make_repo(r.base / "lone");
  // The origin is read before the clone starts, which is why this failure leaves no folder to
  // remove.
  auto no_origin = create_task_workspace(lone, r.base / "lone-ws", "main", std::nullopt);
  ASSERT_FALSE(no_origin);
  EXPECT_TRUE(no_origin.error().starts_with("git remote get-url origin failed: ")) << no_origin.error();
  EXPECT_FALSE(fs::exists(r.base / "lone-ws"));

  // These are refused for the paths alone. Neither "w\xff" nor "r\xff" is created here, and the
  // message says which of the two paths is at fault.
  EXPECT_EQ(create_task_workspace(r.checkout, "/", "main", std::nullopt).error(), "worktree has no parent directory");
  EXPECT_EQ(create_task_workspace(r.checkout, r.base / "w\xff", "main", std::nullopt).error(),
            "worktree path is not UTF-8");
  EXPECT_EQ(create_task_workspace(r.base / "r\xff", r.base / "w", "main", std::nullopt).error(),
            "repository root is not UTF-8");
}

TEST(RepairSource, FetchMovesOnlyTheRemoteTrackingRefAndChecksItsTip) {
  Repos r;
  const std::string fix = r.push_branch("tv/wi-fix", "fix.txt");
  // main moves on the remote too; the checkout must not see it.
  const std::string later = r.push_branch("main", "later.txt");
  // All local branches with their commits, taken before the fetch so that a moved, added or
  // deleted one shows as a difference.
  const std::string heads_before = git_out(r.checkout, "for-each-ref refs/heads");

  // The expected id is given in upper case, and the branch with blanks around it, to show that
  // neither spelling counts as a mismatch.
  std::string upper = fix;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ok = fetch_start_from_branch(r.checkout, " tv/wi-fix ", upper, std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(git_out(r.checkout, "rev-parse refs/remotes/origin/tv/wi-fix"), fix);
  EXPECT_EQ(git_out(r.checkout, "rev-parse refs/remotes/origin/main"), r.first);
  EXPECT_EQ(git_out(r.checkout, "for-each-ref refs/heads"), heads_before);
  // Confirms that main did move on the remote; otherwise finding the checkout's origin/main
  // unchanged would prove nothing.
  EXPECT_NE(later, r.first);

  // The branch exists and can be fetched, but its tip is not the commit the caller expects, so the
  // work must not start from it.
  auto mismatch = fetch_start_from_branch(r.checkout, "tv/wi-fix", r.first, std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "repair source branch tv/wi-fix is at " + fix + ", expected " + r.first);

  // An unmanaged branch is refused even though it exists on the remote, and a shortened id is
  // refused even before it could be compared.
  EXPECT_EQ(fetch_start_from_branch(r.checkout, "main", fix, std::nullopt).error(), kUnmanagedBranch);
  EXPECT_EQ(fetch_start_from_branch(r.checkout, "tv/wi-fix", "abc", std::nullopt).error(),
            "base SHA must be a full 40-character Git object id");
  auto absent = fetch_start_from_branch(r.checkout, "tv/wi-gone", fix, std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("git fetch --no-tags origin +refs/heads/tv/wi-gone:")) << absent.error();
}

TEST(RepairSource, ManagedFetchGoesThroughTheCredentialScopedRunner) {
  ManagedRemote remote;
  auto cache = prepare_managed_repository("o/n", ManagedRemote::access());
  ASSERT_TRUE(cache) << cache.error();
  // Pushed only after the cache was prepared, so the tracking ref checked below can come from the
  // repair fetch alone.
  must_sh("cd " + quoted(remote.work) + " && git checkout -q -b tv/wi-m && git commit -q --allow-empty -m m" +
          " && git push -q origin tv/wi-m");
  const std::string tip = git_out(remote.work, "rev-parse HEAD");

  // Passing an access takes the credential-scoped path that the managed cache needs; the attached
  // cases above pass nullopt.
  auto ok = fetch_start_from_branch(*cache, "tv/wi-m", tip, ManagedRemote::access());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(git_out(*cache, "rev-parse refs/remotes/origin/tv/wi-m"), tip);
  EXPECT_EQ(remote.count_invocations("fetch"), 2u);  // the cache's refresh, then the repair source
}

}  // namespace
