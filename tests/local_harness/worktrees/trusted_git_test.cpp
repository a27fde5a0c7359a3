/*
 * Checks how host git and gh are started: which executable is chosen, which environment, PATH and
 * arguments it gets, how long it may run and how its failures are worded. Most tests plant
 * programs in a repository that would leave a marker file if they ran, then use the real runner
 * and look for the marker. Others put scripts, a FIFO or an alias in git's way to reach the time
 * bounds. Limits, the retry sleeper and the known checkout roots are process-wide, so tests that
 * change a limit restore it through a local object's destructor, which also runs when an assertion
 * returns early.
 */
#include "local_harness/worktrees/trusted_git.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "local_harness/worktrees/user_git_settings.hpp"
#include "git_fixture.hpp"

namespace {

using namespace local_harness;
using namespace worktree_tests;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;

TEST(SafeParentEnvironment, TakesOnlyTheSafeKeysThatAreSetAndUnicode) {
  // All the safe keys are unset first, so that the expected lists depend only on the values set
  // here and not on the machine that runs the test.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (auto key : kSafeParentKeys) env.push_back(std::make_unique<ScopedEnv>(std::string(key), std::nullopt));
  ScopedEnv home("HOME", "/home/someone"), path("PATH", "/usr/bin"), term("TERM", "xterm");
  ScopedEnv secret("TESSIVAR_GIT_TOKEN", "must-not-pass");
  EXPECT_EQ(safe_parent_environment(), (EnvList{{"HOME", "/home/someone"}, {"PATH", "/usr/bin"}, {"TERM", "xterm"}}));

  // A value that is not valid UTF-8 drops its key altogether, while an empty value is still a set
  // one and is passed on.
  ScopedEnv lang("LANG", "bad\xff"), colorterm("COLORTERM", "");
  EXPECT_EQ(safe_parent_environment(),
            (EnvList{{"HOME", "/home/someone"}, {"PATH", "/usr/bin"}, {"TERM", "xterm"}, {"COLORTERM", ""}}));
}

// A repository full of planted gits, PATH entries that lead into it, and a
// known checkout root holding another one: none of them may ever run.
class PlantedGit : public testing::Test {
 protected:
  void SetUp() override {
    clear_known_checkout_roots_for_tests();
    base = make_temp_dir("planted");
    marker = base / "planted-git-ran";
    repo = make_repo(base / "repo");
    // The script succeeds silently, so a planted git that ran would not show as an error; the
    // marker file is what gives it away.
    const std::string plant = "touch " + quoted(marker) + "\nexit 0\n";
    for (const auto& p :
         {repo / "git", repo / "bin" / "git", repo / "sub" / "deeper" / "bin" / "git", base / "known" / "bin" / "git"})
      write_script(p, plant);
    // These two lie outside the repository by name and lead into it by a link, once through the
    // folder and once through the file. A check that compares paths without resolving links would
    // accept both.
    fs::create_directory_symlink(repo / "bin", base / "linked-bin");
    fs::create_directories(base / "loose");
    fs::create_symlink(repo / "bin" / "git", base / "loose" / "git");
    note_checkout_root(base / "known");
    // The empty and the relative entry stand for places below the current directory, which may be
    // the repository itself. The last one lies in a different checkout, noted above as a known
    // root.
    entries = {(repo / "bin").string(),
               (repo / "sub/deeper/bin").string(),
               (base / "linked-bin").string(),
               (base / "loose").string(),
               "",
               "relative/bin",
               (base / "known" / "bin").string()};
    std::string front;
    // The empty entry becomes two colons in a row, which a PATH search reads as the current
    // directory. The final colon is taken off because it would add one more empty entry.
    for (const auto& e : entries) front += e + ":";
    front.pop_back();
    path_guard.emplace("PATH", path_with_front(front));
  }

  fs::path base, marker, repo;
  std::vector<std::string> entries;
  // Optional because the value is only known once SetUp has built the folders; the guard then
  // lasts as long as the fixture.
  std::optional<ScopedEnv> path_guard;
};

TEST_F(PlantedGit, IsNeverRunAndNeverOnTheChildPath) {
  auto program = trusted_git_program(repo);
  ASSERT_TRUE(program) << program.error();
  // Resolved paths are compared to rule out a link into the repository; the next check takes the
  // path as given, so it also rules out the linked folders beside it.
  EXPECT_FALSE(text::path_starts_with(fs::canonical(*program), fs::canonical(repo)));
  EXPECT_FALSE(text::path_starts_with(*program, base));

  auto top = git_success(repo / "sub", {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(fs::canonical(*top), fs::canonical(repo));

  // The PATH that git hands to its own children.
  const std::string expected = repository_child_path({program->parent_path()}, repo);
  // An alias that starts with "!" is run by a shell, so it prints the PATH that git's children
  // see. Git puts its own program folder in front, which is why only the end of the value is
  // compared.
  auto seen = git_success(repo, {"-c", "alias.showpath=!printf %s \"$PATH\"", "showpath"});
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(seen->ends_with(expected)) << *seen << "\nexpected suffix: " << expected;
  for (const auto& dir : text::split(expected, ':')) {
    EXPECT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/') << expected;
    EXPECT_FALSE(text::path_starts_with(fs::path(dir), repo)) << dir;
    // Its name does not start with the repository's path, so the check above would miss it.
    EXPECT_NE(dir, (base / "linked-bin").string());
  }
  EXPECT_TRUE(expected.starts_with(program->parent_path().string() + ":"));
  const auto dirs = text::split(expected, ':');
  // A set drops repeats, so equal sizes mean that no folder is listed twice.
  EXPECT_EQ(dirs.size(), std::set<std::string_view>(dirs.begin(), dirs.end()).size()) << expected;

  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PlantedGit, NoTrustedGitAnywhereIsRefused) {
  // The search gets its folders directly instead of from PATH, so the machine's real git cannot be
  // found and each candidate has to be turned down.
  auto dirs =
      std::vector<fs::path>{repo / "bin", base / "linked-bin", base / "loose", base / "known" / "bin", "relative/bin"};
  auto r = trusted_git_program_from_dirs(dirs, repo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no trusted Git executable resolves outside the repository");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RepositoryChildPath, KeepsTrustedDirectoriesOnceInOrder) {
  const fs::path base = make_temp_dir("childpath");
  const fs::path repo = base / "repo";
  fs::create_directories(repo / "node_modules" / ".bin");
  fs::create_directory_symlink(repo, base / "alias");
  const std::string gitdir = "/opt/trusted-git/bin";

  {
    // With no PATH to filter, the folders passed in are all that remains, without a stray colon.
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(repository_child_path({gitdir}, repo), gitdir);
  }
  {
    // From left to right: /usr/bin stays; the empty entry, the repository, its .bin folder, the
    // link to it and the two relative entries go; the git folder is already in front; /usr/bin/
    // repeats the first entry apart from its slash; /bin stays.
    ScopedEnv p("PATH", "/usr/bin::" + repo.string() + ":" + (repo / "node_modules/.bin").string() + ":" +
                            (base / "alias").string() + ":bin:./tools:" + gitdir + ":/usr/bin/:/bin");
    EXPECT_EQ(repository_child_path({gitdir}, repo), gitdir + ":/usr/bin:/bin");
  }
}

TEST(GitArgs, OnlyWholeNetworkWordsGetTheNetworkLimit) {
  // The word counts wherever it stands as a whole argument, so a branch called fetch also makes
  // the command a network one. Parts of words, options and other letter cases do not count.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {{{"fetch", "origin"}, true},
                                                                        {{"checkout", "-b", "fetch"}, true},
                                                                        {{"ls-remote", "x"}, true},
                                                                        {{"--fetch"}, false},
                                                                        {{"fetched"}, false},
                                                                        {{"FETCH"}, false},
                                                                        {{"status", "--porcelain"}, false},
                                                                        {{}, false}};
  for (const auto& [args, network] : cases) {
    EXPECT_EQ(git_args_are_network(args), network) << text::join(args, " ");
    // Network commands get the shorter limit, 90 seconds against 120 for the rest, and an empty
    // argument list counts as local.
    EXPECT_EQ(git_time_limit_seconds(args), network ? 90u : 120u);
  }
}

TEST(GitArgs, SafetyConfigurationComesFirstAndDiffsStayInternal) {
  const fs::path repo = make_temp_dir("plainrepo");
  // The settings that keep git's view of the work tree whole, and sparse
  // checkout off, come right before the subcommand.
  const std::vector<std::string> whole = {"-c", "core.ignoreCase=false",        "-c", "core.untrackedCache=false",
                                          "-c", "core.checkStat=default",       "-c", "core.trustctime=true",
                                          "-c", "core.ignoreStat=false",        "-c", "core.sparseCheckout=false",
                                          "-c", "core.sparseCheckoutCone=false"};
  // Builds the expected command line in its fixed order: safety settings, pins of the user's
  // settings, the caller's own options, the work-tree settings, the subcommand. For a
  // single-valued setting git takes the last -c, so a caller's option cannot undo the work-tree
  // settings that follow it.
  auto pinned = [&](std::vector<std::string> options, std::vector<std::string> rest) {
    std::vector<std::string> all = {"--no-replace-objects", "-c", "core.fsmonitor=false", "-c",
                                    "core.hooksPath=/dev/null"};
    // The pins are asked of the same function the runner uses, as they can differ with the
    // settings of the user who runs the test.
    std::ranges::move(*user_setting_pins(repo), std::back_inserter(all));
    std::ranges::move(options, std::back_inserter(all));
    all.insert(all.end(), whole.begin(), whole.end());
    std::ranges::move(rest, std::back_inserter(all));
    return all;
  };
  // The flags that keep diffs internal go right after the subcommand, ahead of the caller's
  // arguments.
  EXPECT_EQ(*git_command_args(repo, {"diff", "--stat", "HEAD"}),
            pinned({}, {"diff", "--no-ext-diff", "--no-textconv", "--stat", "HEAD"}));
  // Finding the subcommand means stepping over options that take a value: "a.b=c" and "sub" must
  // not be taken for it. Blame gets only the textconv flag.
  EXPECT_EQ(*git_command_args(repo, {"-c", "a.b=c", "-C", "sub", "blame", "f"}),
            pinned({"-c", "a.b=c", "-C", "sub"}, {"blame", "--no-textconv", "f"}));
  // A command that prints no diff gets nothing inserted after its name.
  EXPECT_EQ(git_command_args(repo, {"status"})->back(), "status");
}

// The checkout's own configuration names programs at every turn; none of
// them runs, and what git prints is what a clean checkout prints.
TEST(GitRunner, NeverRunsProgramsTheRepositoryNames) {
  const fs::path base = make_temp_dir("hostile");
  const fs::path marker = base / "repository-program-ran";
  const fs::path repo = make_repo(base / "repo");
  const std::string plant = "touch " + quoted(marker) + "\nexit 0\n";
  // The hooks are planted twice, in the folder that the configuration names below and in git's
  // default one, so ignoring just the configured path would not be enough.
  for (const char* hook : {"pre-commit", "post-commit", "commit-msg", "reference-transaction", "post-checkout"}) {
    write_script(repo / ".githooks" / hook, plant);
    write_script(repo / ".git" / "hooks" / hook, plant);
  }
  write_script(base / "tool", plant + "printf 'PLANTED\\n'\n");
  // Besides the hooks folder this names a file monitor, an external diff program and a text
  // converter, and the attributes line applies the converter to .txt files such as file.txt.
  must_sh("cd " + quoted(repo) + " && git config core.hooksPath .githooks && git config core.fsmonitor " +
          quoted(base / "tool") + " && git config diff.external " + quoted(base / "tool") +
          " && git config diff.conv.textconv " + quoted(base / "tool") +
          " && printf '*.txt diff=conv\\n' > .git/info/attributes");

  // Each command gives another planted program its chance: status and add the file monitor, commit
  // the hooks, and the four reads below the diff program and the converter.
  ASSERT_TRUE(git_success(repo, {"status", "--porcelain"}));
  write_text(repo / "file.txt", "one\ntwo\n");
  ASSERT_TRUE(git_success(repo, {"add", "file.txt"}));
  auto commit = git_success(repo, {"commit", "-q", "-m", "second"});
  ASSERT_TRUE(commit) << commit.error();
  auto diff = git_success(repo, {"diff", "HEAD~1", "HEAD"});
  auto log = git_success(repo, {"log", "-p", "-1", "--format=%s"});
  auto show = git_success(repo, {"show", "--format=%s", "HEAD"});
  auto blame = git_success(repo, {"blame", "-s", "file.txt"});
  for (auto* r : {&diff, &log, &show, &blame}) ASSERT_TRUE(*r) << r->error();
  EXPECT_FALSE(fs::exists(marker));

  // The same history without the hostile configuration.
  const fs::path clean = base / "clean";
  // A clone takes over the commits but not the source's configuration, hooks or info/attributes,
  // so plain git run there gives the output to compare with.
  must_sh("git clone -q " + quoted(repo) + " " + quoted(clean));
  // The runner's answer comes trimmed, so plain git's output has to be trimmed as well before the
  // two can be equal.
  EXPECT_EQ(*diff, text::trim(must_sh("cd " + quoted(clean) + " && git diff HEAD~1 HEAD")));
  EXPECT_EQ(*log, text::trim(must_sh("cd " + quoted(clean) + " && git log -p -1 --format=%s")));
  EXPECT_EQ(*show, text::trim(must_sh("cd " + quoted(clean) + " && git show --format=%s HEAD")));
  EXPECT_NE(diff->find("+two"), std::string::npos);
  EXPECT_EQ(diff->find("PLANTED"), std::string::npos);
}

TEST(GitRunner, HooksComeFromTheTasksGuardsDirectory) {
  const fs::path base = make_temp_dir("guarded");
  const fs::path worktree = make_repo(base / "task-1");
  // The guards lie beside the worktree, in a folder that carries the worktree's name, and so
  // outside what the task's own files cover.
  const fs::path guards = base / ".tessivar-guards" / "task-1";
  write_script(guards / "post-commit", "touch " + quoted(base / "guard-hook-ran") + "\n");
  write_script(worktree / ".git" / "hooks" / "post-commit", "touch " + quoted(base / "own-hook-ran") + "\n");

  // Counting from zero: --no-replace-objects, -c, the file monitor setting, -c, and then the hooks
  // path at index 4.
  EXPECT_EQ((*git_command_args(worktree, {"status"}))[4], "core.hooksPath=" + guards.string());
  ASSERT_TRUE(git_success(worktree, {"commit", "-q", "--allow-empty", "-m", "x"}));
  EXPECT_TRUE(fs::exists(base / "guard-hook-ran"));
  EXPECT_FALSE(fs::exists(base / "own-hook-ran"));

  // A subfolder is not a worktree's top level: its "guards" would lie inside
  // the worktree.
  fs::create_directories(worktree / ".tessivar-guards" / "sub");
  fs::create_directories(worktree / "sub");
  // A matching guards folder does exist here, so falling back to /dev/null shows that the
  // top-level check decides and not the folder's absence.
  EXPECT_EQ((*git_command_args(worktree / "sub", {"status"}))[4], "core.hooksPath=/dev/null");
}

TEST(GitRunner, SuccessFormQuotesGitsOwnError) {
  const fs::path repo = make_repo(make_temp_dir("errors") / "repo");
  // With -q git prints nothing, so the message ends right after the colon; without it, git's own
  // line follows there.
  auto missing = git_success(repo, {"rev-parse", "--verify", "-q", "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "git rev-parse --verify -q nope failed: ");
  auto noisy = git_success(repo, {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(noisy);
  EXPECT_EQ(noisy.error(), "git rev-parse --verify nope failed: fatal: Needed a single revision");

  auto silent = git_success(repo, {"diff", "--quiet", "HEAD"});
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, "");

  write_text(repo / "file.txt", "changed\n");
  // With --quiet, diff reports a difference by exit code 1 and no output. This form takes any
  // non-zero exit as a failure, so the error has no detail to give.
  auto quiet_failure = git_success(repo, {"diff", "--quiet"});
  ASSERT_FALSE(quiet_failure);
  EXPECT_EQ(quiet_failure.error(), "git diff --quiet failed: ");

  // The plain form hands back the exit status as a result, which is what a caller needs when code
  // 1 is an answer and not an error.
  auto raw = git(repo, {"diff", "--quiet"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status.code(), 1);
}

TEST(GitRunner, IsolatedIndexCommitsAreReproducible) {
  const fs::path base = make_temp_dir("snapshot");
  const fs::path repo = make_repo(base / "repo");
  write_text(repo / "new.txt", "untracked\n");
  // Kept outside the work tree, so that "add -A" does not pick up the index file itself.
  const fs::path index = base / "private-index";
  std::vector<std::string> ids;
  // The second round starts with the index file left by the first, and read-tree sets it back to
  // HEAD before the files are added again.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(git_with_index_success(repo, index, {"read-tree", "HEAD"}));
    ASSERT_TRUE(git_with_index_success(repo, index, {"add", "-A"}));
    auto tree = git_with_index_success(repo, index, {"write-tree"});
    ASSERT_TRUE(tree) << tree.error();
    // Writes a commit object without moving any branch, so HEAD is the same parent in both rounds.
    auto commit = git_with_index_success(repo, index, {"commit-tree", *tree, "-p", "HEAD", "-m", "snapshot"});
    ASSERT_TRUE(commit) << commit.error();
    ids.push_back(*commit);
  }
  // A commit id covers the tree, the parent, the message, and the names and dates. Equal ids
  // therefore need the fixed identity and date checked below; the clock's time could differ
  // between rounds.
  EXPECT_EQ(ids[0], ids[1]);
  auto who = git_success(repo, {"log", "-1", "--format=%an <%ae> %aI|%cn <%ce> %cI", ids[0]});
  ASSERT_TRUE(who);
  EXPECT_EQ(*who,
            "Tessivar Checkpoint <checkpoint@tessivar.invalid> 2000-01-01T00:00:00+00:00|"
            "Tessivar Checkpoint <checkpoint@tessivar.invalid> 2000-01-01T00:00:00+00:00");
  // The real index never saw the untracked file.
  EXPECT_EQ(*git_success(repo, {"status", "--porcelain"}), "?? new.txt");

  auto failed = git_with_index_success(repo, index, {"cat-file", "-t", "0000000000000000000000000000000000000000"});
  ASSERT_FALSE(failed);
  // The prefix tells a failure with the private index from one of an ordinary git command.
  EXPECT_TRUE(
      failed.error().starts_with("isolated-index git cat-file -t 0000000000000000000000000000000000000000 failed: "));
}

// Signal 0 only asks whether the process can be signalled. A process that has ended but was not
// yet collected by its parent still can be, so its state is read as well and a zombie counts as
// gone.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may hold some itself, so the last one is sought.
  // In "123 (git) Z 1" it is at index 8 and the state letter two further on, at index 10.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A git that hangs (and leaves a child of its own) and stays on SIGTERM is
// ended with its whole group at the bound, and the runner answers.
TEST(GitRunner, ABoundEndsTheWholeGroup) {
  const fs::path base = make_temp_dir("slow");
  const fs::path repo = make_repo(base / "repo");
  const fs::path bin = base / "slowbin";
  // Only the read of the user's settings answers: a slow one refuses the
  // command before it starts.
  write_script(bin / "git",
               "case \"$*\" in *'config --show-scope'*) exec /usr/bin/git \"$@\";; esac\n"
               "trap '' TERM\necho $$ > " +
                   quoted(bin / "git.pid") + "\nsleep 300 &\necho $! > " + quoted(bin / "child.pid") + "\nwait\n");
  // This script now comes first on PATH. It ignores SIGTERM, and its background sleep inherits
  // that, so only a forced kill of the group ends both. The two ids it writes let the test look
  // for the processes afterwards.
  ScopedEnv path("PATH", path_with_front(bin.string()));
  set_git_time_limit_override_for_tests(1);
  struct Restore {
    ~Restore() {
      set_git_time_limit_override_for_tests(std::nullopt);
      set_retry_sleeper_for_tests(nullptr);
    }
  } restore;

  // Keeps each call for later, because the pid files have to be removed just before it runs.
  struct Case {
    std::function<Result<std::string>()> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[&] { return git_success(repo, {"status"}); }, "git status timed out after 1s"},
      {[&] { return git_with_index_success(repo, base / "idx", {"write-tree"}); },
       "isolated-index git write-tree timed out after 1s"},
      {[&]() -> Result<std::string> {
         auto talk = GitConversation::start(repo, {"check-ignore", "--stdin", "-z"});
         if (!talk) return fail(talk.error());
         // Taking 6 bytes of "x.log" includes its closing NUL, which ends the path under -z. The
         // last argument is the number of NUL-ended fields to wait for.
         return (*talk)->ask(std::string("x.log", 6), 1);
       },
       "git check-ignore --stdin -z timed out after 1s"},
      // A network command that hit its bound is not tried again.
      {[&] {
         return git_with_repository_access_success(repo, {"fetch", "origin"}, ManagedRemote::access());
       },
       "credential-scoped git fetch origin timed out after 1s"},
  };
  std::vector<std::chrono::milliseconds> sleeps;
  // Records the waits instead of making them; an empty list at the end shows that no retry was
  // begun after a timeout.
  set_retry_sleeper_for_tests([&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  for (const auto& c : cases) {
    // Removed for each case, so that the ids read below cannot be those of the case before.
    fs::remove(bin / "git.pid");
    fs::remove(bin / "child.pid");
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    pid_t git_pid = std::stoi(read_text(bin / "git.pid"));
    pid_t child_pid = std::stoi(read_text(bin / "child.pid"));
    // A killed process may take a moment to disappear, so this looks up to 200 times at 50 ms
    // intervals, ten seconds in all, and stops as soon as both are gone.
    for (int i = 0; i < 200 && !(process_gone(git_pid) && process_gone(child_pid)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(process_gone(git_pid));
    EXPECT_TRUE(process_gone(child_pid));
  }
  EXPECT_TRUE(sleeps.empty());
}

// A git that runs past its bound while it holds the index lock (held there by
// the user's attributes file, a FIFO that `git add` opens once it holds the
// lock) is ended by SIGTERM first, on which it removes the lock: the next
// git of the repository runs.
TEST(GitRunner, AGitEndedAtItsBoundLeavesNoLock) {
  const fs::path base = make_temp_dir("locked");
  const fs::path repo = make_repo(base / "repo");
  write_text(repo / "new.txt", "new\n");
  const fs::path fifo = base / "attributes";
  // Nobody opens the FIFO for writing, so git's open for reading blocks for good and uses no CPU
  // time.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path global = base / "global-config";
  write_text(global, "[core]\n\tattributesFile = " + fifo.string() + "\n");
  // Optional so that the setting can be taken away before the test ends; the last command would
  // otherwise block on the same FIFO.
  std::optional<ScopedEnv> global_env(std::in_place, "GIT_CONFIG_GLOBAL", global.string());
  set_git_time_limit_override_for_tests(1);
  struct Restore {
    ~Restore() { set_git_time_limit_override_for_tests(std::nullopt); }
  } restore;

  EXPECT_EQ(git_success(repo, {"add", "--all"}).error(), "git add --all timed out after 1s");
  // A lock file left behind would make every later command that writes the index fail, with nobody
  // left to remove it.
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  global_env.reset();
  EXPECT_TRUE(git_success(repo, {"add", "--all"})) << "the repository stays usable";
}

// A git's limit counts its own CPU time, and a git that uses none for as
// long is ended (above); one that works a little now and then, never
// enough to reach its limit, is ended once it has been waited for ten
// times its limit. The trickle holds its own CPU time to 4% of the time it
// has slept, so that neither a busy machine (which makes each step cost
// more CPU) nor an idle one (where each step costs little) moves it across
// either bound: 0.4 s of the 1 s limit in the ten seconds it is waited for,
// and some work in every second of it.
TEST(GitRunner, AGitThatWorksInTricklesIsEndedAtTheWaitBound) {
  const fs::path repo = make_repo(make_temp_dir("trickle") / "repo");
  set_git_time_limit_override_for_tests(1);
  struct Restore {
    ~Restore() { set_git_time_limit_override_for_tests(std::nullopt); }
  } restore;
  // Each round sleeps 0.05 s and then works until the CPU time used reaches 0.002 s times the
  // round number. After 20 rounds, about a second of sleep, that is 0.04 s.
  const std::string trickle =
      "alias.trickle=!perl -e 'for (my $n = 1;; ++$n) { select(undef, undef, undef, 0.05); "
      "1 while ((times)[0] + (times)[1] < 0.04 * 0.05 * $n) }'";
  auto out = git(repo, {"-c", trickle, "trickle"});
  // The message gives the time waited, ten times the limit of one second, and not the limit
  // itself.
  EXPECT_EQ(out ? "ran" : out.error(), "git -c " + trickle + " trickle timed out after 10s");
}

TEST(GitRunner, AConversationAnswersQuestionAfterQuestionUntilGitEnds) {
  const fs::path repo = make_repo(make_temp_dir("talk") / "repo");
  write_text(repo / ".gitignore", "*.log\n!keep.log\n");
  // With --verbose and --non-matching, git answers for every path, ignored or not, and always with
  // four fields. A fixed field count is what lets the caller know when an answer is complete.
  auto talk = GitConversation::start(repo, {"check-ignore", "--stdin", "-z", "--verbose", "--non-matching"});
  ASSERT_TRUE(talk) << talk.error();
  // Source, line, pattern and path, each ended by a NUL.
  const std::pair<std::string, std::vector<std::string>> asked[] = {
      {"a.log", {".gitignore", "1", "*.log", "a.log"}},
      {"keep.log", {".gitignore", "2", "!keep.log", "keep.log"}},
      {"b.txt", {"", "", "", "b.txt"}},
  };
  // All three go through one process, and the second shows a later pattern that overrules an
  // earlier one.
  for (const auto& [path, fields] : asked) {
    auto got = (*talk)->ask(path + std::string(1, '\0'), 4);
    ASSERT_TRUE(got) << got.error();
    std::string answer;
    // For a.log this gives ".gitignore", "1", "*.log" and "a.log", each with its NUL. The
    // unmatched b.txt has three empty fields, which still count.
    for (const std::string& field : fields) answer += field + std::string(1, '\0');
    EXPECT_EQ(*got, answer);
  }
  // A git that ends says why, to the question it leaves unanswered.
  talk = GitConversation::start(repo, {"check-ignore", "--stdin", "--no-such-option"});
  // Starting succeeds although git will reject the option: the process has been launched, and its
  // end is only noticed when a question gets no answer.
  ASSERT_TRUE(talk) << talk.error();
  auto ended = (*talk)->ask("a.log\n", 1);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().starts_with("git check-ignore --stdin --no-such-option failed: error: unknown option"))
      << ended.error();
}

// A road counts host git's time alone: the program's own work between its
// gits (a long deletion, say) takes nothing of it, and neither does the time
// between a conversation's questions.
TEST(HostGitRoad, TheProgramsOwnWorkCountsNothingAgainstTheRoad) {
  const fs::path repo = make_repo(make_temp_dir("road-work") / "repo");
  write_text(repo / ".gitignore", "*.log\n");
  // Two pauses of 1.5 seconds follow, three in all, so a road that counted plain elapsed time
  // would be over its two seconds by the second answer.
  set_host_git_road_limit_for_tests(2);
  struct Restore {
    ~Restore() { set_host_git_road_limit_for_tests(std::nullopt); }
  } restore;
  // It is not passed to any call: the gits run while it is in scope count against it.
  HostGitDeadline road;
  auto talk = GitConversation::start(repo, {"check-ignore", "--stdin", "-z", "--verbose", "--non-matching"});
  ASSERT_TRUE(talk) << talk.error();
  for (const std::string path : {"a.log", "b.txt"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto answered = (*talk)->ask(path + std::string(1, '\0'), 4);
    EXPECT_TRUE(answered) << answered.error();
  }
  // An ordinary command after the conversation draws on the same road, so it too shows that the
  // pauses took nothing.
  auto head = git_success(repo, {"rev-parse", "HEAD"});
  EXPECT_TRUE(head) << head.error();
}

TEST(GitHubTool, IsRunByItsTrustedPathWithASafePath) {
  clear_known_checkout_roots_for_tests();
  const fs::path base = make_temp_dir("gh");
  const fs::path marker = base / "planted-gh-ran";
  const fs::path repo = make_repo(base / "repo");
  write_script(repo / "bin" / "gh", "touch " + quoted(marker) + "\n");
  write_script(base / "known" / "gh", "touch " + quoted(marker) + "\n");
  // Reports its own path, its arguments and its PATH, split by bars. The read succeeds only if a
  // line of input arrives, and the text it then prints would spoil the PATH field compared below.
  write_script(base / "tools" / "gh",
               "printf '%s|%s|' \"$0\" \"$*\"; printf '%s' \"$PATH\"; read x && echo got-input\nexit 0\n");
  note_checkout_root(base / "known");

  // The usable gh comes last of the three, so the search has to pass over the one in the
  // repository and the one in the known root.
  ScopedEnv path("PATH", path_with_front((repo / "bin").string() + ":" + (base / "known").string() + ":" +
                                         (base / "tools").string()));
  auto out = run_gh(repo, {"pr", "view", "--json", "url"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success()) << out->stdout_bytes << out->stderr_bytes;
  const auto parts = text::split(out->stdout_bytes, '|');
  ASSERT_EQ(parts.size(), 3u) << out->stdout_bytes;
  // The script sees the full path it was started by, so gh was not looked up by its bare name.
  EXPECT_EQ(parts[0], (base / "tools" / "gh").string());
  EXPECT_EQ(parts[1], "pr view --json url");
  auto git_program = trusted_git_program(repo);
  ASSERT_TRUE(git_program);
  // The same rule as for git's children: the trusted git's folder first, then what is left of PATH
  // without the repository.
  EXPECT_EQ(parts[2], repository_child_path({git_program->parent_path()}, repo));
  EXPECT_FALSE(fs::exists(marker));

  // Only the planted gh is left on PATH. The answer has to be a spawn failure, not a fallback to
  // that one.
  ScopedEnv none("PATH", (repo / "bin").string());
  ScopedEnv no_home("HOME", std::nullopt);
  auto missing = run_gh(repo, {"pr", "view"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to spawn gh: ")) << missing.error();
  EXPECT_FALSE(fs::exists(marker));
}

// With no trusted git to put first, gh's PATH still leaves the repository
// out: the git that gh runs by name is never one planted there.
TEST(GitHubTool, WithoutATrustedGitItsPathStillLeavesTheRepositoryOut) {
  clear_known_checkout_roots_for_tests();
  const fs::path base = make_temp_dir("gh-nogit");
  const fs::path marker = base / "planted-git-ran";
  const fs::path repo = make_repo(base / "repo");
  // Shell built-ins only: the child's PATH may hold no system folder.
  write_script(repo / "bin" / "git", ": > " + quoted(marker) + "\n");
  // Calls git by its bare name, as gh does, and throws the output away, so only the marker could
  // tell that a planted one was found.
  write_script(base / "tools" / "gh", "git --version >/dev/null 2>&1\nprintf '%s' \"$PATH\"\n");
  // Every other place a git could be found is out of reach.
  note_checkout_root("/usr/local");
  note_checkout_root("/opt/homebrew");
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv path("PATH", (repo / "bin").string() + ":" + (base / "tools").string());
  // Makes sure that the case is really reached: if some git were still found, its folder would
  // head the PATH and the check below would test something else.
  ASSERT_FALSE(trusted_git_program(repo));

  auto out = run_gh(repo, {"pr", "view"});
  ASSERT_TRUE(out) << out.error();
  // The repository's entry is gone and no git folder stands in front, so just the tools folder
  // remains.
  EXPECT_EQ(out->stdout_bytes, (base / "tools").string());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ObjectIds, OnlyFullHexIdsPass) {
  // Blanks and a newline around the id are trimmed and its letters lowered, so ids can be compared
  // as plain strings afterwards.
  const std::string upper = "  ABCDEF0123456789ABCDEF0123456789ABCDEF01\n";
  ASSERT_TRUE(validate_full_sha(upper));
  EXPECT_EQ(*validate_full_sha(upper), "abcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(parse_sha(upper), "abcdef0123456789abcdef0123456789abcdef01");
  // One character too few, one too many, the right length with a letter that is not hexadecimal,
  // and nothing at all.
  for (const std::string& bad :
       {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g", std::string()}) {
    ASSERT_FALSE(validate_full_sha(bad));
    EXPECT_EQ(validate_full_sha(bad).error(), "base SHA must be a full 40-character Git object id");
    EXPECT_FALSE(parse_sha(bad));
  }
}

TEST(NullDelimitedPaths, SplitsAtZeroBytesAndRefusesNonUtf8) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the literal, where a plain C string would end at the
  // first. Two zeros in a row add no empty path, and a last path without a closing zero still
  // counts.
  EXPECT_EQ(*null_delimited_paths("a\0b\0\0c"s), (std::vector<std::string>{"a", "b", "c"}));
  // Blanks belong to a file name, so paths are not trimmed as ids and branch names are.
  EXPECT_EQ(*null_delimited_paths(" x \0"s), (std::vector<std::string>{" x "}));
  EXPECT_TRUE(null_delimited_paths("")->empty());
  // One unreadable path refuses the whole list, even though "ok" before it was fine: a partial
  // list would hide a change from the caller.
  auto bad = null_delimited_paths("ok\0b\xff"s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "changed path is not valid UTF-8");
}

TEST(ManagedHookDir, SitsBesideTheWorktree) {
  // The task's name moves under a sibling folder, so tasks that share a parent keep separate
  // hooks.
  EXPECT_EQ(*managed_hook_dir("/data/managed-worktrees/k/task-7"),
            fs::path("/data/managed-worktrees/k/.tessivar-guards/task-7"));
  EXPECT_EQ(*managed_hook_dir("/data/k/task-7/"), fs::path("/data/k/.tessivar-guards/task-7"));
  // The path has to offer both a parent and a last name: the root has no parent, and ".." names no
  // task. Each case has its own message.
  EXPECT_EQ(managed_hook_dir("/").error(), "worktree has no parent: /");
  EXPECT_EQ(managed_hook_dir("/data/..").error(), "worktree has no task directory: /data/..");
}

}  // namespace
