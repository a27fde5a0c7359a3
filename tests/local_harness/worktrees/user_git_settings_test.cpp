// The settings through which a repository could make host git wait, pinned
// to the user's own: read from the user's files (a change of one is seen),
// never from the repository's, and obeyed by host git over the repository's.
#include "local_harness/worktrees/user_git_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/text.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "local_harness/worktrees/workspace_guard.hpp"

namespace user_git_settings_test {
namespace {

using namespace local_harness;
using namespace worktree_tests;
using testing_support::make_temp_dir;
using testing_support::write_text;

// The pinned value of each key, by the key as pinned.
std::map<std::string, std::string> pinned(const fs::path& repository) {
  std::map<std::string, std::string> out;
  const auto read = user_setting_pins(repository);
  EXPECT_TRUE(read) << read.error();
  const std::vector<std::string> pins = read.value_or(std::vector<std::string>());
  for (size_t i = 0; i + 1 < pins.size(); i += 2) {
    EXPECT_EQ(pins[i], "-c");
    const std::string& pair = pins[i + 1];
    const size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "(no value)" : pair.substr(eq + 1);
  }
  return out;
}

// The user's configuration in files of the test's own.
struct UserConfig {
  fs::path dir = make_temp_dir("user-config");
  fs::path global = dir / "global";
  ScopedEnv global_env{"GIT_CONFIG_GLOBAL", global.string()};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", (dir / "xdg").string()};
  ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST(UserGitSettings, TheUsersOwnValuesOrGitsDefaults) {
  UserConfig user;
  const fs::path repo = make_repo(user.dir / "repo");
  // The repository's own settings are never the user's.
  must_sh("cd " + quoted(repo) +
          " && git config core.excludesFile mine && git config diff.orderFile mine"
          " && git config core.packedRefsTimeout -1 && git config diff.renameLimit 0 && git config pack.window 100000");
  const std::map<std::string, std::string> defaults = {
      {"core.excludesFile", (user.dir / "xdg/git/ignore").string()},
      {"core.attributesFile", (user.dir / "xdg/git/attributes").string()},
      {"diff.orderFile", "/dev/null"},
      {"mailmap.file", "/dev/null"},
      {"core.filesRefLockTimeout", "100"},
      {"core.packedRefsTimeout", "1000"},
      {"diff.renameLimit", "1000"},
      {"status.renameLimit", "1000"},
      {"diff.algorithm", "default"},
      {"pack.window", "10"},
      {"pack.depth", "50"}};
  // A file that `git config` alone would read instead is not the user's.
  write_text(user.dir / "for-git-config", "[core]\n\texcludesFile = not mine\n");
  ScopedEnv git_config("GIT_CONFIG", (user.dir / "for-git-config").string());
  EXPECT_EQ(pinned(repo), defaults);

  // Written as the user wrote them, through an include too; each change of
  // the files is seen at the next git.
  write_text(user.global, "[core]\n\texcludesFile = ~/my ignore\n\tattributesFile\n[include]\n\tpath = more\n");
  write_text(user.dir / "more", "[diff]\n\torderFile = order\n");
  auto expected = defaults;
  expected["core.excludesFile"] = "~/my ignore";
  expected["core.attributesFile"] = "(no value)";
  expected["diff.orderFile"] = "order";
  EXPECT_EQ(pinned(repo), expected);
  write_text(user.dir / "more", "[diff]\n\torderFile = other order\n[core]\n\tpackedRefsTimeout = 5\n");
  expected["diff.orderFile"] = "other order";
  expected["core.packedRefsTimeout"] = "5";
  EXPECT_EQ(pinned(repo), expected);
  // status.renameLimit falls back to the user's diff.renameLimit, as git's
  // does.
  write_text(user.dir / "more", "[diff]\n\torderFile = other order\n\trenameLimit = 3000\n\talgorithm = histogram\n");
  expected["core.packedRefsTimeout"] = "1000";
  expected["diff.renameLimit"] = expected["status.renameLimit"] = "3000";
  expected["diff.algorithm"] = "histogram";
  EXPECT_EQ(pinned(repo), expected);
  write_text(user.dir / "more",
             "[diff]\n\torderFile = other order\n\trenameLimit = 3000\n\talgorithm = histogram\n"
             "[status]\n\trenameLimit = 20\n[pack]\n\twindow = 20\n\tdepth = 10\n");
  expected["status.renameLimit"] = expected["pack.window"] = "20";
  expected["pack.depth"] = "10";
  EXPECT_EQ(pinned(repo), expected);
  {
    ScopedEnv command("GIT_CONFIG_PARAMETERS", "'mailmap.file'='from the environment'");
    expected["mailmap.file"] = "from the environment";
    EXPECT_EQ(pinned(repo), expected);
  }
  fs::remove(user.global);
  EXPECT_EQ(pinned(repo), defaults);
}

// What the repository names holds no git, and hides nothing: only the user's
// own excludes file is obeyed, as the user's own git obeys it.
TEST(UserGitSettings, HostGitOpensNoFileTheRepositoryNames) {
  UserConfig user;
  write_text(user.dir / "xdg/git/ignore", "*.log\n");
  const fs::path repo = make_repo(user.dir / "repo");
  const fs::path sub = make_repo(user.dir / "sub");
  must_sh("cd " + quoted(repo) + " && git -c protocol.file.allow=always submodule -q add " + quoted(sub) +
          " sub && git commit -qm sub");
  const fs::path fifo = user.dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& dir : {repo, repo / "sub"})
    for (const char* key : {"core.excludesFile", "core.attributesFile", "diff.orderFile", "mailmap.file"})
      must_sh("git -C " + quoted(dir) + " config " + key + " " + quoted(fifo));
  write_text(repo / "file.txt", "changed\n");
  write_text(repo / "new.txt", "new\n");
  write_text(repo / "build.log", "ignored by the user\n");
  write_text(repo / "sub" / "file.txt", "changed too\n");

  // A git that waited would answer its time limit.
  set_git_time_limit_override_for_tests(20);
  auto status = git_success(repo, {"status", "--porcelain", "--untracked-files=all"});
  auto diff = git_success(repo, {"diff", "--name-only", "HEAD"});
  auto show = git_success(repo, {"show", "-s", "--format=%an", "HEAD"});
  auto add = git_success(repo, {"add", "--all"});
  set_git_time_limit_override_for_tests(std::nullopt);
  for (auto* r : {&status, &diff, &show, &add}) ASSERT_TRUE(*r) << r->error();
  EXPECT_EQ(*status, "M file.txt\n M sub\n?? new.txt");
  EXPECT_EQ(*diff, "file.txt\nsub");
  EXPECT_EQ(*show, "T");
}

// What the repository sets for how much work git puts into a diff or a
// pack counts for nothing: a rename limit of 1 would leave two renames
// undetected, "patience" would change the diff, and a pack window of 0
// would store the second version of a file whole.
TEST(UserGitSettings, HostGitWorksAsHardAsTheUserLetsNotAsTheRepositoryAsks) {
  UserConfig user;
  const fs::path repo = make_repo(user.dir / "repo");
  // Lines that compress poorly, so that a pack without deltas shows.
  std::string random;
  uint64_t x = 1;
  for (int i = 0; i < 2000; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    random += std::to_string(x) + "\n";
  }
  write_text(repo / "big.txt", random);
  write_text(repo / "a.txt", "one\ntwo\nthree\nfour\nfive\n");
  write_text(repo / "b.txt", "six\nseven\neight\nnine\nten\n");
  write_text(repo / "code.c", "int f()\n{\n  x;\n}\n\nint g()\n{\n  y;\n}\n");
  must_sh("cd " + quoted(repo) + " && git add . && git commit -qm files && printf 'more\\n' >> big.txt" +
          " && git commit -qam more && git mv a.txt a2.txt && git mv b.txt b2.txt" +
          " && printf 'six\\n' >> a2.txt && printf 'eleven\\n' >> b2.txt && git add -A");
  write_text(repo / "code.c", "int g()\n{\n  y;\n}\n\nint f()\n{\n  x;\n  z;\n}\n");
  const std::string myers = must_sh("git -C " + quoted(repo) + " diff --diff-algorithm=myers -- code.c");
  ASSERT_NE(myers, must_sh("git -C " + quoted(repo) + " diff --diff-algorithm=patience -- code.c"));
  must_sh("cd " + quoted(repo) +
          " && git config diff.renameLimit 1 && git config status.renameLimit 1 && git config diff.algorithm patience" +
          " && git config pack.window 0 && git config pack.depth 0");
  const fs::path bundle = user.dir / "host.bundle", whole = user.dir / "whole.bundle";

  auto status = git_success(repo, {"status", "--porcelain"});
  auto staged = git_success(repo, {"diff", "--cached", "--name-status", "-z"});
  auto diff = git(repo, {"diff", "--", "code.c"});
  auto bundled = git_success(repo, {"bundle", "create", bundle.string(), "HEAD"});
  for (auto* r : {&status, &staged, &bundled}) ASSERT_TRUE(*r) << r->error();
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ(*status, "R  a.txt -> a2.txt\nR  b.txt -> b2.txt\n M code.c");
  EXPECT_EQ(std::string(text::split(*staged, '\0').front().substr(0, 1)), "R");
  EXPECT_EQ(diff->stdout_bytes, myers);
  // The same history packed as the repository asks is far larger.
  must_sh("git -C " + quoted(repo) + " bundle create -q " + quoted(whole) + " HEAD");
  EXPECT_LT(fs::file_size(bundle) * 3, fs::file_size(whole) * 2)
      << fs::file_size(bundle) << " " << fs::file_size(whole);
}

// A file of the user's that is included on a condition counts in the
// repositories where the condition holds, as it would for the user's own
// git there, and follows each change of what the condition looks at: the
// repository's place, its branch, its remotes, and the included file itself.
// A file the repository's own configuration includes is never the user's.
TEST(UserGitSettings, AConditionalIncludeCountsWhereItsConditionHolds) {
  UserConfig user;
  write_text(user.global,
             "[includeIf \"gitdir:" + (user.dir / "work").string() +
                 "/\"]\n\tpath = work.cfg\n[includeIf \"onbranch:feature\"]\n\tpath = branch.cfg\n"
                 "[includeIf \"hasconfig:remote.*.url:https://example.invalid/**\"]\n\tpath = remote.cfg\n");
  write_text(user.dir / "work.cfg", "[core]\n\texcludesFile = work ignore\n");
  write_text(user.dir / "branch.cfg", "[diff]\n\torderFile = branch order\n");
  write_text(user.dir / "mine.cfg", "[core]\n\tattributesFile = not the user's\n");
  const fs::path work = make_repo(user.dir / "work" / "r");
  const fs::path other = make_repo(user.dir / "other");
  must_sh("git -C " + quoted(work) + " config include.path " + quoted(user.dir / "mine.cfg"));
  const std::string default_excludes = (user.dir / "xdg/git/ignore").string();
  const std::string default_attributes = (user.dir / "xdg/git/attributes").string();

  auto at_work = pinned(work);
  EXPECT_EQ(at_work["core.excludesFile"], "work ignore");
  EXPECT_EQ(at_work["core.attributesFile"], default_attributes);
  EXPECT_EQ(pinned(other)["core.excludesFile"], default_excludes);
  // A git that reads no repository's configuration takes what holds outside
  // any.
  const auto outside = *user_setting_pins_outside_repositories(work);
  EXPECT_NE(std::ranges::find(outside, "core.excludesFile=" + default_excludes), outside.end());

  EXPECT_EQ(pinned(other)["diff.orderFile"], "/dev/null");
  must_sh("git -C " + quoted(other) + " checkout -q -b feature");
  EXPECT_EQ(pinned(other)["diff.orderFile"], "branch order");
  must_sh("git -C " + quoted(other) + " checkout -q main");
  EXPECT_EQ(pinned(other)["diff.orderFile"], "/dev/null");

  must_sh("git -C " + quoted(other) + " remote add origin https://example.invalid/o/r");
  EXPECT_EQ(pinned(other)["mailmap.file"], "/dev/null");
  write_text(user.dir / "remote.cfg", "[mailmap]\n\tfile = remote mailmap\n");
  EXPECT_EQ(pinned(other)["mailmap.file"], "remote mailmap");
  EXPECT_EQ(pinned(work)["mailmap.file"], "/dev/null");
}

// A reading in a repository is kept while what its conditions look at stays
// as it was, whatever the shape of its Git directory: a ".git" folder, a
// linked work tree's "gitdir: " file (its HEAD is its own, its configuration
// the common one) and a bare repository; a change of the HEAD is seen.
TEST(UserGitSettings, AReadingInARepositoryIsKeptUntilItsHeadChanges) {
  UserConfig user;
  write_text(user.global, "[includeIf \"onbranch:feature\"]\n\tpath = branch.cfg\n");
  write_text(user.dir / "branch.cfg", "[diff]\n\torderFile = branch order\n");
  const fs::path main = make_repo(user.dir / "main");
  const fs::path linked = user.dir / "linked", bare = user.dir / "bare.git";
  must_sh("git -C " + quoted(main) + " branch feature && git -C " + quoted(main) + " worktree add -q -b side " +
          quoted(linked) + " && git clone -q --bare " + quoted(main) + " " + quoted(bare));
  const fs::path wrap = testing_support::make_temp_dir("gitwrap"), log = user.dir / "git-calls.log";
  write_script(wrap / "git", "printf '%s\\n' \"$*\" >> " + quoted(log) + "\nexec /usr/bin/git \"$@\"\n");
  ScopedEnv path("PATH", path_with_front(wrap.string()));
  auto reads = [&] {
    const std::string logged = fs::exists(log) ? testing_support::read_text(log) : "";
    return std::ranges::count(text::split(logged, '\n'), "config --show-scope --show-origin --list -z");
  };
  for (const fs::path& repository : {main, linked, bare}) {
    SCOPED_TRACE(repository.filename().string());
    EXPECT_EQ(pinned(repository)["diff.orderFile"], "/dev/null");
    const auto read = reads();
    EXPECT_EQ(pinned(repository)["diff.orderFile"], "/dev/null");
    EXPECT_EQ(reads(), read);
    must_sh("git -C " + quoted(repository) + " symbolic-ref HEAD refs/heads/feature");
    EXPECT_EQ(pinned(repository)["diff.orderFile"], "branch order");
    EXPECT_EQ(reads(), read + 1);
  }
}

// Where a conditional include has git read the user's settings in the
// repository itself, that git reads the repository's configuration too:
// nothing runs it before the guard has looked at the Git directory, where
// an include of a FIFO would hold it.
TEST(UserGitSettings, NoReadingInTheRepositoryComesBeforeTheGuardsLook) {
  UserConfig user;
  write_text(user.global, "[includeIf \"gitdir:/\"]\n\tpath = all.cfg\n");
  write_text(user.dir / "all.cfg", "[core]\n\texcludesFile = everywhere\n");
  const fs::path ws = make_repo(user.dir / "ws");
  const fs::path fifo = user.dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  must_sh("git -C " + quoted(ws) + " config include.path " + quoted(fifo));
  const fs::path wrap = testing_support::make_temp_dir("gitwrap"), log = user.dir / "git-calls.log";
  write_script(wrap / "git", "printf '%s\\n' \"$*\" >> " + quoted(log) + "\nexec /usr/bin/git \"$@\"\n");
  ScopedEnv path("PATH", path_with_front(wrap.string()));
  const std::string in_repository = "config --show-scope --show-origin --list -z";
  // A git that waited would run into this limit, then go on.
  set_git_time_limit_override_for_tests(20);
  auto guarded = guard_workspace_git(ws);
  set_git_time_limit_override_for_tests(std::nullopt);
  EXPECT_EQ(guarded ? "" : guarded.error(), "task workspace " + ws.string() + ": .git/config includes " +
                                                fifo.string() +
                                                ", a FIFO, on which host Git would wait; remove that include from "
                                                ".git/config, then retry");
  const auto calls = text::split(testing_support::read_text(log), '\n');
  EXPECT_EQ(std::ranges::count(calls, in_repository), 0) << testing_support::read_text(log);

  // Once the look passes, the reading is the repository's.
  fs::remove(fifo);
  must_sh("git -C " + quoted(ws) + " config --unset include.path");
  ASSERT_TRUE(guard_workspace_git(ws));
  EXPECT_EQ(pinned(ws)["core.excludesFile"], "everywhere");
  EXPECT_EQ(std::ranges::count(text::split(testing_support::read_text(log), '\n'), in_repository), 1);
}

TEST(UserGitSettings, PinsReachTheEnvironmentAfterItsOwn) {
  proc::Command cmd("gh");
  cmd.set_env("GIT_CONFIG_COUNT", "1");
  cmd.set_env("GIT_CONFIG_KEY_0", "user.name");
  cmd.set_env("GIT_CONFIG_VALUE_0", "Someone");
  cmd.set_env("GIT_CONFIG_PARAMETERS", "'user.email=s@example.invalid'");
  pin_git_config_in_env(cmd, {"-c", "core.fsmonitor=false", "-c", "diff.orderFile=/dev/null", "-c", "core.bare", "-c",
                              "core.excludesFile=/h/it's here!"});
  const std::vector<std::pair<std::string, std::string>> counted = {
      {"GIT_CONFIG_COUNT", "5"},
      {"GIT_CONFIG_KEY_0", "user.name"},
      {"GIT_CONFIG_VALUE_0", "Someone"},
      {"GIT_CONFIG_KEY_1", "core.fsmonitor"},
      {"GIT_CONFIG_VALUE_1", "false"},
      {"GIT_CONFIG_KEY_2", "diff.orderFile"},
      {"GIT_CONFIG_VALUE_2", "/dev/null"},
      {"GIT_CONFIG_KEY_3", "core.bare"},
      {"GIT_CONFIG_VALUE_3", ""},
      {"GIT_CONFIG_KEY_4", "core.excludesFile"},
      {"GIT_CONFIG_VALUE_4", "/h/it's here!"}};
  for (const auto& [key, value] : counted) EXPECT_EQ(proc::env_value(cmd.env, key), value) << key;

  // What git reads of them, also a git older than 2.31, which knows only
  // the quoted list: the caller's own and every pin, quotes and all.
  const std::vector<std::string> pinned_lines = {"core.fsmonitor=false", "diff.orderfile=/dev/null", "core.bare",
                                                 "core.excludesfile=/h/it's here!", "user.email=s@example.invalid"};
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "a git that reads only the quoted list" : "this git");
    proc::Command git("/usr/bin/git", {"config", "--list"});
    git.env = cmd.env;
    if (older)
      std::erase_if(git.env, [](const auto& kv) {
        return kv.first == "GIT_CONFIG_COUNT" || kv.first.starts_with("GIT_CONFIG_KEY_") ||
               kv.first.starts_with("GIT_CONFIG_VALUE_");
      });
    git.env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    git.env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
    git.cwd = "/";
    auto out = proc::run(git, std::chrono::seconds(30));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->status.success()) << out->err;
    const auto lines = text::split(out->out, '\n');
    for (const std::string& line : pinned_lines)
      EXPECT_NE(std::ranges::find(lines, line), lines.end()) << line << " in\n" << out->out;
    EXPECT_EQ(std::ranges::find(lines, "user.name=Someone") != lines.end(), !older) << out->out;
  }
}

}  // namespace
}  // namespace user_git_settings_test
