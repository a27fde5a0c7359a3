/*
 * Runs the managed repository cache and the upkeep of a repository's Git exclude file against real
 * folders and a fixture remote, and checks both the answers and what is left on disk. The cache
 * tests share a fixture whose remote logs git invocations and server requests, so a test can tell
 * a clone from a refresh and a refusal made before any network use from one made after. The
 * exclude tests need no remote: they build small git folders by hand and compare the file byte for
 * byte. Known checkout roots and the retry sleeper are process-wide state, which the fixture
 * resets around each test.
 */
#include "local_harness/worktrees/repository_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/files.hpp"
#include "core/text.hpp"
#include "git_fixture.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "local_harness/worktrees/trusted_git.hpp"

namespace {

using namespace local_harness;
using namespace worktree_tests;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;

fs::path managed_root() { return *files::app_data_dir() / "managed-repositories"; }

// The key names the cache folder, so two spellings of one repository have to give the same key or
// each would get its own clone.
TEST(RepositoryCacheKey, IgnoresCaseAndSurroundingBlanks) {
  const std::string key = repository_cache_key("owner/repo");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key, repository_cache_key("  Owner/REPO\n"));
  EXPECT_NE(key, repository_cache_key("owner/repo2"));
  // Pinned to a literal because the key is part of a path on disk: with another derivation, caches
  // made earlier would no longer be found.
  EXPECT_EQ(key, "65e817eec8cd71edae741f73b5aa07d98e8f79c623a5f05014f1a88f89fb089c");
}

class ManagedCache : public testing::Test {
 protected:
  void SetUp() override {
    clear_known_checkout_roots_for_tests();
    install_checkout_root_registry();
    // Retries wait through this hook, so an empty function keeps a retried command from slowing
    // the tests.
    set_retry_sleeper_for_tests([](std::chrono::milliseconds) {});
  }
  void TearDown() override { set_retry_sleeper_for_tests(nullptr); }

  // GoogleTest builds a new fixture object for each test, so every test has its own remote, made
  // before SetUp and destroyed after TearDown.
  ManagedRemote remote;
};

TEST_F(ManagedCache, IsClonedOnceThenRefreshedBeforeEachUse) {
  // The first use clones and then fetches as well, so both counts are 1 afterwards; later uses add
  // a fetch only.
  auto first = prepare_managed_repository("o/n", ManagedRemote::access());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, managed_root() / (repository_cache_key("o/n") + ".git"));
  EXPECT_EQ(remote.count_invocations("clone"), 1u);
  EXPECT_EQ(remote.count_invocations("fetch"), 1u);

  // Pushed after the first preparation, so the tracking ref checked below can hold this commit
  // only if the second call really fetched.
  const std::string pushed = remote.push_commit("second");
  auto second = prepare_managed_repository(" O/N ", ManagedRemote::access());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(remote.count_invocations("clone"), 1u);
  EXPECT_EQ(remote.count_invocations("fetch"), 2u);

  auto head = git_success(*first, {"rev-parse", "refs/remotes/origin/main"});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, pushed);
  // A plain bare clone has no fetch refspec, so this one has to be configured. With --get-all each
  // value gets a line, so the comparison also shows that there is exactly one.
  EXPECT_EQ(*git_success(*first, {"config", "--get-all", "remote.origin.fetch"}), "+refs/heads/*:refs/remotes/origin/*");
  EXPECT_EQ(*git_success(*first, {"tag", "--list"}), "");

  // The token may be used for the transfer but must not stay behind: not in the stored
  // configuration, not on a git command line and not in git's trace.
  const std::string config = must_sh("git --git-dir " + quoted(*first) + " config --list --local");
  EXPECT_EQ(config.find(kToken), std::string::npos);
  EXPECT_EQ(config.find("credential"), std::string::npos) << config;
  EXPECT_EQ(read_text(remote.args_log).find(kToken), std::string::npos);
  EXPECT_EQ(read_text(remote.trace_log).find(kToken), std::string::npos);

  // The managed folder is a known checkout root from now on.
  const auto roots = known_checkout_roots();
  EXPECT_NE(std::find(roots.begin(), roots.end(), managed_root()), roots.end());
}

TEST_F(ManagedCache, AnInvalidAccessTouchesNothing) {
  // The credential is checked before anything else happens, so neither the managed folder nor a
  // server request comes of it.
  auto r = prepare_managed_repository("o/n", ManagedRemote::access("short"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "managed repository credential is invalid");
  EXPECT_FALSE(fs::exists(managed_root()));
  EXPECT_TRUE(remote.server->requests().empty());
}

TEST_F(ManagedCache, RefusesALinkAndAForeignOrigin) {
  fs::create_directories(managed_root());
  const fs::path cache = managed_root() / (repository_cache_key("o/n") + ".git");

  // Three wrong things are put at the cache's path in turn. Each has to be cleared away before the
  // next, and removing the link leaves the remote it points to alone.
  fs::create_directory_symlink(remote.bare, cache);
  auto linked = prepare_managed_repository("o/n", ManagedRemote::access());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "managed repository cache path is not a regular directory");
  fs::remove(cache);

  write_text(cache, "not a repository");
  auto file = prepare_managed_repository("o/n", ManagedRemote::access());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "managed repository cache path is not a regular directory");
  fs::remove(cache);

  must_sh("git init -q --bare " + quoted(cache) + " && git --git-dir " + quoted(cache) +
          " remote add origin https://github.com/someone/else");
  // The key ignores case, so O/n finds the folder made for o/n, while the message keeps the
  // caller's spelling. The origin is compared before any fetch, hence the zero counts below.
  auto foreign = prepare_managed_repository("O/n", ManagedRemote::access());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "local checkout origin does not match the sealed GitHub repository O/n");
  EXPECT_EQ(remote.count_invocations("fetch"), 0u);
  EXPECT_TRUE(remote.server->requests().empty());
}

TEST(DependencyExcludes, AppendsOnlyWhatIsMissing) {
  const fs::path base = make_temp_dir("excludes");
  const std::string marker = "# Tessivar-managed dependency artifacts\n";
  struct Case {
    std::optional<std::string> before;  // nullopt: no info folder at all
    std::string after;
  };
  // An unterminated last line gets its newline first, so "*.log" does not merge with the marker.
  // Only the node_modules/ entry decides whether to append: a marker without it gets a second
  // marker, and an entry surrounded by blanks counts as present.
  const std::vector<Case> cases = {
      {std::nullopt, marker + "node_modules/\n"},
      {"", marker + "node_modules/\n"},
      {"*.log", "*.log\n" + marker + "node_modules/\n"},
      {"*.log\n" + marker, "*.log\n" + marker + marker + "node_modules/\n"},
      {"  node_modules/  \n", "  node_modules/  \n"},
      {"dist\nnode_modules/", "dist\nnode_modules/"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path git_dir = base / ("g" + std::to_string(++n));
    fs::create_directories(git_dir);
    if (c.before) write_text(git_dir / "info" / "exclude", *c.before);
    ASSERT_TRUE(ensure_managed_dependency_git_excludes(git_dir));
    EXPECT_EQ(read_text(git_dir / "info" / "exclude"), c.after) << n;
    // Running again changes nothing.
    ASSERT_TRUE(ensure_managed_dependency_git_excludes(git_dir));
    EXPECT_EQ(read_text(git_dir / "info" / "exclude"), c.after) << n;
  }

  const fs::path linked = base / "linked";
  fs::create_directories(linked / "info");
  write_text(base / "elsewhere", "");
  // The link's target is an ordinary empty file, so an append that followed the link would show up
  // in it.
  fs::create_symlink(base / "elsewhere", linked / "info" / "exclude");
  auto r = ensure_managed_dependency_git_excludes(linked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "managed repository Git exclude file cannot be a symlink");
  EXPECT_EQ(read_text(base / "elsewhere"), "");

  // An "info" folder that leads out of the workspace is not written through.
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  fs::create_directories(base / "linked-info");
  fs::create_directory_symlink(outside, base / "linked-info" / "info");
  auto through = ensure_managed_dependency_git_excludes(base / "linked-info");
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().starts_with("open managed repository Git excludes: ")) << through.error();
  EXPECT_FALSE(fs::exists(outside / "exclude"));

  const fs::path binary = base / "binary";
  // The byte 0xFF never occurs in UTF-8, so the existing content cannot be read as text and the
  // call fails instead of rewriting it.
  write_text(binary / "info" / "exclude", "\xff\xfe");
  auto bad = ensure_managed_dependency_git_excludes(binary);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("read managed repository Git excludes: ")) << bad.error();
}

// A FIFO in place of the file is refused at once instead of blocking the
// preparation until some writer shows up.
TEST(DependencyExcludes, AFifoIsRefusedWithoutWaiting) {
  const fs::path git_dir = make_temp_dir("fifo-excludes");
  fs::create_directories(git_dir / "info");
  const fs::path fifo = git_dir / "info" / "exclude";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Runs on a second thread so that the test can notice a blocked open and fail, where a direct
  // call would hang.
  auto pending = std::async(std::launch::async, [&] { return ensure_managed_dependency_git_excludes(git_dir); });
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO";
    // Let a blocked reader, and then a blocked writer, go.
    if (int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
    // A non-blocking open for writing succeeds only while a reader is there, and closing it gives
    // that reader end of file. This read end then lets a blocked writer's open return, and it
    // stays open until the call has finished. Without the release, the future's destructor would
    // wait forever.
    int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    pending.wait();
    if (r >= 0) ::close(r);
  }
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "read managed repository Git excludes: not a regular file");
}

}  // namespace
