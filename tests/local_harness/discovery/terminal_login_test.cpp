/*
 * Checks how a provider's official login is opened for the user: in a terminal emulator when there
 * is a display, otherwise in a tmux session. Fixture tools take the place of the emulator and the
 * provider CLIs and record the arguments, folder and environment they receive. The fixture clears
 * the variables that could steer the choice, and a test sets DISPLAY and TERMINAL as it needs
 * before opening a login. The last test sends the request through the headless program instead.
 */
#include "local_harness/discovery/terminal_login.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "discovery_fixture.hpp"
#include "support/fixture_tool.hpp"
#include "local_harness/discovery/codex_homes.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/repo_roots.hpp"
#include "support/program.hpp"

namespace {

using namespace local_harness;
using namespace discovery_tests;
using testing_support::FixtureTool;
using testing_support::ToolRun;

// With `sh -c`, the word after the script becomes $0 and the next one $1. The login line is
// therefore appended after "tessivar-login" and reaches the wrapper as a single argument.
const std::vector<std::string> kWrapped = {"/bin/sh", "-c", std::string(kLoginWrapper), "tessivar-login"};

class TerminalLogin : public DiscoveryWorld {
 protected:
  void SetUp() override {
    DiscoveryWorld::SetUp();
    bin = outside / "bin";
    // The fixture folder comes first so its tools hide real ones of the same name, while the
    // system folders still supply the shell and tmux.
    set_path(bin.string() + ":/usr/bin:/bin");
    // Kept as members so the variables stay cleared for the whole test, not just until SetUp
    // returns.
    no_wayland = std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt);
    no_tmux = std::make_unique<ScopedEnv>("TMUX", std::nullopt);
    // A runner that ends is always seen ending, however busy the machine.
    set_login_runner_grace_for_tests(std::chrono::seconds(60));
  }
  // The grace period is shared by the whole process, so it is put back for whichever test runs
  // next.
  void TearDown() override {
    set_login_runner_grace_for_tests(std::chrono::seconds(1));
    DiscoveryWorld::TearDown();
  }
  fs::path bin;
  std::unique_ptr<ScopedEnv> no_wayland, no_tmux;
};

TEST_F(TerminalLogin, EmulatorGetsTheLineAsOneArgument) {
  // The apostrophe and the space make the login line depend on correct shell quoting.
  const fs::path data = outside / "it's data";
  ScopedEnv xdg("XDG_DATA_HOME", data.string());
  ScopedEnv display("DISPLAY", ":99");
  FixtureTool term(bin, "term");
  ScopedEnv terminal("TERMINAL", term.path().string());
  ASSERT_TRUE(open_local_harness_login(LocalHarnessKind::Codex, std::nullopt));

  ASSERT_EQ(term.run_count(), 1u);
  const ToolRun run = term.runs()[0];
  const fs::path codex_home = data / "com.tessivar.desktop/provider-homes/codex";
  // An apostrophe cannot appear inside single quotes, so the quoting closes, adds a double-quoted
  // apostrophe and reopens: it's becomes 'it'"'"'s'.
  const std::string line =
      "CODEX_HOME='" + (outside / "it'\"'\"'s data").string() +
      "/com.tessivar.desktop/provider-homes/codex' codex -c 'cli_auth_credentials_store=\"file\"' login";
  std::vector<std::string> want = {"-e"};
  want.insert(want.end(), kWrapped.begin(), kWrapped.end());
  want.push_back(line);
  EXPECT_EQ(run.argv, want);
  EXPECT_EQ(run.cwd, home.string());
  EXPECT_EQ(run.env.at("DISPLAY"), ":99");
  // Inherited entries stay in front and the extra tool folders follow in a fixed order, so a tool
  // already on PATH wins over a copy in one of those.
  EXPECT_EQ(run.env.at("PATH"), bin.string() + ":/usr/bin:/bin:" + (home / ".local/bin").string() + ":" +
                                    (home / ".local/share/pnpm").string() + ":" + (home / ".cargo/bin").string() + ":" +
                                    (home / ".bun/bin").string() + ":" + (home / ".npm-global/bin").string() + ":" +
                                    (home / ".asdf/shims").string() + ":" + (home / ".volta/bin").string() + ":" +
                                    (home / "Library/pnpm").string() + ":" + (brew / "bin").string() + ":" +
                                    (usrlocal / "bin").string());

  // The shell hands codex its home and three arguments intact.
  FixtureTool codex(bin, "codex");
  // The shell is named by its full path because PATH holds nothing but the fixture folder, which
  // makes the fixture the only codex it can find.
  auto sh = proc::run(proc::Command("/bin/sh", {"-c", line}).set_env("PATH", bin.string()), std::chrono::seconds(30));
  ASSERT_TRUE(sh);
  ASSERT_EQ(codex.run_count(), 1u);
  EXPECT_EQ(codex.runs()[0].argv, (std::vector<std::string>{"-c", "cli_auth_credentials_store=\"file\"", "login"}));
  EXPECT_EQ(codex.runs()[0].env.at("CODEX_HOME"), codex_home.string());
  // The test never creates this folder itself; opening the login does.
  EXPECT_TRUE(fs::is_directory(codex_home));
}

TEST_F(TerminalLogin, GnomeTerminalTakesTheDoubleDashAndOtherKindsTheirFixedLines) {
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv terminal("TERMINAL", std::nullopt);
  FixtureTool gnome(bin, "gnome-terminal");
  // The profile argument has no effect for Cursor, as the unchanged line below shows. With
  // TERMINAL unset, the emulator is found by its name on PATH.
  ASSERT_TRUE(open_local_harness_login(LocalHarnessKind::Cursor, "ignored"));
  ASSERT_TRUE(open_local_harness_login(LocalHarnessKind::Claude, std::nullopt));
  auto runs = gnome.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].argv.front(), "--");
  EXPECT_EQ(runs[0].argv.back(), "cursor-agent login");
  EXPECT_EQ(runs[1].argv.back(), "claude auth login");
  EXPECT_EQ(*login_command_line(LocalHarnessKind::Grok, std::nullopt), "grok login");
  EXPECT_EQ(*login_command_line(LocalHarnessKind::OpenCode, "x"), "opencode");
}

TEST_F(TerminalLogin, AFailingTerminalReportsItsStandardError) {
  ScopedEnv display("DISPLAY", ":99");
  // The spaces around the word show that the error text is trimmed before it is reported.
  FixtureTool term(bin, "term", "echo ' boom ' >&2; exit 3\n");
  ScopedEnv terminal("TERMINAL", "term");
  EXPECT_EQ(open_local_harness_login(LocalHarnessKind::Claude, std::nullopt).error(),
            "Terminal could not open the official CLI login: boom");
  // A silent failure still gives the full prefix, with nothing after the colon and space.
  term.set_scenario("exit 1\n");
  EXPECT_EQ(open_local_harness_login(LocalHarnessKind::Claude, std::nullopt).error(),
            "Terminal could not open the official CLI login: ");
  // A terminal that stays open past the grace period is accepted.
  set_login_runner_grace_for_tests(std::chrono::seconds(1));
  const fs::path pid_file = bin / "term.pid";
  // Because of `exec`, the sleep keeps the process number the shell has just written, so the kill
  // below hits the right process. Thirty seconds outlasts the one-second grace but would not
  // outlast the sixty seconds from SetUp.
  term.set_scenario("echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  EXPECT_TRUE(open_local_harness_login(LocalHarnessKind::Claude, std::nullopt));
  // The terminal a user would keep open is the test's to end; on a loaded
  // machine it may write its number only after the grace period.
  std::string pid;
  // Waits up to a minute, 600 times 100 ms. The loop tests the text rather than the file's
  // existence, since the shell creates the file before writing into it.
  for (int i = 0; i < 600 && pid.empty(); ++i) {
    if (fs::exists(pid_file)) pid = testing_support::read_text(pid_file);
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
}

TEST_F(TerminalLogin, WithoutDisplayTheLoginRunsInTmux) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  // A socket folder of its own gives the test a separate tmux server, so the listing shows one
  // session and the user's own sessions are left alone.
  fs::path sockets = testing_support::make_temp_dir("tmux");
  ScopedEnv tmux_dir("TMUX_TMPDIR", sockets.string());
  FixtureTool claude(bin, "claude", "echo fixture claude ran \"$*\"\n");
  // Declared after tmux_dir and so destroyed before it: the kill runs while TMUX_TMPDIR still
  // points at the test's server. It also runs when an ASSERT leaves the test early.
  struct KillServer {
    ~KillServer() { testing_support::sh("tmux kill-server 2>/dev/null"); }
  } kill_server;
  ASSERT_TRUE(open_local_harness_login(LocalHarnessKind::Claude, std::nullopt));
  auto list = testing_support::sh("tmux list-sessions -F '#{session_name}' 2>&1");
  ASSERT_EQ(list.code, 0) << list.out;
  std::string session(text::trim(list.out));
  EXPECT_TRUE(session.starts_with("tessivar-login-claude-")) << session;
  EXPECT_EQ(session.size(), std::string("tessivar-login-claude-").size() + 8);
  std::string pane;
  // Polls for up to 30 seconds. The status line is awaited because it follows the CLI's own
  // output, and the pane stays readable while the wrapper waits for Enter.
  for (int i = 0; i < 600 && pane.find("Login finished (status 0)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pane = testing_support::sh("tmux capture-pane -p -t '" + session + "' 2>&1").out;
  }
  EXPECT_NE(pane.find("fixture claude ran auth login"), std::string::npos) << pane;
  EXPECT_NE(pane.find("Login finished (status 0). Press Enter to close."), std::string::npos) << pane;
  ASSERT_EQ(claude.run_count(), 1u);
  EXPECT_EQ(claude.runs()[0].cwd, home.string());
}

TEST_F(TerminalLogin, NeitherTerminalNorTmux) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  // The only folder on PATH is created empty, so neither an emulator nor tmux can be found.
  set_path(bin.string());
  fs::create_directories(bin);
  EXPECT_EQ(open_local_harness_login(LocalHarnessKind::Claude, std::nullopt).error(),
            "open official CLI login in Terminal: no terminal emulator or tmux found");
}

TEST_F(TerminalLogin, DevinUsesItsVerifiedPathAndNeverACheckoutCopy) {
  ScopedEnv display("DISPLAY", ":99");
  FixtureTool term(bin, "term");
  ScopedEnv terminal("TERMINAL", "term");
  fs::path checkout = outside / "repo";
  worktree_tests::make_repo(checkout, "https://github.com/o/n");
  LocalHarnessState state;
  ASSERT_TRUE(remember_repo_root(state, "o/n", checkout.string()));
  make_exec(checkout / "node_modules/.bin/devin");
  // The checkout's copy is put first on PATH, where a plain lookup would pick it; being under a
  // remembered repository root rules it out.
  set_path((checkout / "node_modules/.bin").string() + ":" + bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(open_local_harness_login(LocalHarnessKind::Devin, std::nullopt).error(),
            "devin CLI not found on PATH or a managed toolchain");
  EXPECT_EQ(term.run_count(), 0u);

  fs::path devin = make_exec(outside / "it's/devin");
  // This folder is not on the PATH set above, so devin is found through the managed location. The
  // line then names the link's target, not the link.
  make_link(devin, usrlocal / "bin/devin");
  ASSERT_TRUE(open_local_harness_login(LocalHarnessKind::Devin, std::nullopt));
  EXPECT_EQ(term.runs().at(0).argv.back(), "'" + (outside / "it'\"'\"'s/devin").string() + "' auth login");
}

TEST_F(TerminalLogin, CodexProfileErrorsComeFirst) {
  ScopedEnv display("DISPLAY", ":99");
  FixtureTool term(bin, "term");
  ScopedEnv terminal("TERMINAL", "term");
  EXPECT_EQ(open_local_harness_login(LocalHarnessKind::Codex, "codex-00000000").error(),
            "Codex account profile is not registered on this Mac");
  auto reg = register_local_harness_account(LocalHarnessKind::Codex, "Work");
  ASSERT_TRUE(reg);
  ASSERT_TRUE(open_local_harness_login(LocalHarnessKind::Codex, reg->profile_id));
  // The closing quote in the search text proves that the profile id ends the home path.
  EXPECT_NE(term.runs().at(0).argv.back().find("/codex-profiles/" + reg->profile_id + "'"), std::string::npos);
  // One run in total means the unregistered profile was refused before a terminal opened.
  EXPECT_EQ(term.run_count(), 1u);
}

TEST(TerminalLoginProgram, ALinkedProviderHomeIsRefused) {
  fs::path ph = *files::app_data_dir() / "provider-homes";
  fs::create_directories(ph);
  // The link leads to a real directory, so a check that follows links would accept it.
  fs::create_directory_symlink(testing_support::make_temp_dir("elsewhere"), ph / "codex");
  auto run = testing_support::run_headless(
      {json::obj({{"id", 1}, {"cmd", "open_local_harness_login"}, {"args", json::obj({{"harness", "codex"}})}})});
  EXPECT_EQ(run.error(1), "Codex provider home is not a private directory");
}

}  // namespace
