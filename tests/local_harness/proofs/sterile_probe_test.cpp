/*
 * Runs small shell scripts as version probes and checks what they are given and how their answers
 * are read. A command is first built together with a private home folder, the caller adds
 * arguments and a working folder, and the probe run turns output and exit status into a version or
 * a failure. The scripts record their arguments, environment and folder, and the assertions
 * compare those records. Further tests cover which executables are accepted and how corepack is
 * asked for a pinned manager. Environment variables, the probe limit and the home clock are shared
 * settings, so a test that changes one must put it back.
 */
#include "local_harness/proofs/sterile_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "support/fixture_tool.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::FixtureTool;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;
using worktree_tests::ScopedEnv;

// Records what the probe's home held while the tool ran, then answers.
std::string scenario(const std::string& out, const std::string& err = "", int code = 0) {
  // The fragment relies on $dir and $name being set before it runs. Both texts are pasted into
  // single-quoted printf formats, so "\\n" in the C++ source becomes a line break in the output,
  // and a quote or percent sign in them would change the script.
  return "{ ls -A \"$HOME\"; stat -c '%a' \"$HOME\"; stat -c '%a %s' \"$HOME/empty-npmrc\"; } > \"$dir/$name.home\"\n"
         "printf '" +
         out + "'\nprintf '" + err + "' >&2\nexit " + std::to_string(code) + "\n";
}

// Turns the three outcomes into one string: the version, "failure: " with its reason, or "no probe
// home" when the command could not be built.
std::string probe(const fs::path& program, const fs::path& repo, const std::string& label = "tool") {
  auto cmd = repository_std_command_for_program_at(program, std::nullopt, repo);
  if (!cmd) return "no probe home";
  cmd->command.arg("--version");
  cmd->command.cwd = version_probe_working_directory(repo);
  auto r = run_version_probe(std::move(*cmd), label);
  return r ? *r : "failure: " + r.error().reason;
}

// Members are initialised in declaration order, so base must stay first. The tools folder is a
// sibling of the repository, which puts it outside while both share a parent.
struct Layout {
  fs::path base = make_temp_dir("sterile");
  fs::path repo = base / "repo";
  fs::path tools = base / "tools";
  Layout() {
    fs::create_directories(repo / "bin");
    fs::create_directories(tools);
  }
};

TEST(SterileProbe, TheChildSeesExactlyTheSterileEnvironment) {
  Layout l;
  // A repository folder first on our PATH never reaches the probe.
  ScopedEnv path("PATH", (l.repo / "bin").string() + ":/usr/bin:/bin");
  FixtureTool tool(l.tools, "tool", scenario("v20.11.1\\n"));
  EXPECT_EQ(probe(tool.path(), l.repo), "20.11.1");

  auto runs = tool.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run.argv, std::vector<std::string>{"--version"});
  // The home's name is chosen anew for a probe, so the expected map takes it from the recorded
  // run.
  const std::string home = run.env.at("HOME");
  // Starts from this process's filtered environment without the XDG_ entries and then overwrites
  // the values that the probe sets itself. The overrides must come after the loop, or the parent's
  // HOME and PATH would replace them.
  std::map<std::string, std::string> want;
  for (const auto& [key, value] : safe_parent_environment())
    if (!key.starts_with("XDG_")) want[key] = value;
  want["HOME"] = home;
  // The repository's bin folder has gone from the front, and the folder of the probed tool stands
  // there instead.
  want["PATH"] = l.tools.string() + ":/usr/bin:/bin";
  want["npm_config_userconfig"] = home + "/empty-npmrc";
  want["npm_config_globalconfig"] = "/dev/null";
  want["COREPACK_ENV_FILE"] = "0";
  want["COREPACK_ENABLE_UNSAFE_CUSTOM_URLS"] = "0";
  want["COREPACK_ENABLE_DOWNLOAD_PROMPT"] = "0";
  // Comparing whole maps also catches a variable that should not have been passed on.
  EXPECT_EQ(run.env, want);

  // A private home holding only an empty npm configuration, gone afterwards,
  // and a working folder outside the repository, where the home was made.
  EXPECT_EQ(read_text(tool.path().string() + ".home"), "empty-npmrc\n700\n600 0\n");
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(path_is_outside_repository(run.cwd, l.repo)) << run.cwd;
  EXPECT_EQ(fs::path(home).parent_path(), fs::path(run.cwd));
  EXPECT_EQ(fs::path(run.cwd), version_probe_working_directory(l.repo));
}

TEST(SterileProbe, ARuntimeFolderInsideTheRepositoryMovesTheProbeToItsParent) {
  Layout l;
  fs::create_directories(l.repo / "run");
  ScopedEnv runtime("XDG_RUNTIME_DIR", (l.repo / "run").string());
  // With the runtime folder at base/repo/run, the choice falls on the repository's parent, base.
  // The expected path is made canonical because the temp folder may itself be reached through a
  // link.
  EXPECT_EQ(version_probe_working_directory(l.repo), fs::canonical(l.base));
  FixtureTool tool(l.tools, "tool", scenario("1.2.3\\n"));
  EXPECT_EQ(probe(tool.path(), l.repo), "1.2.3");
  auto runs = tool.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(fs::path(runs[0].cwd), fs::canonical(l.base));
  EXPECT_EQ(fs::path(runs[0].env.at("HOME")).parent_path(), fs::canonical(l.base));
  EXPECT_FALSE(runs[0].env.contains("XDG_RUNTIME_DIR"));
}

TEST(SterileProbe, VersionsAndFailures) {
  Layout l;
  // The label is both the script's file name and the tool name expected in the failure text.
  struct Case {
    const char* name;
    std::string scenario;
    std::string label;
    std::string want;
  };
  // The exit status outranks the output: "1.2.3" with exit 1 is still a failure. Standard error is
  // read when standard output is empty, and the version must come first, so "Yarn 4.1.0" is not
  // readable.
  const Case cases[] = {
      {"standard error only", scenario("", "v20.11.1\\n"), "node", "20.11.1"},
      {"a version but exit 1", scenario("1.2.3\\n", "", 1), "pnpm", "failure: Required tool pnpm failed its version probe."},
      {"a word before the version", scenario("Yarn 4.1.0\\n"), "yarn",
       "failure: Required tool yarn did not report a readable version."},
      {"killed by a signal", "kill -9 $$\n", "bun", "failure: Required tool bun failed its version probe."},
  };
  for (const auto& c : cases) {
    FixtureTool tool(l.tools, c.label, c.scenario);
    EXPECT_EQ(probe(tool.path(), l.repo, c.label), c.want) << c.name;
  }
  EXPECT_TRUE(probe(l.tools / "missing", l.repo, "node")
                  .starts_with("failure: Required tool node is not resolvable on PATH: "));

  // A sleeper past the bound fails at once; its group is ended.
  FixtureTool sleeper(l.tools, "sleeper", "echo $$ > \"$dir/sleeper.pid\"\nsleep 300 &\nwait\n");
  // The limit applies to later probes too, so it is raised again straight after this one.
  set_version_probe_limit(1s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(sleeper.path(), l.repo, "node"), "failure: Required tool node failed its version probe.");
  set_version_probe_limit(30s);
  // Sixty seconds lies far above the one-second limit and far below the script's 300-second sleep,
  // so waiting for the sleeper would fail here even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // On a loaded machine the bound can pass before the shell has run its
  // first line; then it started nothing that could outlive it.
  const fs::path pid_file = sleeper.path().string() + ".pid";
  // The shell creates the file before echo writes to it, so it can exist and still be empty. The
  // digit check below keeps std::stoi from throwing on such text.
  const std::string pid_text = fs::exists(pid_file) ? read_text(pid_file) : "";
  if (pid_text.find_first_of("0123456789") == std::string::npos) return;
  const pid_t pid = std::stoi(pid_text);
  // Signal 0 delivers nothing and only asks whether the group still has a member. Ended processes
  // can linger until they are reaped, so the check is repeated every 20 ms for up to 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(-pid, 0), 0) << "the probe's group outlived it";
}

TEST(SterileProbe, ToolsInsideTheRepositoryAreNeverTrusted) {
  Layout l;
  write_text(l.repo / "bin/pnpm", "#!/bin/sh\necho 9.9.9\n");
  ::chmod((l.repo / "bin/pnpm").c_str(), 0755);
  FixtureTool later(l.tools, "pnpm", scenario("9.1.0\\n"));
  ScopedEnv path("PATH", (l.repo / "bin").string() + ":" + l.tools.string() + ":/usr/bin:/bin");
  // The lookup answers the repository's copy and goes no further; trust refuses it.
  auto found = repository_command_invocation_path("pnpm", std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, l.repo / "bin/pnpm");
  EXPECT_FALSE(trusted_executable(*found, l.repo));
  // A preferred folder comes first.
  EXPECT_EQ(repository_command_invocation_path("pnpm", l.tools), l.tools / "pnpm");

  // The link sits outside but leads inside. The path check goes by where the entry sits and
  // accepts it, while the executable check also looks at the target and refuses.
  fs::create_symlink(l.repo / "bin/pnpm", l.tools / "pnpm-link");
  EXPECT_TRUE(path_is_outside_repository(l.tools / "pnpm-link", l.repo));
  EXPECT_FALSE(trusted_executable(l.tools / "pnpm-link", l.repo));
  // The reverse case: the target lies outside, but the entry itself is in the repository, and that
  // alone is enough to refuse it.
  fs::create_symlink(l.tools / "pnpm", l.repo / "bin/out-link");
  EXPECT_FALSE(trusted_executable(l.repo / "bin/out-link", l.repo));
  // A relative path is refused although it names the same file that is accepted in absolute form
  // on the next line.
  EXPECT_FALSE(trusted_executable(fs::relative(l.tools / "pnpm"), l.repo));
  EXPECT_TRUE(trusted_executable(l.tools / "pnpm", l.repo));
  // Through a link to the repository's folder, the repository is still recognised.
  fs::create_directory_symlink(l.repo, l.base / "repo-link");
  EXPECT_FALSE(path_is_outside_repository(l.repo / "bin/pnpm", l.base / "repo-link"));

  // A corepack shipped by the repository first on PATH is refused, though a
  // trusted one comes later.
  FixtureTool(l.repo / "bin", "corepack", scenario("9.1.0\\n"));
  FixtureTool trusted_corepack(l.tools, "corepack", scenario("9.1.0\\n"));
  // No preferred folder is given, so corepack is looked up on the PATH set above, where the
  // repository's copy comes first.
  auto refused = corepack_pinned_manager_version("pnpm", "9.1.0", l.repo, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason,
            "The repository's pinned pnpm needs corepack, which is not resolvable outside the repository.");
  EXPECT_EQ(refused.error().remediation,
            "Enable corepack (`corepack enable`) or install the repository's pinned pnpm, then retry.");
  // The later corepack is neither used as a fallback nor started.
  EXPECT_EQ(trusted_corepack.run_count(), 0u);
}

TEST(SterileProbe, AnEntryAtTheHomesNameGivesNoProbe) {
  Layout l;
  // A fixed clock makes the home's name predictable, so the test can occupy it beforehand. The
  // name is made of a prefix, the process id and the clock value, here 42.
  set_probe_home_clock([] { return uint64_t{42}; });
  const fs::path name =
      version_probe_working_directory(l.repo) / ("tessivar-probe-home-" + std::to_string(::getpid()) + "-42");
  const fs::path target = l.base / "target";
  fs::create_directories(target);
  FixtureTool corepack(l.tools, "corepack", scenario("9.1.0\\n"));

  // If the home were created through this link, its files would land in the target, so the target
  // has to stay empty and the link has to stay in place.
  fs::create_directory_symlink(target, name);
  EXPECT_FALSE(repository_std_command_for_program_at(corepack.path(), std::nullopt, l.repo));
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_TRUE(fs::is_symlink(name));
  // Removes the link alone and frees the name for the second case, a real folder.
  fs::remove(name);

  fs::create_directory(name);
  // The same refusal, now seen through corepack's caller, which turns it into a failure with its
  // own remediation.
  auto failed = corepack_pinned_manager_version("pnpm", "9.1.0", l.repo, l.tools);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason,
            "The repository's pinned pnpm could not be probed: the sterile probe environment could not be prepared.");
  EXPECT_EQ(failed.error().remediation, "Free space or repair permissions on the system temp directory, then retry.");
  EXPECT_TRUE(fs::is_directory(name));  // someone else's entry stays
  fs::remove(name);
  set_probe_home_clock({});
  EXPECT_EQ(corepack.run_count(), 0u);
}

TEST(SterileProbe, CorepackGetsThePinAndOnlyAnExistingCacheOutsideTheRepository) {
  Layout l;
  // The script answers 9.1.1 although 9.1.0 is asked for, which shows that the result is what the
  // tool printed and not a copy of the pin.
  FixtureTool corepack(l.tools, "corepack", scenario("9.1.1\\n"));
  {
    // The inner braces end each setting before the next one begins, so the three runs do not see
    // each other's cache folder.
    ScopedEnv cache("COREPACK_HOME", (l.base / "missing-cache").string());
    auto version = corepack_pinned_manager_version("pnpm", "9.1.0", l.repo, l.tools);
    ASSERT_TRUE(version) << version.error().reason;
    EXPECT_EQ(*version, "9.1.1");
  }
  fs::create_directories(l.base / "cache");
  fs::create_directories(l.repo / "cache");
  {
    ScopedEnv cache("COREPACK_HOME", (l.base / "cache").string());
    EXPECT_TRUE(corepack_pinned_manager_version("yarn", "4.1.0+sha.1", l.repo, l.tools));
  }
  {
    ScopedEnv cache("COREPACK_HOME", (l.repo / "cache").string());
    EXPECT_TRUE(corepack_pinned_manager_version("pnpm", "9.1.0", l.repo, l.tools));
  }
  // Runs are read in call order: a missing cache, an existing one outside the repository, and one
  // inside it. Only the second is passed on, in canonical form. YARN_IGNORE_PATH is set for the
  // yarn pin and absent from the first pnpm run.
  auto runs = corepack.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"pnpm@9.1.0", "--version"}));
  EXPECT_FALSE(runs[0].env.contains("COREPACK_HOME"));
  EXPECT_FALSE(runs[0].env.contains("YARN_IGNORE_PATH"));
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"yarn@4.1.0+sha.1", "--version"}));
  EXPECT_EQ(runs[1].env.at("COREPACK_HOME"), fs::canonical(l.base / "cache").string());
  EXPECT_EQ(runs[1].env.at("YARN_IGNORE_PATH"), "1");
  EXPECT_FALSE(runs[2].env.contains("COREPACK_HOME"));
  EXPECT_TRUE(path_is_outside_repository(runs[0].cwd, l.repo));
}

TEST(SterileProbe, RealNodeAndNpmReportWhatTheyPrint) {
  for (const char* name : {"node", "npm"}) {
    auto found = repository_command_invocation_path(name, std::nullopt);
    // GTEST_SKIP leaves the whole test, so a missing node also skips npm.
    if (!found) GTEST_SKIP() << name << " is not installed";
    auto direct = testing_support::sh(std::string(name) + " --version");
    ASSERT_EQ(direct.code, 0) << name;
    // The direct output goes through the same normaliser as the probe's, so node's leading "v"
    // does not count as a difference.
    const auto want = normalized_version_text(direct.out);
    ASSERT_TRUE(want) << direct.out;
    const fs::path repo = make_temp_dir("real-repo");
    auto cmd = repository_std_command_for_program_at(*found, found->parent_path(), repo);
    ASSERT_TRUE(cmd);
    cmd->command.arg("--version");
    cmd->command.cwd = version_probe_working_directory(repo);
    auto got = run_version_probe(std::move(*cmd), name);
    ASSERT_TRUE(got) << got.error().reason;
    EXPECT_EQ(*got, *want) << name;
  }
}

}  // namespace
