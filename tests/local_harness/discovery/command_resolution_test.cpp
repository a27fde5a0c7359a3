/*
 * Exercises the lookup that turns a bare command name into an executable path, the PATH handed to
 * child processes, and the note added to a message when a checkout's Node was skipped. The fixture
 * tests lay out scripts, links and git checkouts in temporary folders, set PATH, and then call the
 * resolver. Known checkout roots are shared by the whole process, so a test must remember its
 * checkout before it resolves anything, and the fixture clears them around each test. The last
 * test covers stripping of terminal escape sequences and needs no fixture.
 */
#include "local_harness/discovery/command_resolution.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/text.hpp"
#include "discovery_fixture.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/repo_roots.hpp"
#include "local_harness/worktrees/search_dirs.hpp"

namespace {

using namespace local_harness;
using namespace discovery_tests;
using worktree_tests::make_repo;

// Copies the pieces into owned strings, so a child PATH can be compared directory by directory and
// in order.
std::vector<std::string> split_path(const std::string& value) {
  std::vector<std::string> out;
  for (auto piece : text::split(value, ':')) out.emplace_back(piece);
  return out;
}

class CommandResolution : public DiscoveryWorld {
 protected:
  // A real git checkout of "o/{name}", remembered through the command.
  fs::path remembered_checkout(const fs::path& dir, const std::string& name = "n") {
    // The remote and the remembered name are built from the same argument so that they agree; the
    // default gives "o/n" for both.
    make_repo(dir, "https://github.com/o/" + name);
    auto st = remember_repo_root(state, "o/" + name, dir.string());
    // Throwing ends the test at once. With an unremembered checkout, the refusal checks that
    // follow would be testing nothing.
    if (!st) throw std::runtime_error(st.error());
    return dir;
  }
  LocalHarnessState state;
};

TEST_F(CommandResolution, SearchListKeepsPathEntriesAsTheyAre) {
  // The trailing colon counts as one more entry, so this value stands for /usr/bin, /usr/bin and
  // an empty path. The search list keeps the duplicate and the empty entry.
  set_path("/usr/bin:/usr/bin:");
  make_exec(home / ".nvm/versions/node/v20.0.0/bin/node");
  auto dirs = command_search_dirs();
  std::vector<fs::path> want = {"/usr/bin", "/usr/bin", "", home / ".nvm/versions/node/v20.0.0/bin"};
  for (const char* d : {".local/bin", ".local/share/pnpm", ".cargo/bin", ".bun/bin", ".npm-global/bin", ".asdf/shims",
                        ".volta/bin", "Library/pnpm"})
    want.push_back(home / d);
  // The toolchain prefixes close the list, in the order in which the fixture registered them.
  want.push_back(brew / "bin");
  want.push_back(usrlocal / "bin");
  EXPECT_EQ(dirs, want);
}

TEST_F(CommandResolution, RelativeAndEmptyEntriesNeverAnswer) {
  fs::path work = testing_support::make_temp_dir("work");
  make_exec(work / "rel/codex");
  make_exec(work / "codex");
  fs::path old = fs::current_path();
  fs::current_path(work);
  // The entries are "rel", an empty one, and an absolute folder that does not exist. From the
  // working directory set above, the first two would both reach an executable codex, so a hit
  // would mean such entries are being used.
  set_path("rel::" + (outside / "none").string());
  auto r = command_invocation_resolution("codex");
  // The working directory belongs to the whole process, so it is restored before the checks and
  // later tests do not start in the temporary folder.
  fs::current_path(old);
  EXPECT_FALSE(r.path);
  EXPECT_FALSE(r.skipped_checkout_copy);
}

TEST_F(CommandResolution, ACheckoutCopyFirstOnPathIsSkippedForTheInstalledOne) {
  fs::path checkout = remembered_checkout(outside / "repo");
  fs::path repo_bin = checkout / "node_modules/.bin";
  make_exec(repo_bin / "codex");
  fs::path installed = make_exec(usrlocal / "bin/codex");
  // PATH lists just the checkout's folder. The search has to go on past the refused copy to the
  // usrlocal prefix, and the flag stays set although an answer was found.
  set_path(repo_bin.string());
  auto r = command_invocation_resolution("codex");
  EXPECT_EQ(r.path, installed);
  EXPECT_TRUE(r.skipped_checkout_copy);
}

TEST_F(CommandResolution, ALinkIntoACheckoutIsRefused) {
  fs::path checkout = remembered_checkout(outside / "repo");
  make_exec(checkout / "tools/codex");
  // The link lies outside the checkout and only its target is inside, so a check of the link's own
  // path would let it through.
  make_link(checkout / "tools/codex", usrlocal / "bin/codex");
  auto r = command_invocation_resolution("codex");
  EXPECT_FALSE(r.path);
  EXPECT_TRUE(r.skipped_checkout_copy);
  EXPECT_FALSE(command_absolute_path("codex"));
}

TEST_F(CommandResolution, TheAnswerKeepsTheLinkWhileTheAbsolutePathIsItsTarget) {
  fs::path target = make_exec(outside / "cellar/codex/1.0/bin/codex");
  make_link(target, brew / "bin/codex");
  auto r = command_invocation_resolution("codex");
  EXPECT_EQ(r.path, brew / "bin/codex");
  EXPECT_FALSE(r.skipped_checkout_copy);
  // The link is followed here, unlike in the invocation path. The expectation is canonical too,
  // because the temporary folder may itself sit behind a link, as /tmp does on macOS.
  EXPECT_EQ(command_absolute_path("codex"), fs::canonical(target).string());
  EXPECT_FALSE(command_absolute_path("missing-tool"));
}

TEST_F(CommandResolution, InvocationPathIsTheUsersLinkOnlyForTheSameFile) {
  fs::path target = make_exec(outside / "cellar/codex/bin/codex");
  make_link(target, brew / "bin/codex");
  EXPECT_EQ(harness_invocation_for_program(LocalHarnessKind::Codex, target), brew / "bin/codex");
  fs::path other = make_exec(outside / "other/codex");
  // The codex link found by the search leads to a different file, so the given program comes back
  // unchanged.
  EXPECT_EQ(harness_invocation_for_program(LocalHarnessKind::Codex, other), other);
  // Cursor's program is cursor-agent: a "cursor" file is never its invocation.
  make_link(target, brew / "bin/cursor");
  EXPECT_EQ(harness_invocation_for_program(LocalHarnessKind::Cursor, target), target);
}

TEST_F(CommandResolution, ChildPathOrderAndItsRefusals) {
  fs::path checkout = remembered_checkout(outside / "repo");
  fs::path nvm_bin = home / ".nvm/versions/node/v20.0.0/bin";
  make_exec(nvm_bin / "node");
  fs::path tool_dir = outside / "tool/bin";
  fs::path link_dir = outside / "links";
  make_exec(tool_dir / "codex");
  make_link(tool_dir / "codex", link_dir / "codex");
  // Outside every checkout, but its npm leads into one: never on a child PATH.
  fs::path npm_into = outside / "npm-into";
  make_exec(checkout / "node_modules/.bin/npm");
  make_link(checkout / "node_modules/.bin/npm", npm_into / "npm");
  const std::string parent = "/usr/bin:" + (checkout / "node_modules/.bin").string() + ":" + npm_into.string() +
                             "::relative:" + tool_dir.string() + ":/usr/bin";
  // Program folders come first in the order given, then the surviving parent entries, then the
  // Node folder and the prefixes. Both tool_dir and /usr/bin would occur twice, and the first
  // occurrence is the one kept.
  EXPECT_EQ(split_path(harness_child_path({link_dir / "codex", tool_dir / "codex"}, parent)),
            (std::vector<std::string>{link_dir.string(), tool_dir.string(), "/usr/bin", nvm_bin.string(),
                                      brew.string() + "/bin", usrlocal.string() + "/bin"}));

  auto dirs = harness_path_dirs({}, parent, {}, known_checkout_roots());
  // Two parent folders are refused here because of their npm, yet the flag is about node, and
  // neither folder has an entry of that name so far.
  EXPECT_FALSE(dirs.skipped_checkout_node);
  make_link(checkout / "node_modules/.bin/npm", npm_into / "node");
  dirs = harness_path_dirs({}, parent, {}, known_checkout_roots());
  EXPECT_TRUE(dirs.skipped_checkout_node);
  EXPECT_EQ(dirs.directories, (std::vector<fs::path>{"/usr/bin", tool_dir}));
  // A dangling node entry is present, and refuses its directory.
  fs::path dangling = outside / "dangling";
  make_link(outside / "gone/node", dangling / "node");
  // No checkout roots are passed, so the refusal comes from the broken link alone.
  EXPECT_TRUE(harness_path_dirs({}, dangling.string(), {}, {}).directories.empty());
  EXPECT_EQ(harness_child_path({}, std::nullopt),
            nvm_bin.string() + ":" + brew.string() + "/bin:" + usrlocal.string() + "/bin");
}

TEST_F(CommandResolution, ChildCommandCarriesOnlyTheSafeVariablesAndItsPath) {
  fs::path program = make_exec(outside / "tool/bin/claude");
  set_path("/usr/bin");
  ScopedEnv secret("ANTHROPIC_API_KEY", "sk-secret");
  ScopedEnv lang("LANG", "C.UTF-8");
  auto cmd = std_command_for_harness_program(program, program);
  EXPECT_EQ(cmd.program, program.string());
  EXPECT_TRUE(cmd.args.empty());
  // The key is set in the parent environment, so its absence shows that the child gets selected
  // variables and not a copy of the parent's.
  EXPECT_FALSE(proc::env_value(cmd.env, "ANTHROPIC_API_KEY"));
  EXPECT_EQ(proc::env_value(cmd.env, "LANG"), "C.UTF-8");
  EXPECT_EQ(proc::env_value(cmd.env, "HOME"), home.string());
  EXPECT_EQ(proc::env_value(cmd.env, "PATH"),
            (outside / "tool/bin").string() + ":/usr/bin:" + brew.string() + "/bin:" + usrlocal.string() + "/bin");
}

TEST_F(CommandResolution, ACheckoutHoldingHomeHidesEverythingUnderIt) {
  remembered_checkout(home, "home");
  fs::path nvm_bin = home / ".nvm/versions/node/v20.0.0/bin";
  make_exec(nvm_bin / "node");
  make_exec(home / ".local/bin/codex");
  fs::path script = make_exec(outside / "tool/bin/claude", "exit 0\n", "#!/usr/bin/env node");
  // This interpreter is an absolute path, which involves no PATH lookup. A skipped Node folder
  // cannot explain a failure of this script, so it gets no note, unlike the env script above.
  fs::path pinned = make_exec(outside / "tool2/bin/claude", "exit 0\n", "#!/usr/local/bin/node");
  set_path((home / ".local/bin").string() + ":" + nvm_bin.string());

  auto r = command_invocation_resolution("codex");
  EXPECT_FALSE(r.path);
  EXPECT_TRUE(r.skipped_checkout_copy);
  EXPECT_EQ(harness_child_path({script}, std::getenv("PATH")),
            (outside / "tool/bin").string() + ":" + brew.string() + "/bin:" + usrlocal.string() + "/bin");
  // The message ends in ": " with no detail after it, and the note is joined with ". " all the
  // same, which gives the ": . " in the middle.
  EXPECT_EQ(with_toolchain_note("claude is installed, but its version probe failed: ", script),
            "claude is installed, but its version probe failed: . " + std::string(kToolchainNote));
  EXPECT_EQ(with_toolchain_note("detail", pinned), "detail");

  // A node reachable outside the checkout: no note.
  make_exec(usrlocal / "bin/node");
  EXPECT_EQ(with_toolchain_note("detail", script), "detail");
}

TEST_F(CommandResolution, NoteOnlyWhenACheckoutNodeWasSkipped) {
  fs::path script = make_exec(outside / "tool/bin/claude", "exit 0\n", "#!/usr/bin/env node");
  EXPECT_EQ(with_toolchain_note("detail", script), "detail");
  // A FIFO where the program should be is never opened blocking.
  fs::path checkout = remembered_checkout(outside / "repo");
  make_exec(checkout / "bin/node");
  set_path((checkout / "bin").string());
  fs::path fifo = outside / "fifo/claude";
  fs::create_directories(fifo.parent_path());
  // Opening a FIFO for reading blocks until a writer appears, and none does here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(with_toolchain_note("detail", fifo), "detail");
  EXPECT_EQ(with_toolchain_note("detail", script), "detail. " + std::string(kToolchainNote));
}

TEST(StripAnsi, OnlyControlSequencesGoWhole) {
  // A sequence that starts with ESC and "[" goes as a whole, even when the text ends before its
  // final byte. Any other ESC loses just that one byte, so "\x1b(B" leaves "(B". UTF-8 bytes pass
  // through untouched.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07text", "]0;title\x07text"},
      {"keep\x1b[12", "keep"},
      {"keep\x1b", "keep"},
      {"a\x1b\x1b[1mb", "ab"},
      {"\x1b(Bplain", "(Bplain"},
      {"caf\xc3\xa9 \x1b[2K\xc3\xa9", "caf\xc3\xa9 \xc3\xa9"},
      {"", ""},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(strip_ansi_sequences(input), want) << text::debug_quote(input);
}

}  // namespace
