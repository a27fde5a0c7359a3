// Command shims run under dash with fake tools that print what reached them.
#include "local_harness/isolation/execution_shims.hpp"

#include <gtest/gtest.h>

#include <span>

#include "core/files.hpp"
#include "local_harness/worktrees/git_fixture.hpp"

namespace execution_shims_test {
namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::sh;
using worktree_tests::quoted;
using worktree_tests::ScopedEnv;
using worktree_tests::write_script;

const std::string kVerifyRefusal =
    "Tessivar: read-only planning/review turns do not install dependencies; route dependency work to an artifact "
    "turn\n";
const std::string kArtifactRefusal =
    "Tessivar: artifact turns are edit-only; dependency mutations belong to host preflight or a separately sealed "
    "scope\n";

// A folder of fake tools, each printing "REAL <tool> <args>".
fs::path fake_tools(const fs::path& dir, const std::vector<std::string>& tools, const std::string& label = "REAL") {
  fs::create_directories(dir);
  // The shell joins $* with single spaces, so 'a b' c prints as a b c, and a call without
  // arguments leaves a space after the tool name.
  for (const auto& tool : tools) write_script(dir / tool, "echo \"" + label + " " + tool + " $*\"\n");
  return dir;
}

struct ShimRun {
  int code;
  std::string out;  // standard output and error together
};
// The shim path is quoted but args is pasted in as shell text, so one string can carry several
// words and quotes of its own.
ShimRun run(const fs::path& shims, const std::string& tool, const std::string& args = "") {
  auto r = sh("dash " + quoted(shims / tool) + " " + args + " 2>&1");
  return {r.code, r.out};
}

// A tool run through its shim, and the exit code and output it must give.
struct ShimCase {
  std::string tool, args;
  int code;
  std::string out;
};
void expect_runs(const fs::path& shims, std::span<const ShimCase> cases) {
  for (const auto& c : cases) {
    auto r = run(shims, c.tool, c.args);
    EXPECT_EQ(r.code, c.code) << c.tool << " " << c.args;
    EXPECT_EQ(r.out, c.out) << c.tool << " " << c.args;
  }
}

std::string git_refusal(const std::string& command) {
  return "Tessivar: artifact turns may inspect Git but cannot run 'git " + command +
         "'; Desktop owns Git history and remote delivery\n";
}

// GoogleTest builds a new fixture object for each test. base must stay the first member, since the
// others are initialised from it in order of declaration. The guards folder lies beside the
// worktree, not inside it, and ends in the worktree's own name, t1.
class Shims : public testing::Test {
 protected:
  fs::path base = make_temp_dir("shims");
  fs::path worktree = base / "wts" / "t1";
  fs::path guards = base / "wts" / ".tessivar-guards" / "t1";
  fs::path tools = fake_tools(base / "bin", {"pnpm", "npm", "npx", "yarn", "bun", "cargo", "make", "git", "gh"});

  // PATH is replaced only around the call that looks the tools up, so a shim that runs later must
  // carry the full path of its tool. An empty path argument means the fake tools folder, not an
  // empty PATH.
  Result<ExecutionShims> prepare(bool artifact, std::optional<fs::path> node = std::nullopt, std::string path = "") {
    ScopedEnv env("PATH", path.empty() ? tools.string() : path);
    return prepare_execution_shims(worktree, node, artifact);
  }
};

TEST_F(Shims, VerifyTurnPinsToolsAndRefusesDependencyChanges) {
  auto shims = prepare(false);
  ASSERT_TRUE(shims) << shims.error();
  EXPECT_EQ(shims->shim_dir, guards / "heavy-verification-shims");
  EXPECT_EQ(shims->queue_dir, *files::app_data_dir() / "heavy-verification-queue");
  EXPECT_EQ(file_mode(shims->shim_dir), 0700u);
  EXPECT_EQ(file_mode(shims->queue_dir), 0700u);
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(shims->shim_dir)) {
    written.push_back(e.path().filename().string());
    EXPECT_EQ(file_mode(e.path()), 0700u) << e.path();
  }
  std::sort(written.begin(), written.end());
  // Only the tools found; no git or gh guard in a verify turn.
  EXPECT_EQ(written, (std::vector<std::string>{"bun", "cargo", "make", "npm", "npx", "pnpm", "yarn"}));

  // A refused call exits with 76 and never reaches the fake tool, or REAL would show in the
  // output. The rows pin how the subcommand is found: --prefix and --filter take the next word, so
  // web is skipped and install or add is judged. In run installer the word installer is not taken
  // for install, and yarn alone is refused because it installs.
  const ShimCase cases[] = {
      {"npm", "ci", 76, kVerifyRefusal},
      {"npm", "--prefix web install", 76, kVerifyRefusal},
      {"npm", "test", 0, "REAL npm test\n"},
      {"npm", "run installer", 0, "REAL npm run installer\n"},
      {"npx", "anything install", 0, "REAL npx anything install\n"},
      {"pnpm", "--filter web add lodash", 76, kVerifyRefusal},
      {"yarn", "", 76, kVerifyRefusal},
      {"yarn", "build", 0, "REAL yarn build\n"},
      {"bun", "i", 76, kVerifyRefusal},
      {"cargo", "install x", 0, "REAL cargo install x\n"},
      {"make", "'a b' c", 0, "REAL make a b c\n"},
  };
  expect_runs(shims->shim_dir, cases);
}

TEST_F(Shims, ArtifactTurnGuardsGitAndGh) {
  auto shims = prepare(true);
  ASSERT_TRUE(shims) << shims.error();
  EXPECT_EQ(shims->shim_dir, guards / "artifact-execution-shims");
  // The git guard goes by the subcommand, not its effect: stash list is refused although it only
  // reads. -C and -c take the next word as their value, so in -C commit status the folder named
  // commit is skipped and status decides, while --git-dir=.git carries its value in the same word.
  const ShimCase cases[] = {
      {"npm", "ci", 76, kArtifactRefusal},
      {"npm", "test", 0, "REAL npm test\n"},
      {"git", "status", 0, "REAL git status\n"},
      {"git", "diff", 0, "REAL git diff\n"},
      {"git", "-C sub log", 0, "REAL git -C sub log\n"},
      {"git", "--version", 0, "REAL git --version\n"},
      {"git", "", 0, "REAL git \n"},
      {"git", "commit", 76, git_refusal("commit")},
      {"git", "-c user.name=x commit", 76, git_refusal("commit")},
      {"git", "--git-dir=.git push", 76, git_refusal("push")},
      {"git", "stash list", 76, git_refusal("stash")},
      {"git", "-C commit status", 0, "REAL git -C commit status\n"},
      {"gh", "pr view", 76,
       "Tessivar: artifact turns cannot publish or mutate GitHub; Desktop owns remote delivery after validation\n"},
  };
  expect_runs(shims->shim_dir, cases);
  if (sh("command -v shellcheck >/dev/null").code != 0) GTEST_SKIP() << "shellcheck is not installed";
  // The gh guard names the real gh without running it.
  for (const char* tool : {"npm", "git", "gh"}) {
    // SC2034 is the warning about an unused variable. tool is compared as a std::string because
    // comparing two char pointers would compare addresses.
    auto check = sh("shellcheck -s sh " + std::string(tool == std::string("gh") ? "-e SC2034 " : "") +
                    quoted(shims->shim_dir / tool) + " 2>&1");
    EXPECT_EQ(check.code, 0) << tool << "\n" << check.out;
  }
}

TEST_F(Shims, PathsAreQuotedAndTheNodeFolderWins) {
  const fs::path odd = fake_tools(base / "it's \"odd\" $HOME", {"npm"});
  const fs::path node = fake_tools(base / "node" / "bin", {"npm", "npx"}, "NODE");
  auto shims = prepare(false, node, odd.string() + ":" + tools.string());
  ASSERT_TRUE(shims) << shims.error();
  EXPECT_EQ(run(shims->shim_dir, "npm", "test").out, "NODE npm test\n");
  EXPECT_EQ(run(shims->shim_dir, "npx", "x").out, "NODE npx x\n");

  shims = prepare(false, std::nullopt, odd.string() + ":" + tools.string());
  ASSERT_TRUE(shims);
  // Both PATH folders print REAL, so only the script's text tells which npm was pinned. Nothing
  // expands inside single quotes; the quote in it's is written by closing the string, adding a
  // double-quoted quote and opening the string again.
  EXPECT_NE(
      read_text(shims->shim_dir / "npm").find("real_binary='" + base.string() + "/it'\"'\"'s \"odd\" $HOME/npm'\n"),
      std::string::npos);
  EXPECT_EQ(run(shims->shim_dir, "npm", "test").out, "REAL npm test\n");
}

TEST_F(Shims, RelativeAndEmptyPathEntriesAreNeverUsed) {
  const fs::path rel_dir = fake_tools(base / "relbin", {"npm"}, "PLANTED");
  const std::string relative = fs::relative(rel_dir, fs::current_path()).string();
  // Shows that the relative entry does lead to an npm from the current folder, so the nullopt
  // answers below come from the rule and not from a wrong path.
  ASSERT_TRUE(fs::exists(fs::path(relative) / "npm"));
  {
    // An empty PATH entry, here the leading one and the one between the two colons, means the
    // current folder to a shell.
    ScopedEnv env("PATH", ":" + relative + "::" + (base / "none").string());
    EXPECT_EQ(resolve_path_binary("npm", {}), std::nullopt);
    EXPECT_EQ(resolve_path_binary("npm", {relative}), std::nullopt);
    EXPECT_EQ(resolve_path_binary("npm", {rel_dir}), rel_dir / "npm");
  }
  auto shims = prepare(false, std::nullopt, ":" + relative + ":" + (base / "none").string());
  ASSERT_TRUE(shims) << shims.error();
  EXPECT_FALSE(fs::exists(shims->shim_dir / "npm"));

  // A link to a file counts, a folder does not.
  fs::create_directories(base / "links" / "yarn");
  fs::create_symlink(tools / "npm", base / "links" / "npm");
  EXPECT_EQ(resolve_path_binary("npm", {base / "links"}), base / "links" / "npm");
  EXPECT_EQ(resolve_path_binary("yarn", {base / "links"}), std::nullopt);
}

TEST_F(Shims, LinkedShimOrQueueFoldersAreRefused) {
  fs::create_directories(guards);
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", guards / "heavy-verification-shims");
  EXPECT_EQ(prepare(false).error(), "heavy-verification shims path is not a private directory");
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));

  const fs::path queue = *files::app_data_dir() / "heavy-verification-queue";
  // The queue folder lies under the app data folder, outside base, and may exist already; a link
  // cannot be made over an existing path.
  fs::remove_all(queue);
  fs::create_directory_symlink(base / "elsewhere", queue);
  // An artifact turn uses another shim folder, so the link planted above does not stop it and the
  // queue check is reached.
  EXPECT_EQ(prepare(true).error(), "heavy-verification queue is not a private directory");
}

}  // namespace
}  // namespace execution_shims_test
