/*
 * Checks how a worktree's dependencies get installed before proof commands run, and which facts
 * about the machine are recorded. Small tables pin the arguments for each package manager and the
 * parsing of timezone, version and locale. The install tests build a git worktree with a manifest,
 * put a fake manager script on the proof PATH and read back what it logged about its arguments,
 * folder and variables. Cancellation runs through a channel whose sending end the test holds. The
 * last test uses real npm and pnpm, when present, to show that no package script runs.
 */
#include "local_harness/proofs/proof_bootstrap.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;

// Flattens a result into one line: arguments first, then variables as name=value, each followed by
// a blank. Expected strings therefore end in a blank, and the order of the variables is part of
// the check. A failure shows its reason and remediation around a bar.
std::string shown(const std::expected<ManagedInstallArgs, PreflightFailure>& r) {
  if (!r) return "failure: " + r.error().reason + " | " + r.error().remediation;
  std::string out;
  for (const auto& a : r->args) out += a + " ";
  for (const auto& [k, v] : r->env) out += k + "=" + v + " ";
  return out;
}

TEST(ProofBootstrap, InstallArgumentTable) {
  const std::string yarn_remedy =
      " | Pin packageManager as yarn@<version> or repair the local Yarn installation, then retry.";
  const struct {
    const char* manager;
    std::optional<std::string> version;
    std::string want;
  } cases[] = {
      {"pnpm", std::nullopt, "install --frozen-lockfile --prefer-offline --ignore-scripts --ignore-pnpmfile "},
      {"npm", "10.2.4", "ci --prefer-offline --ignore-scripts "},
      {"bun", std::nullopt, "install --frozen-lockfile --ignore-scripts "},
      {"yarn", "1.22.19", "install --frozen-lockfile --ignore-scripts YARN_IGNORE_PATH=1 "},
      {"yarn", "0.27.5", "install --frozen-lockfile --ignore-scripts YARN_IGNORE_PATH=1 "},
      {"yarn", "4.1.0", "install --immutable --mode=skip-build YARN_IGNORE_PATH=1 YARN_ENABLE_SCRIPTS=0 "},
      {"yarn", "yarn@3.6.4", "install --immutable --mode=skip-build YARN_IGNORE_PATH=1 YARN_ENABLE_SCRIPTS=0 "},
      {"yarn", std::nullopt, "failure: Could not determine the managed repository's Yarn generation." + yarn_remedy},
      {"yarn", "yarn@berry", "failure: Could not parse the managed repository's Yarn version: berry" + yarn_remedy},
      {"Yarn", "4.1.0",
       "failure: Unsupported managed repository package manager: Yarn | Use an attached checkout under Advanced or "
       "route this task to cloud."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(managed_dependency_install_args(c.manager, c.version)), c.want) << c.manager;
}

TEST(ProofBootstrap, MachineFacts) {
  fs::path dir = make_temp_dir("facts");
  // The zone name is taken from the link's target, the part after the zoneinfo folder. A regular
  // file gives no name even if it holds zone data, and neither does a link that leads elsewhere or
  // a missing path.
  fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", dir / "linked");
  write_text(dir / "copied", "TZif2");
  fs::create_symlink("/somewhere/else", dir / "elsewhere");
  EXPECT_EQ(host_system_timezone(dir / "linked"), "Europe/Berlin");
  EXPECT_EQ(host_system_timezone(dir / "copied"), std::nullopt);
  EXPECT_EQ(host_system_timezone(dir / "elsewhere"), std::nullopt);
  EXPECT_EQ(host_system_timezone(dir / "missing"), std::nullopt);

  // Quotes around the value are removed, and NAME before it shows that the key need not be on the
  // first line. A file without VERSION_ID gives the same empty result as a missing file.
  write_text(dir / "quoted", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n");
  write_text(dir / "bare", "VERSION_ID=24.04\n");
  write_text(dir / "none", "ID=arch\n");
  EXPECT_EQ(os_release_version(dir / "quoted"), "12");
  EXPECT_EQ(os_release_version(dir / "bare"), "24.04");
  EXPECT_EQ(os_release_version(dir / "none"), std::nullopt);
  EXPECT_EQ(os_release_version(dir / "missing"), std::nullopt);

  // A blank LC_ALL is passed over and not taken as a setting, LC_CTYPE wins over LANG, and the
  // chosen value is trimmed. When nothing usable is left there is no locale.
  EXPECT_EQ(locale_from({{"LC_ALL", " "}, {"LANG", "en_US.UTF-8"}}), "en_US.UTF-8");
  EXPECT_EQ(locale_from({{"LANG", "C"}, {"LC_CTYPE", " de_DE.UTF-8 "}}), "de_DE.UTF-8");
  EXPECT_EQ(locale_from({{"LC_ALL", ""}}), std::nullopt);

  // The letter é takes two bytes in UTF-8, so counting bytes would return one letter here, not
  // two.
  EXPECT_EQ(first_chars("ééé", 2), "éé");
  // Bootstrap errors are cut to 300 characters, not bytes.
  std::string long_error;
  for (int i = 0; i < 500; ++i) long_error += "é";
  // 300 characters of two bytes each are 600 bytes; the full text has 1000.
  EXPECT_EQ(first_chars(long_error, 300), long_error.substr(0, 600));
  EXPECT_EQ(first_chars("ab", 300), "ab");
}

TEST(ProofBootstrap, EnvironmentProbesOnlyTrustedProgramsOnAbsoluteEntries) {
  fs::path base = make_temp_dir("probe");
  fs::path repo = base / "repo";
  fs::path tools = base / "tools";
  // The version differs from the one in tools, so a result tells which of the two scripts ran.
  write_text(repo / "bin/node", "#!/bin/sh\necho v99.0.0\n");
  write_text(tools / "node", "#!/bin/sh\necho '  v20.1.0  '\n");
  // exec replaces the shell with sleep, so the process the probe started is the sleeper itself and
  // no child is left behind when it is ended.
  write_text(tools / "slow", "#!/bin/sh\nexec sleep 300\n");
  for (const fs::path& p : {repo / "bin/node", tools / "node", tools / "slow"}) fs::permissions(p, fs::perms(0755));
  std::string tools_path = tools.string();
  // The script prints blanks around its version, and the probe returns it trimmed.
  EXPECT_EQ(proof_env_probe("node", {"--version"}, tools_path, repo), "v20.1.0");
  // The first node found is inside the repository: refused, no later entry.
  EXPECT_EQ(proof_env_probe("node", {"--version"}, (repo / "bin").string() + ":" + tools_path, repo), std::nullopt);
  // A relative PATH entry is skipped and the search goes on to tools, unlike the case above, where
  // a program found inside the repository ends the search.
  EXPECT_EQ(proof_env_probe("node", {"--version"}, "bin:" + tools_path, repo), "v20.1.0");
  // The script would run for five minutes, so the 200 ms limit is what ends this probe, with no
  // value.
  EXPECT_EQ(proof_env_probe("slow", {}, tools_path, repo, 200ms), std::nullopt);

  // Neither file exists, so version and timezone must come out empty whatever machine runs the
  // test.
  ProofEnvironmentSources sources{base / "no-os-release", base / "no-localtime", 5000ms};
  auto env = proof_run_environment(tools_path, repo, sources);
  // Only the beginning is compared, because the architecture and the fields after it depend on the
  // machine.
  EXPECT_TRUE(to_json(env).dump().starts_with(R"({"os":"linux","arch":")"));
  EXPECT_EQ(env.node_version, "v20.1.0");
  EXPECT_EQ(env.os_version, std::nullopt);
  EXPECT_EQ(env.timezone, std::nullopt);
}

// A fake package manager that writes its argv, working folder and the
// variables of interest to a log beside it, then exits as told.
void fake_manager(const fs::path& dir, const std::string& name, const std::string& tail = "exit 0") {
  // The log is written before tail runs, so it exists even when tail kills the script or sleeps.
  // Sorting under LC_ALL=C orders by byte value and puts CI first, then the YARN_ names, then the
  // lowercase npm_config_git, which the expected texts rely on. The PATH line comes last.
  write_text(dir / name, "#!/bin/sh\n{ echo \"" + name +
                             " $*\"; pwd; env | grep -E '^(CI|YARN_[A-Z_]+|npm_config_git)=' | LC_ALL=C sort; echo \"PATH=$PATH\"; } >> \"" +
                             (dir / "log").string() + "\"\n" + tail + "\n");
  fs::permissions(dir / name, fs::perms(0755));
}

// A prepared worktree with the input that refers to it. tools lies beside the worktree and not in
// it, because a manager found inside the worktree is refused.
struct Managed {
  fs::path base, worktree, tools;
  ProofBootstrapInput input;
};

// Builds a git repository holding only the given manifest, with no manager installed; a test adds
// one with fake_manager. Callers may still change the input before the bootstrap, for example its
// budget or start time.
Managed managed_worktree(const std::string& package_json) {
  Managed m;
  m.base = make_temp_dir("managed");
  m.worktree = m.base / "wt";
  m.tools = m.base / "tools";
  write_text(m.worktree / "package.json", package_json);
  EXPECT_EQ(testing_support::sh("git init -q " + m.worktree.string()).code, 0);
  fs::create_directories(m.tools);
  m.input.worktree = m.worktree;
  m.input.repo_root = m.worktree;
  m.input.managed_repository = true;
  // tools comes first so that a fake is found before a manager installed on the machine. The
  // system folders are still needed for the env, grep and sort that the fake script calls.
  m.input.proof_path = m.tools.string() + ":/usr/bin:/bin";
  m.input.batch_start = std::chrono::steady_clock::now();
  return m;
}

// Gives the status alone, as in "installed", or "failed: " and the error text.
std::string status_of(const ProofDependencyBootstrap& b) {
  return std::string(status_text(b.status)) + (b.error ? ": " + *b.error : "");
}

TEST(ProofBootstrap, ManagedInstallsRunTheTableWithAPinnedGit) {
  // never is the sending end and nothing is sent through it, so open stays uncancelled for the
  // whole test.
  auto [never, open] = proof_cancel_channel();
  const struct {
    std::string package_json;
    std::string program;
    std::string want_line;
    std::string want_env;
  } cases[] = {
      {R"({"packageManager":"pnpm@9.1.0"})", "pnpm",
       "pnpm install --frozen-lockfile --prefer-offline --ignore-scripts --ignore-pnpmfile", "CI=1\n"},
      {R"({"packageManager":"bun@1.1.0"})", "bun", "bun install --frozen-lockfile --ignore-scripts", "CI=1\n"},
      {R"({"packageManager":"yarn@1.22.19"})", "yarn", "yarn install --frozen-lockfile --ignore-scripts",
       "CI=1\nYARN_IGNORE_PATH=1\n"},
      {R"({"packageManager":"yarn@4.1.0"})", "yarn", "yarn install --immutable --mode=skip-build",
       "CI=1\nYARN_ENABLE_SCRIPTS=0\nYARN_IGNORE_PATH=1\n"},
      {R"({"packageManager":"npm@10.2.4"})", "npm", "npm ci --prefer-offline --ignore-scripts", "CI=1\nnpm_config_git="},
  };
  // A new worktree and tools folder for each row keeps the logs apart, since the fake script
  // appends to its log.
  for (const auto& c : cases) {
    Managed m = managed_worktree(c.package_json);
    fake_manager(m.tools, c.program);
    auto result = bootstrap_proof_dependencies(m.input, open);
    EXPECT_EQ(status_of(result), "installed") << c.program;
    std::string log = read_text(m.tools / "log");
    // The log opens with the command line, then the working folder, then the variables. The npm
    // row stops after "npm_config_git=" because the path that follows depends on the machine; it
    // is checked further down.
    std::string want = c.want_line + "\n" + m.worktree.string() + "\n" + c.want_env;
    EXPECT_EQ(log.substr(0, want.size()), want) << c.program;
    // The manager must receive the proof PATH exactly as given, with nothing added.
    EXPECT_NE(log.find("PATH=" + m.input.proof_path + "\n"), std::string::npos) << log;
    if (c.program == "npm") {
      // npm is handed the git program that trusted_git_program picks for this worktree, and does
      // not look one up by itself.
      EXPECT_NE(log.find("npm_config_git=" + trusted_git_program(m.worktree)->string() + "\n"), std::string::npos)
          << log;
    }
  }
}

TEST(ProofBootstrap, FailuresAreReportedCut) {
  auto [never, open] = proof_cancel_channel();
  {
    Managed m = managed_worktree("{}");
    // The manifest names no manager, so yarn is recognised by its lockfile alone, which carries no
    // version here. Only the failure's reason reaches the error; the remediation seen in the table
    // above is left out.
    write_text(m.worktree / "yarn.lock", "");
    EXPECT_EQ(status_of(bootstrap_proof_dependencies(m.input, open)),
              "failed: Could not determine the managed repository's Yarn generation.");
  }
  {
    Managed m = managed_worktree(R"({"packageManager":"npm@10.2.4"})");
    // A normal exit with a nonzero code and a death by signal, tested next, are worded
    // differently.
    fake_manager(m.tools, "npm", "exit 1");
    EXPECT_EQ(status_of(bootstrap_proof_dependencies(m.input, open)), "failed: the npm dependency install exited 1");
  }
  {
    Managed m = managed_worktree(R"({"packageManager":"pnpm@9.1.0"})");
    fake_manager(m.tools, "pnpm", "kill -9 $$");
    EXPECT_EQ(status_of(bootstrap_proof_dependencies(m.input, open)),
              "failed: the pnpm dependency install was terminated by a signal");
  }
  {
    // A manager inside the worktree, first on the proof PATH, never runs.
    Managed m = managed_worktree(R"({"packageManager":"pnpm@9.1.0"})");
    fake_manager(m.worktree / "bin", "pnpm");
    m.input.proof_path = (m.worktree / "bin").string() + ":" + m.input.proof_path;
    // A working fake further along the PATH must not be used in its place, which the second log
    // check confirms.
    fake_manager(m.tools, "pnpm");
    EXPECT_EQ(status_of(bootstrap_proof_dependencies(m.input, open)),
              "failed: the pnpm package manager does not resolve on the proof PATH");
    EXPECT_FALSE(fs::exists(m.worktree / "bin/log"));
    EXPECT_FALSE(fs::exists(m.tools / "log"));
  }
  {
    Managed m = managed_worktree(R"({"packageManager":"pnpm@9.1.0"})");
    fake_manager(m.tools, "pnpm");
    m.input.total_budget = 1000ms;
    // Moves the start two seconds back, so a budget of one second is already spent when the
    // bootstrap begins and the manager is not started.
    m.input.batch_start -= 2s;
    EXPECT_EQ(status_of(bootstrap_proof_dependencies(m.input, open)),
              "failed: the Mission's total proof budget was spent before its dependency bootstrap ran");
    EXPECT_FALSE(fs::exists(m.tools / "log"));
  }
  {
    Managed m = managed_worktree(R"({"packageManager":"pnpm@9.1.0"})");
    // An existing node_modules folder is enough to make the install unnecessary.
    fs::create_directories(m.worktree / "node_modules");
    auto [stop, stopped] = proof_cancel_channel();
    EXPECT_EQ(status_of(bootstrap_proof_dependencies(m.input, open)), "not_needed");
    // The same worktree now fails, so the stop is looked at before the question of whether
    // anything needs installing.
    stop.send(true);
    EXPECT_EQ(status_of(bootstrap_proof_dependencies(m.input, stopped)),
              "failed: the Mission was stopped before the proof dependency bootstrap ran");
  }
}

TEST(ProofBootstrap, AStopEndsTheInstall) {
  auto [stop, stopped] = proof_cancel_channel();
  Managed m = managed_worktree(R"({"packageManager":"pnpm@9.1.0"})");
  fake_manager(m.tools, "pnpm", "sleep 300");
  fs::path log = m.tools / "log";
  // Waits up to ten seconds for the log, which the fake writes just before it sleeps, and then
  // stops. Sending earlier could give the message for a stop before the bootstrap ran.
  std::thread stopper([log, s = stop] {
    for (int i = 0; i < 1000 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
    s.send(true);
  });
  auto result = bootstrap_proof_dependencies(m.input, stopped);
  // A std::thread must be joined before it is destroyed, or the program terminates.
  stopper.join();
  EXPECT_EQ(status_of(result), "failed: the Mission was stopped while the dependency install was running");
}

// The real npm and pnpm install a local dependency without the network and
// without running any package's install script.
TEST(ProofBootstrap, RealInstallsRunNoPackageScripts) {
  // pnpm is taken from the source tree's own tools folder, npm from /usr/bin.
  const fs::path pnpm = fs::path(TESSIVAR_SOURCE_DIR) / ".tools" / "pnpm" / "node_modules" / ".bin" / "pnpm";
  auto [never, open] = proof_cancel_channel();
  for (const std::string manager : {"npm", "pnpm"}) {
    SCOPED_TRACE(manager);
    // pnpm's launcher is a shell fragment without an interpreter line.
    const std::string program = manager == "npm" ? "'/usr/bin/npm'" : "/bin/sh '" + pnpm.string() + "'";
    auto version = testing_support::sh(program + " --version 2>/dev/null");
    if (version.code != 0) {
      std::cout << "[  SKIPPED ] " << manager << " is not installed (scripts/install-deps installs it)\n";
      // Moves on to the next manager; GTEST_SKIP would return from the whole test and leave pnpm
      // untried when only npm is absent.
      continue;
    }
    Managed m = managed_worktree("{}");
    // Both the project and its dependency carry a postinstall script that creates this file, so
    // one check covers the two. It lies outside the worktree, where the install itself writes
    // nothing.
    const fs::path marker = m.base / "install-script-ran";
    const std::string touch = R"("scripts":{"postinstall":"touch ')" + marker.string() + R"('"})";
    // npm is named by the manifest; pnpm by its lockfile alone (a pinned pnpm
    // would resolve its own release from the registry first).
    const std::string pin = manager == "npm" ? R"("packageManager":"npm@)" + std::string(text::trim(version.out)) + R"(",)"
                                             : std::string();
    write_text(m.worktree / "package.json", R"({"name":"fixture","version":"1.0.0","private":true,)" + pin + touch +
                                                R"(,"dependencies":{"dep":"file:./dep"}})");
    write_text(m.worktree / "dep" / "package.json", R"({"name":"dep","version":"1.0.0",)" + touch + "}");
    write_text(m.worktree / "dep" / "index.js", "module.exports = 'dep';\n");
    // The lockfile a frozen install needs, written without installing.
    const std::string lock = manager == "npm" ? " install --package-lock-only --ignore-scripts --offline --no-audit --no-fund"
                                              : " install --lockfile-only --ignore-scripts --offline";
    // The lockfile step also ignores scripts, because a marker left by it would make the last
    // check fail for the wrong reason.
    auto locked = testing_support::sh("cd '" + m.worktree.string() + "' && timeout 300 " + program +
                                      lock + " 2>&1");
    ASSERT_EQ(locked.code, 0) << locked.out;
    // Puts the real program on the proof PATH under the manager's plain name. exec lets its exit
    // status reach the bootstrap directly, and "$@" keeps the arguments separate.
    write_text(m.tools / manager, "#!/bin/sh\nexec " + program + " \"$@\"\n");
    fs::permissions(m.tools / manager, fs::perms(0755));

    auto result = bootstrap_proof_dependencies(m.input, open);
    EXPECT_EQ(status_of(result), "installed");
    // Reading the dependency's file through node_modules shows that it was really installed, so
    // the missing marker means its script was skipped and not that nothing happened.
    EXPECT_EQ(read_text(m.worktree / "node_modules" / "dep" / "index.js"), "module.exports = 'dep';\n");
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
