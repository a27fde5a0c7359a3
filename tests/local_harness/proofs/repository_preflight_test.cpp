/*
 * Runs the repository preflight against throwaway toolchains and checks what it selects, reports
 * and refuses. A fixture points PATH and NVM_DIR at temporary folders filled with small scripts
 * that print a version, and the node scripts also log each run, so a test can compare both the
 * result and the order of probing. The table test covers Node, npm, pnpm and Yarn pins, along with
 * the Node folder recorded on the task. The remaining tests cover the details a failure carries,
 * isolation needs, required environment names and a read-only verify turn.
 */
#include "local_harness/proofs/repository_preflight.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/fixture_tool.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"
#include "toolchain/prefixes.hpp"

namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::FixtureTool;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;
using worktree_tests::ScopedEnv;

void script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  worktree_tests::write_script(path, body);
}

// Node installs that print their version and log their own path, beside an
// optional npm, in a folder on PATH or in an nvm tree; the repository's
// worktree and checkout; nothing else on PATH.
struct Toolchains {
  // Members initialise in declaration order: the paths below build on this one, and the
  // environment overrides at the end use those paths.
  fs::path base = make_temp_dir("toolchains");
  fs::path path_dir = base / "path";
  fs::path nvm = base / "nvm";
  fs::path log = base / "node.log";
  fs::path worktree = base / "worktree";
  fs::path repo = base / "repo";
  ScopedEnv path{"PATH", path_dir.string()};
  ScopedEnv nvm_dir{"NVM_DIR", nvm.string()};

  Toolchains() {
    fs::create_directories(path_dir);
    fs::create_directories(worktree);
    fs::create_directories(repo);
    // An empty list leaves no extra install prefixes to search, so tools on the host can't enter a
    // result. The destructor passes nullopt instead, which drops this override.
    toolchain::set_toolchain_prefixes(std::vector<fs::path>{});
  }
  ~Toolchains() { toolchain::set_toolchain_prefixes(std::nullopt); }

  fs::path install(const fs::path& dir, const std::string& version, const std::string& npm = "") {
    // $0 is the path the script was run by, and appending keeps one line per run, so the log
    // doubles as the probe order. The body uses only shell built-ins because PATH holds no system
    // folders.
    script(dir / "node", "echo \"$0\" >> '" + log.string() + "'\necho v" + version + "\n");
    // The npm script logs nothing, so probed() lists node runs alone.
    if (!npm.empty()) script(dir / "npm", "echo " + npm + "\n");
    return dir;
  }
  fs::path on_path(const std::string& version, const std::string& npm = "") {
    return install(path_dir, version, npm);
  }
  fs::path in_nvm(const std::string& version, const std::string& npm = "") {
    // Version 18.20.4 lands in versions/node/v18.20.4/bin under the nvm folder.
    return install(nvm / "versions" / "node" / ("v" + version) / "bin", version, npm);
  }
  // Folders of the node scripts that ran, in order and with repeats kept. No log means that no
  // node was run, which gives an empty list.
  std::vector<std::string> probed() const {
    std::vector<std::string> out;
    if (!fs::exists(log)) return out;
    const std::string logged = read_text(log);
    for (auto line : text::split(logged, '\n'))
      if (!line.empty()) out.emplace_back(fs::path(line).parent_path().string());
    return out;
  }

  std::unique_ptr<LocalTask> task(std::vector<std::string> needs = {}, bool managed = true,
                                  std::optional<LocalExecutionMode> mode = std::nullopt) {
    PersistedTask saved = testing_support::task_record("t1", repo, worktree);
    saved.resource_needs = std::move(needs);
    saved.managed_repository = managed;
    saved.execution_mode = mode;
    return std::make_unique<LocalTask>(saved);
  }
};

// Flattens a result into one string for the table: Node version, package manager and dependency
// state, with an empty field for an absent value. A run with Node 18.20.4 and no package manager
// reads "18.20.4||not_applicable".
std::string outcome(const PreflightResult<RepositoryPreflight>& r) {
  if (!r) return "failure: " + r.error().reason;
  return r->node_version.value_or("") + "|" + r->package_manager_version.value_or("") + "|" + r->dependencies;
}

TEST(RepositoryPreflight, SelectsTheNodeInstallAndProbesThePackageManager) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Runs before the preflight and creates the installs as a side effect; the order of the
    // returned folders matters.
    std::function<std::vector<fs::path>(Toolchains&)> installs;  // answers the folders expected to be probed
    std::string want;
    std::string selected;  // the version folder recorded on the task ("" for none)
  };
  const Case cases[] = {
      {"18 takes the highest compatible install",
       {{".nvmrc", "18\n"}},
       [](Toolchains& t) {
         // The PATH install is probed first and fails the pin. The older nvm install is created
         // before the newer one, so creation order can't explain the expected newest-first
         // probing.
         auto path = t.on_path("20.11.1");
         auto older = t.in_nvm("18.19.0");
         // The version manager's installs are probed newest first.
         return std::vector{path, t.in_nvm("18.20.4"), older};
       },
       "18.20.4||not_applicable", "v18.20.4"},
      {"an exact match ends the search",
       {{".node-version", "18.19.0"}},
       [](Toolchains& t) {
         auto newer = t.in_nvm("18.20.4");
         auto exact = t.in_nvm("18.19.0");
         // Installed but left out of the expected list: 18.19.0 matches exactly, so the search
         // never gets to this one.
         t.in_nvm("18.18.0");
         return std::vector{newer, exact};
       },
       "18.19.0||not_applicable", "v18.19.0"},
      {">=20 takes the later install that holds it",
       {{".nvmrc", ">=20"}},
       [](Toolchains& t) { return std::vector{t.on_path("18.19.0"), t.in_nvm("22.1.0")}; },
       "22.1.0||not_applicable", "v22.1.0"},
      {">=20 with only 18",
       {{".nvmrc", ">=20"}},
       [](Toolchains& t) { return std::vector{t.on_path("18.19.0")}; },
       "failure: Wrong Node.js toolchain: repository requires >=20, found 18.19.0.", ""},
      {"an alias never matches",
       {{".nvmrc", "lts/iron"}},
       [](Toolchains& t) { return std::vector{t.on_path("20.11.1"), t.in_nvm("22.1.0")}; },
       "failure: Wrong Node.js toolchain: repository requires lts/iron, found 20.11.1.", ""},
      {"no install at all",
       {{".nvmrc", "20"}},
       [](Toolchains&) { return std::vector<fs::path>{}; },
       "failure: Wrong Node.js toolchain: repository requires 20, found none.", ""},
      {"an npm pin takes the install whose npm matches",
       {{"package.json", R"({"packageManager":"npm@10.2.4"})"}},
       [](Toolchains& t) {
         // Any Node would do here, so npm decides: the PATH install answers 10.1.0 and is passed
         // over, and the nvm install answers the pinned 10.2.4.
         return std::vector{t.on_path("20.11.1", "10.1.0"), t.in_nvm("22.1.0", "10.2.4")};
       },
       "22.1.0|npm@10.2.4|deferred_install_confined_attempt", "v22.1.0"},
      {"an npm pin no install matches",
       {{"package.json", R"({"packageManager":"npm@10.2.4"})"}},
       [](Toolchains& t) { return std::vector{t.on_path("20.11.1", "10.1.0"), t.in_nvm("22.1.0")}; },
       "failure: Wrong package manager: repository requires npm@10.2.4, found npm@10.1.0.", ""},
      {"pnpm pinned, corepack answers another version",
       {{"package.json", R"({"packageManager":"pnpm@9.1.0"})"}},
       [](Toolchains& t) {
         // A difference in the patch number alone, 9.1.1 against 9.1.0, is enough to fail a full
         // version pin.
         script(t.path_dir / "corepack", "echo 9.1.1\n");
         return std::vector<fs::path>{};
       },
       "failure: Wrong package manager: repository requires pnpm@9.1.0, found pnpm@9.1.1.", ""},
      {"only a pnpm lockfile: any pnpm",
       {{"pnpm-lock.yaml", "lockfileVersion: '9.0'\n"}},
       [](Toolchains& t) {
         // A lockfile names the manager but no version, so whatever the binary answers is
         // accepted. The Node field stays empty because nothing pins Node.
         script(t.path_dir / "pnpm", "echo 8.15.0\n");
         return std::vector<fs::path>{};
       },
       "|pnpm@8.15.0|deferred_install_confined_attempt", ""},
      {"a Yarn release pin runs no process",
       {{"yarn.lock", ""}, {".yarnrc.yml", "yarnPath: .yarn/releases/yarn-4.1.0.cjs\n"}},
       [](Toolchains& t) {
         // Both scripts would print the right version, so the result alone can't show that they
         // ran. The marker file does, and the loop below checks that it is absent; 4.1.0 has to
         // come from the release file's name.
         script(t.path_dir / "yarn", "echo 1 > '" + (t.base / "yarn-ran").string() + "'\necho 4.1.0\n");
         script(t.path_dir / "corepack", "echo 1 > '" + (t.base / "yarn-ran").string() + "'\necho 4.1.0\n");
         return std::vector<fs::path>{};
       },
       "|yarn@4.1.0|deferred_install_confined_attempt", ""},
      {"a Yarn pin against another release file",
       {{"package.json", R"({"packageManager":"yarn@4.1.0"})"},
        {".yarnrc.yml", "yarnPath: .yarn/releases/yarn-4.2.0.cjs\n"}},
       [](Toolchains&) { return std::vector<fs::path>{}; },
       "failure: Wrong package manager: repository requires yarn@4.1.0, found yarn@4.2.0.", ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that installs, log and environment don't carry over.
    Toolchains t;
    for (const auto& [name, content] : c.files) write_text(t.worktree / name, content);
    const auto want_probed = c.installs(t);
    auto task = t.task();
    {
      // The inner scope releases the lock before the preflight, which updates this same slot. The
      // made-up earlier value lets the checks below tell kept, replaced and cleared apart.
      auto slot = task->selected_node_toolchain.lock();
      **slot = fs::path("/earlier");
    }
    EXPECT_EQ(outcome(run_repository_preflight_with_probe_dirs(*task, {})), c.want) << c.name;
    std::vector<std::string> want_strings;
    for (const auto& p : want_probed) want_strings.push_back(p.string());
    // Compares order as well as content, so an extra, missing or swapped probe fails.
    EXPECT_EQ(t.probed(), want_strings) << c.name;
    EXPECT_FALSE(fs::exists(t.base / "yarn-ran")) << c.name;
    // Copies the value out; the lock lasts only for this statement.
    const auto selected = **task->selected_node_toolchain.lock();
    if (!c.selected.empty()) {
      ASSERT_TRUE(selected) << c.name;
      // The recorded path is the bin folder, so its parent carries the version, as in
      // v18.20.4/bin.
      EXPECT_EQ(selected->parent_path().filename(), c.selected) << c.name;
    } else if (c.want.starts_with("failure: Wrong Node") || c.want.starts_with("failure: Wrong package manager: "
                                                                                "repository requires npm")) {
      EXPECT_EQ(selected, fs::path("/earlier")) << c.name << ": a failed selection keeps the earlier value";
    } else {
      // This covers the pnpm and Yarn cases, including those that fail: their pins don't select a
      // Node install, so the earlier value is cleared even when the package manager is wrong.
      EXPECT_FALSE(selected) << c.name << ": no pin clears the selection";
    }
  }
}

TEST(RepositoryPreflight, TheToolchainFailureCarriesWhatWasSeen) {
  Toolchains t;
  write_text(t.worktree / ".nvmrc", "20\n");
  auto task = t.task();
  auto none = run_repository_preflight_with_probe_dirs(*task, {});
  ASSERT_FALSE(none);
  // std::get throws if the failure holds another kind, so this line also checks that it is a
  // toolchain hold.
  const auto& kind = std::get<ToolchainHold>(none.error().hold_kind);
  EXPECT_EQ(kind.tool, "node");
  EXPECT_EQ(kind.requirement, "20");
  // With nothing installed the observed version is absent, not an empty string.
  EXPECT_FALSE(kind.observed);
  EXPECT_EQ(none.error().remediation,
            "Install Node 20 (for example with nvm or Homebrew), then retry. Tessivar finds nvm, fnm, asdf, volta and "
            "Homebrew installs on its own.");
}

TEST(RepositoryPreflight, IsolationEnvironmentAndReadOnlyTurns) {
  Toolchains t;
  // Refused before any file is read or the pause mark is touched.
  write_text(t.worktree / ".nvmrc", "\xff\xfe");
  // One isolation need is enough to refuse the task, even beside an ordinary one such as "db".
  auto cloud = t.task({"db", "isolation:cloud"});
  cloud->suppress_exit_event = true;
  auto refused = run_repository_preflight_with_probe_dirs(*cloud, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "This work item declares isolation that one local Mac cannot provide.");
  EXPECT_TRUE(cloud->suppress_exit_event.load());
  // The unreadable pin must go, or the runs below would meet it before reaching their own checks.
  fs::remove(t.worktree / ".nvmrc");

  auto task = t.task();
  task->suppress_exit_event = true;
  auto home = run_repository_preflight_with_probe_dirs(*task, {"CI", "HOME"});
  ASSERT_FALSE(home);
  // The mark is cleared even though this run is refused, so clearing it comes before the
  // environment check.
  EXPECT_FALSE(task->suppress_exit_event.load());
  EXPECT_EQ(home.error().reason,
            "This task requires environment that the local safety boundary cannot expose: local spawn refused "
            "non-approved environment key(s): HOME");

  // A value of spaces alone counts as missing, while CI=1 in the same file is accepted; hence only
  // NODE_ENV is reported.
  write_text(t.repo / ".env", "NODE_ENV=   \nCI=1\n");
  // Unsets the variable until the test ends, so the host's own value can't satisfy the requirement
  // and the .env file decides.
  ScopedEnv node_env("NODE_ENV", std::nullopt);
  // Managed or not, the same name is reported missing; only the advice differs.
  for (bool managed : {true, false}) {
    auto r = run_repository_preflight_with_probe_dirs(*t.task({}, managed), {"CI", "NODE_ENV"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, "Required local environment is missing: NODE_ENV.");
    EXPECT_EQ(std::get<EnvHold>(r.error().hold_kind).missing, std::vector<std::string>{"NODE_ENV"});
    EXPECT_EQ(r.error().remediation,
              managed ? "Expose the declared non-secret values to Tessivar Desktop, then retry. Managed repositories "
                        "never copy local .env files."
                      : "Add the declared non-secret values to the remembered checkout's .env.local, then retry.");
  }

  // With a real value in the checkout's .env the same requirement now passes, for a managed
  // repository too.
  write_text(t.repo / ".env", "NODE_ENV=test\nCI=1\n");
  write_text(t.worktree / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  script(t.path_dir / "pnpm", "echo 9.1.0\n");
  // The pnpm lockfile alone would give a deferred install, as in the table above; the Verify mode
  // turns that into a skipped one.
  auto verify = run_repository_preflight_with_probe_dirs(*t.task({}, true, LocalExecutionMode::Verify),
                                                         {"NODE_ENV", "CI"});
  ASSERT_TRUE(verify) << verify.error().reason;
  EXPECT_EQ(verify->dependencies, "skipped_read_only_turn");
  // The setup record lists the required names in the order they were asked for, with availability
  // but not their values. The declared version is null because a lockfile pins none, while the
  // observed 9.1.0 comes from running the binary.
  EXPECT_EQ(to_json(verify->repository_setup).dump(),
            R"({"version":1,"runtime":{"kind":"node","declaredRange":null,"observedVersion":null,"available":null},)"
            R"("packageManager":{"name":"pnpm","declaredVersion":null,"observedVersion":"9.1.0",)"
            R"("observedFrom":"binary","available":true},"bootstrap":null,"requiredNonSecretEnv":[)"
            R"({"name":"NODE_ENV","available":true},{"name":"CI","available":true}],"verificationCommands":[],)"
            R"("missing":[]})");
}

}  // namespace
