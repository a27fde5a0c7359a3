// The user's own settings of a task workspace are those git applies in the
// user's checkout the workspace was made from, with real git end to end: a
// checkout whose origin https://github.com/o/r an insteadOf rule of the
// test HOME sends to a local bare remote, a workspace made by
// prepare_worktree, its checkpoint and finalize_worktree's push. The user's
// excludes list "secret.env": no snapshot and no pushed commit may hold it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/files.hpp"
#include "core/text.hpp"
#include "git_fixture.hpp"
#include "local_harness/isolation/custody.hpp"
#include "local_harness/worktrees/checkpoint_artifact.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "local_harness/worktrees/finalize.hpp"
#include "local_harness/worktrees/prepare_worktree.hpp"
#include "local_harness/worktrees/repo_roots.hpp"
#include "local_harness/worktrees/repository_access.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/user_git_settings.hpp"
#include "local_harness/worktrees/unseen_places.hpp"
#include "local_harness/worktrees/workspace_checkpoint.hpp"
#include "local_harness/worktrees/worktree_removal.hpp"

namespace users_checkout_settings_test {
namespace {

using namespace local_harness;
using namespace worktree_tests;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;

LocalExecutionBindingV1 binding() { return {1, "attempt-1", "plan-1", std::string(64, 'd'), 5}; }

// The git command that reads the user's settings, as host git runs it in a
// repository and outside any.
const std::string kReadInRepository = "config --show-scope --show-origin --list -z";
const std::string kReadOutside = "--git-dir=/dev/null " + kReadInRepository;

class UsersCheckoutSettings : public testing::Test {
 protected:
  void SetUp() override {
    clear_known_checkout_roots_for_tests();
    install_checkout_root_registry();
    must_sh("git init -q --bare -b main " + quoted(remote));
    write_text(home_config, rules);
    make_repo(repo, "https://github.com/o/r");
    must_sh("cd " + quoted(repo) + " && git push -q origin main && git fetch -q origin");
    ASSERT_TRUE(remember_repo_root(state, "o/r", repo.string()));
    write_text(dir / "secret-ignore", "secret.env\n");
    write_text(dir / "secret.cfg", "[core]\n\texcludesFile = " + (dir / "secret-ignore").string() + "\n");
    // Every call logged; a call whose arguments are those in `slow` waits
    // far beyond the limit of a read of the user's settings.
    write_script(wrap / "git", "printf '%s\\n' \"$*\" >> " + quoted(log) + "\nif [ -f " + quoted(slow) +
                                   " ] && [ \"$*\" = \"$(cat " + quoted(slow) + ")\" ]; then sleep 60; fi\n" +
                                   "exec /usr/bin/git \"$@\"\n");
    path = std::make_unique<ScopedEnv>("PATH", path_with_front(wrap.string()));
  }
  void TearDown() override { set_user_git_config_limit_for_tests(std::nullopt); }

  // The user's configuration: the insteadOf rules and `more`.
  void user_config(const std::string& more) { write_text(home_config, rules + more); }

  // A new task's workspace, made as the web interface asks for one (with
  // `local_config` copied from the checkout), whose agent has ended within
  // its custody lease (which the workspace's pre-push hook asks for).
  fs::path prepared(const std::string& id, std::vector<std::string> local_config = {}) {
    PrepareWorktreeInput in;
    in.repo_full_name = "o/r";
    in.task_id = id;
    in.local_config_paths = std::move(local_config);
    in.execution_binding = binding();
    in.execution_mode = LocalExecutionMode::Artifact;
    auto made = prepare_worktree(state, in);
    if (!made) throw std::runtime_error(made.error());
    auto task = *state.get_task(id);
    **task->exit_status.lock() = 0;
    const auto in_an_hour = std::chrono::system_clock::now() + std::chrono::hours(1);
    auto leased = write_local_custody_lease_file(
        *task, static_cast<uint64_t>(std::chrono::system_clock::to_time_t(in_an_hour)), binding());
    if (!leased) throw std::runtime_error(leased.error());
    return made->worktree_path;
  }

  Result<FinalizeWorktreeOutput> push(const std::string& id) {
    FinalizeWorktreeInput in;
    in.task_id = id;
    in.execution_mode = LocalExecutionMode::Artifact;
    in.execution_binding = binding();
    in.commit_identity = GitHubCommitIdentity{12345, "octo-cat"};
    in.action = FinalizeWorktreeAction::Push;
    return finalize_worktree(state, in);
  }

  // The files of a commit, one a line.
  static std::string tree(const fs::path& repository, const std::string& commit) {
    return must_sh("git -C " + quoted(repository) + " ls-tree -r --name-only " + commit);
  }

  // The files of the commit that the staged bundle of a checkpoint holds,
  // read out of the bundle into a repository of its own.
  std::string bundled_tree(const std::string& id, const WorkspaceCheckpointDraft& draft) {
    const fs::path bundle =
        *files::app_data_dir() / kCheckpointStagingFolder / id / (draft.artifact_digest + ".bundle");
    const fs::path unbundled = make_temp_dir("unbundled");
    must_sh("git init -q --bare " + quoted(unbundled) + " && git -C " + quoted(unbundled) + " fetch -q " +
            quoted(remote) + " main && git -C " + quoted(unbundled) + " fetch -q " + quoted(bundle) +
            " 'refs/*:refs/unbundled/*'");
    return tree(unbundled, draft.snapshot_commit_sha);
  }

  // The checkpoint, its bundle and the pushed commit of the task hold the
  // work (`work`, main.txt unless given) and nothing the user's excludes
  // hide.
  void expect_secret_kept_out(const std::string& id, const fs::path& ws, const std::string& work = "main.txt") {
    auto draft = build_workspace_checkpoint(state, id);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->approved_untracked_paths, std::vector<std::string>{work});
    EXPECT_TRUE(draft->complete());
    const std::string files = "file.txt\n" + work + "\n";
    EXPECT_EQ(tree(ws, draft->snapshot_commit_sha), files);
    EXPECT_EQ(bundled_tree(id, *draft), files);
    auto pushed = push(id);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_TRUE(pushed->pushed);
    EXPECT_EQ(pushed->changed_paths, std::vector<std::string>{work});
    EXPECT_EQ(tree(remote, "refs/heads/tessivar-local-" + id), files);
    EXPECT_EQ(read_text(ws / "secret.env"), "TOKEN=hunter2\n");
  }

  size_t reads_logged() {
    std::error_code ec;
    if (!fs::exists(log, ec)) return 0;
    const std::string logged = read_text(log);
    const auto calls = text::split(logged, '\n');
    return static_cast<size_t>(std::ranges::count(calls, kReadInRepository) + std::ranges::count(calls, kReadOutside));
  }

  fs::path dir = make_temp_dir("users-checkout");
  fs::path remote = dir / "remote.git";
  fs::path repo = dir / "repo";
  fs::path home_config = testing_support::test_home() / ".gitconfig";
  // The agent may point its workspace's origin at the same repository by
  // another address: both reach the bare remote.
  std::string rules =
      "[url \"" + remote.string() + "\"]\n\tinsteadOf = https://github.com/o/r\n\tinsteadOf = git@github.com:o/r\n";
  fs::path wrap = make_temp_dir("gitwrap");
  fs::path log = dir / "git-calls.log";
  fs::path slow = dir / "slow";
  std::unique_ptr<ScopedEnv> path;
  LocalHarnessState state;
};

// Plain git in the user's checkout hides secret.env; in the workspace, whose
// folder, branch and (after the agent's change) origin differ, it does not.
// Host git takes the checkout's view.
TEST_F(UsersCheckoutSettings, AConditionalIncludeIsEvaluatedInTheUsersCheckout) {
  struct Case {
    std::string condition;
    std::string agent;  // what the agent does in its workspace
  };
  const Case cases[] = {
      {"gitdir:" + repo.string() + "/", ""},
      {"onbranch:main", ""},
      {"hasconfig:remote.*.url:https://github.com/o/**", "git remote set-url origin git@github.com:o/r"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    const std::string id = "t" + std::to_string(++n);
    user_config("[includeIf \"" + c.condition + "\"]\n\tpath = " + (dir / "secret.cfg").string() + "\n");
    write_text(repo / "secret.env", "TOKEN=hunter2\n");
    EXPECT_EQ(git_out(repo, "status --porcelain"), "");
    fs::remove(repo / "secret.env");

    const fs::path ws = prepared(id);
    if (!c.agent.empty()) must_sh("cd " + quoted(ws) + " && " + c.agent);
    write_text(ws / "secret.env", "TOKEN=hunter2\n");
    write_text(ws / "main.txt", "work\n");
    EXPECT_EQ(git_out(ws, "status --porcelain"), "?? main.txt\n?? secret.env");
    expect_secret_kept_out(id, ws);
  }
}

// What plain git in the user's checkout hides by the checkout's own
// settings (its info/exclude, the excludes file its configuration names,
// directly, through an include or a conditional include evaluated there,
// or by a path relative to the checkout) stays out of the checkpoint, its
// bundle and the push of a workspace made from it, which holds none of
// those settings.
TEST_F(UsersCheckoutSettings, TheCheckoutsOwnIgnoresAreKeptOut) {
  const fs::path git_dir = repo / ".git";
  const std::string in_repo = "git -C " + quoted(repo) + " config ";
  struct Case {
    std::string name;
    std::string config;   // a setting of the checkout's own configuration, when given
    std::string exclude;  // the checkout's info/exclude
    std::string global{};  // the user's global excludes file, when given
  };
  const Case cases[] = {
      {"the checkout's info/exclude", "", "# private\nsecret.env\n"},
      {"core.excludesFile in the checkout's configuration", "core.excludesFile " + (dir / "secret-ignore").string(),
       ""},
      {"an include.path of the checkout's configuration", "include.path " + (dir / "secret.cfg").string(), ""},
      {"an includeIf of the checkout's configuration", "includeIf.onbranch:main.path " + (dir / "secret.cfg").string(),
       ""},
      {"a core.excludesFile relative to the checkout", "core.excludesFile .git/private-ignore", ""},
      {"info/exclude re-including what the user's excludes file hides",
       "core.excludesFile " + (dir / "both-ignore").string(), "!main.txt\n"},
      // git passes over a byte order mark at the start of each file.
      {"an info/exclude that starts with a byte order mark, after the user's excludes file", "",
       "\xEF\xBB\xBFsecret.env\n", "*.swp\n"},
  };
  write_text(git_dir / "private-ignore", "secret.env\n");
  write_text(dir / "both-ignore", "secret.env\nmain.txt\n");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(++n);
    if (!c.config.empty()) must_sh(in_repo + c.config);
    if (!c.global.empty()) {
      write_text(dir / "global-ignore", c.global);
      user_config("[core]\n\texcludesFile = " + (dir / "global-ignore").string() + "\n");
    }
    write_text(git_dir / "info" / "exclude", c.exclude);
    write_text(repo / "secret.env", "TOKEN=hunter2\n");
    EXPECT_EQ(git_out(repo, "status --porcelain"), "");
    fs::remove(repo / "secret.env");

    const fs::path ws = prepared(id);
    ASSERT_FALSE(fs::exists(ws / ".git" / "info" / "exclude"));
    write_text(ws / "secret.env", "TOKEN=hunter2\n");
    write_text(ws / "main.txt", "work\n");
    EXPECT_EQ(git_out(ws, "status --porcelain"), "?? main.txt\n?? secret.env");
    expect_secret_kept_out(id, ws);
    if (!c.config.empty()) must_sh(in_repo + "--unset " + std::string(text::split(c.config, ' ').front()));
    user_config("");
  }
}

// A checkout that is a linked work tree of the user's repository: git
// reads the info/exclude of the repository's common directory there.
TEST_F(UsersCheckoutSettings, ALinkedWorkTreesCommonInfoExcludeIsKeptOut) {
  const fs::path linked = dir / "linked";
  must_sh("git -C " + quoted(repo) + " worktree add -q -b other " + quoted(linked));
  ASSERT_TRUE(remember_repo_root(state, "o/r", linked.string()));
  write_text(repo / ".git" / "info" / "exclude", "secret.env\n");
  write_text(linked / "secret.env", "TOKEN=hunter2\n");
  EXPECT_EQ(git_out(linked, "status --porcelain"), "");
  fs::remove(linked / "secret.env");

  const fs::path ws = prepared("t1");
  write_text(ws / "secret.env", "TOKEN=hunter2\n");
  write_text(ws / "main.txt", "work\n");
  expect_secret_kept_out("t1", ws);
}

// With no agent action at all: a file of the checkout that its
// info/exclude hides, copied into the workspace as the task's local
// configuration, is never pushed; nor is it when the user's global excludes
// hide it.
TEST_F(UsersCheckoutSettings, ACopiedLocalConfigurationTheCheckoutHidesIsNotPushed) {
  struct Case {
    std::string name;
    fs::path exclude;  // the file that lists the pattern
  };
  const Case cases[] = {{"the checkout's info/exclude", repo / ".git" / "info" / "exclude"},
                        {"the user's global excludes file", *files::config_home() / "git" / "ignore"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(++n);
    write_text(c.exclude, "config/local.yml\n");
    write_text(repo / "config" / "local.yml", "db_password: hunter2\n");
    EXPECT_EQ(git_out(repo, "status --porcelain"), "");

    const fs::path ws = prepared(id, {"config/local.yml"});
    ASSERT_EQ(read_text(ws / "config" / "local.yml"), "db_password: hunter2\n");
    write_text(ws / "main.txt", "work\n");

    auto pushed = push(id);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(pushed->changed_paths, std::vector<std::string>{"main.txt"});
    EXPECT_EQ(tree(remote, "refs/heads/tessivar-local-" + id), "file.txt\nmain.txt\n");
    fs::remove(c.exclude);
  }
}

// A checkout's info/exclude that cannot be read as git reads it (a FIFO,
// on which git would wait) leaves the roads without the user's settings:
// each refuses, naming the read, and goes once the cause is gone.
TEST_F(UsersCheckoutSettings, AnUnreadableInfoExcludeRefusesTheRoads) {
  const fs::path exclude = repo / ".git" / "info" / "exclude";
  const fs::path ws = prepared("t1");
  write_text(ws / "secret.env", "TOKEN=hunter2\n");
  write_text(ws / "main.txt", "work\n");
  fs::remove(exclude);
  ASSERT_EQ(::mkfifo(exclude.c_str(), 0600), 0);

  const std::string expected = "read the user's Git settings in " + repo.string() + ": " + exclude.string();
  auto draft = build_workspace_checkpoint(state, "t1");
  ASSERT_FALSE(draft) << "the checkpoint was built";
  EXPECT_EQ(draft.error().substr(0, expected.size()), expected) << draft.error();
  auto refused = push("t1");
  ASSERT_FALSE(refused) << "pushed " << tree(remote, refused->head_sha);
  EXPECT_EQ(refused.error().substr(0, expected.size()), expected) << refused.error();
  EXPECT_EQ(must_sh("git -C " + quoted(remote) + " branch --list tessivar-local-t1"), "");

  fs::remove(exclude);
  write_text(exclude, "secret.env\n");
  expect_secret_kept_out("t1", ws);
}

// A read of the user's settings that runs past its limit is never taken
// for the user's settings: the roads that need them refuse, naming the read,
// and the next road reads again.
TEST_F(UsersCheckoutSettings, ASlowReadRefusesTheRoadAndIsNeverKept) {
  struct Case {
    std::string name;
    std::string config;  // the user's, besides the rules
    std::string slow;    // the read that waits
  };
  // The roads of a task workspace read the user's settings in the checkout
  // it was made from alone, with or without a conditional include.
  const Case cases[] = {
      {"a plain excludes file, read in the checkout",
       "[core]\n\texcludesFile = " + (dir / "secret-ignore").string() + "\n", kReadInRepository},
      {"a per-repository include, read in the checkout",
       "[includeIf \"gitdir:" + repo.string() + "/\"]\n\tpath = " + (dir / "secret.cfg").string() + "\n",
       kReadInRepository},
  };
  set_user_git_config_limit_for_tests(1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(++n);
    user_config(c.config);
    const fs::path ws = prepared(id);
    write_text(ws / "secret.env", "TOKEN=hunter2\n");
    write_text(ws / "main.txt", "work\n");

    // The user's files change, and the next read of them is slow.
    user_config(c.config + "\n");
    write_text(slow, c.slow);
    auto draft = build_workspace_checkpoint(state, id);
    ASSERT_FALSE(draft) << "the checkpoint was built";
    EXPECT_NE(draft.error().find("read the user's Git settings"), std::string::npos) << draft.error();
    EXPECT_NE(draft.error().find("timed out"), std::string::npos) << draft.error();
    auto refused = push(id);
    ASSERT_FALSE(refused) << "pushed " << tree(remote, refused->head_sha);
    EXPECT_NE(refused.error().find("read the user's Git settings"), std::string::npos) << refused.error();
    EXPECT_EQ(must_sh("git -C " + quoted(remote) + " branch --list tessivar-local-" + id), "");

    fs::remove(slow);
    expect_secret_kept_out(id, ws);
  }
  // Outside a task workspace, without a conditional include, git reads them
  // outside any repository: remembering a checkout refuses, naming that read.
  user_config(cases[0].config + "\n\n");
  write_text(slow, kReadOutside);
  auto remembered = remember_repo_root(state, "o/r", repo.string());
  ASSERT_FALSE(remembered) << "remembered";
  EXPECT_NE(remembered.error().find("read the user's Git settings: "), std::string::npos) << remembered.error();
  EXPECT_NE(remembered.error().find("timed out"), std::string::npos) << remembered.error();
  fs::remove(slow);
}

// A workspace made from the managed repository cache takes the user's
// settings as git applies them in that cache, which the harness keeps and
// the agent never writes: its origin there names the repository, whatever
// the agent makes of its workspace's.
TEST(UsersManagedCacheSettings, AConditionalIncludeIsEvaluatedInTheCache) {
  clear_known_checkout_roots_for_tests();
  install_checkout_root_registry();
  set_retry_sleeper_for_tests([](std::chrono::milliseconds) {});
  ManagedRemote remote;
  const fs::path home_config = testing_support::test_home() / ".gitconfig";
  const std::string rules = read_text(home_config);
  write_text(remote.base / "secret-ignore", "secret.env\n");
  write_text(remote.base / "secret.cfg", "[core]\n\texcludesFile = " + (remote.base / "secret-ignore").string() + "\n");
  write_text(home_config, rules + "[includeIf \"hasconfig:remote.*.url:https://github.com/o/**\"]\n\tpath = " +
                              (remote.base / "secret.cfg").string() + "\n");
  LocalHarnessState state;
  PrepareWorktreeInput in;
  in.repo_full_name = "o/n";
  in.task_id = "m1";
  in.execution_binding = binding();
  in.execution_mode = LocalExecutionMode::Artifact;
  in.managed_repository_access = ManagedRemote::access();
  auto made = prepare_worktree(state, in);
  ASSERT_TRUE(made) << made.error();
  const fs::path ws = made->worktree_path;
  must_sh("cd " + quoted(ws) + " && git remote set-url origin git@github.com:o/n");
  write_text(ws / "secret.env", "TOKEN=hunter2\n");
  write_text(ws / "main.txt", "work\n");
  EXPECT_EQ(git_out(ws, "status --porcelain"), "?? main.txt\n?? secret.env");

  auto listed = git_success(ws, {"ls-files", "--others", "--exclude-standard"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, "main.txt");
  auto draft = build_workspace_checkpoint(state, "m1");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->approved_untracked_paths, std::vector<std::string>{"main.txt"});

  // The cache's own info/exclude counts as a checkout's does.
  const fs::path cache = (*state.get_task("m1"))->repo_root;
  write_text(home_config, rules);
  write_text(cache / "info" / "exclude", "secret.env\n");
  draft = build_workspace_checkpoint(state, "m1");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->approved_untracked_paths, std::vector<std::string>{"main.txt"});
  set_retry_sleeper_for_tests(nullptr);
}

// The checkout's own ignores (its info/exclude, the excludes file its own
// configuration names) apply where the user's git applies them: to the
// checkout's work tree, not to its submodules, which their own ignores judge
// (the user's global excludes apply everywhere). A file in the submodule
// that plain git shows as the submodule's work is neither pushed away nor
// removed; one that the submodule's own ignores, or the user's, hide is
// nobody's work there, as in the checkout.
TEST_F(UsersCheckoutSettings, TheCheckoutsOwnIgnoresStayOutOfItsSubmodules) {
  const fs::path sub_remote = dir / "sub.git";
  must_sh("git init -q --bare -b main " + quoted(sub_remote));
  make_repo(dir / "sub-work", sub_remote.string());
  must_sh("cd " + quoted(dir / "sub-work") + " && git push -q origin main");
  rules += "[protocol \"file\"]\n\tallow = always\n";
  user_config("");
  must_sh("cd " + quoted(repo) + " && git submodule add -q " + quoted(sub_remote) +
          " sub && git commit -q -m sub && git push -q origin main");
  const fs::path git_dir = repo / ".git";
  write_text(dir / "own-ignore", "*.own\n");
  must_sh("git -C " + quoted(repo) + " config core.excludesFile " + quoted(dir / "own-ignore"));
  write_text(git_dir / "info" / "exclude", "*.local\n");
  write_text(dir / "global-ignore", "*.swp\n");
  user_config("[core]\n\texcludesFile = " + (dir / "global-ignore").string() + "\n");

  struct Case {
    std::string name;
    std::string file;          // the agent's file in the submodule
    std::string sub_exclude{};  // the submodule's own info/exclude in the workspace
    bool work = true;          // whether plain git shows it as the submodule's work
  };
  const Case cases[] = {
      {"a file the checkout's info/exclude matches", "settings.local"},
      {"a file the excludes file of the checkout's configuration matches", "notes.own"},
      {"a file the user's global excludes match", "editor.swp", "", false},
      {"a file the submodule's own info/exclude matches", "settings.local", "*.local\n", false},
  };
  // Plain git in the user's checkout.
  must_sh("git -C " + quoted(repo) + " submodule update -q --init");
  for (const Case& c : cases) {
    if (!c.sub_exclude.empty()) continue;
    SCOPED_TRACE(c.name);
    write_text(repo / "sub" / c.file, "mine\n");
    EXPECT_EQ(git_out(repo, "status --porcelain"), c.work ? "M sub" : "");
    fs::remove(repo / "sub" / c.file);
  }

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    const fs::path ws = prepared(id);
    must_sh("cd " + quoted(ws) + " && git submodule update -q --init");
    if (!c.sub_exclude.empty()) write_text(ws / ".git" / "modules" / "sub" / "info" / "exclude", c.sub_exclude);
    write_text(ws / "sub" / c.file, "the agent's work\n");
    // At the top the checkout's own ignores still hold.
    write_text(ws / "top.local", "TOKEN=hunter2\n");
    write_text(ws / "main.txt", "work\n");

    auto draft = build_workspace_checkpoint(state, id);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->approved_untracked_paths, std::vector<std::string>{"main.txt"});
    const std::vector<CheckpointExclusion> left_out = {{"sub", "unsafe"}};
    EXPECT_EQ(draft->exclusions, c.work ? left_out : std::vector<CheckpointExclusion>{});
    auto pushed = push(id);
    if (c.work) {
      EXPECT_EQ(pushed ? "pushed" : pushed.error(), inner_repository_refusal({"sub", true}));
      EXPECT_EQ(must_sh("git -C " + quoted(remote) + " branch --list tessivar-local-" + id), "");
      // Pushed and otherwise clean, as the web interface may claim: the
      // removal still sees the submodule's work.
      auto task = *state.get_task(id);
      ASSERT_TRUE(write_local_custody_lease_file(*task, 1, binding()));  // expired
      const std::string head = git_out(ws, "rev-parse HEAD");
      **task->finalized.lock() = FinalizeWorktreeOutput{
          id, LocalExecutionMode::Artifact, head, head, "tessivar-local-" + id, {"main.txt"}, true};
      fs::remove(ws / "main.txt");
      auto removed = remove_local_task_files(state, id, false);
      EXPECT_TRUE(!removed && removed.error().starts_with("remove local files requires an unchanged durable"))
          << (removed ? "removed" : removed.error());
    } else {
      ASSERT_TRUE(pushed) << pushed.error();
      EXPECT_EQ(pushed->changed_paths, std::vector<std::string>{"main.txt"});
      EXPECT_EQ(tree(remote, "refs/heads/tessivar-local-" + id), ".gitmodules\nfile.txt\nmain.txt\nsub\n");
    }
    ASSERT_TRUE(fs::exists(ws / "sub" / c.file));
    EXPECT_EQ(read_text(ws / "sub" / c.file), "the agent's work\n");
  }
}

// A good read is kept until a file it depends on changes: listing the
// remembered checkouts again and again reads the user's settings no more,
// where a conditional include and the user's insteadOf rule have the origin
// check ask git what the rules make of the origin.
TEST_F(UsersCheckoutSettings, ListingCheckoutsReadsTheUsersSettingsOnlyAfterAChange) {
  user_config("[includeIf \"gitdir:" + repo.string() + "/\"]\n\tpath = " + (dir / "secret.cfg").string() + "\n");
  auto first = list_repo_roots(state);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(first->front().usable);
  const size_t reads = reads_logged();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(list_repo_roots(state));
  EXPECT_EQ(reads_logged(), reads) << read_text(log);

  // A change of the checkout's HEAD, or of the user's files, is seen.
  must_sh("git -C " + quoted(repo) + " checkout -q -b other");
  ASSERT_TRUE(list_repo_roots(state));
  EXPECT_GT(reads_logged(), reads);
  const size_t after_head = reads_logged();
  write_text(dir / "secret.cfg", "[core]\n\texcludesFile = elsewhere\n");
  ASSERT_TRUE(list_repo_roots(state));
  EXPECT_GT(reads_logged(), after_head);
}

}  // namespace
}  // namespace users_checkout_settings_test
