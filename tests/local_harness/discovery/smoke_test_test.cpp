#include "local_harness/discovery/smoke_test.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "brokers/opencode_egress.hpp"
#include "core/files.hpp"
#include "launch/execution_spec/opencode.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/discovery/devin_probe.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"
#include "local_harness/isolation/grok_isolation.hpp"
#include "local_harness/isolation/isolation_paths.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/runtime/mission_argv.hpp"
#include "local_harness/worktrees/safe_environment.hpp"
#include "local_harness/runtime/process_group.hpp"
#include "probe_fixture.hpp"
#include "support/program.hpp"

namespace {

using namespace local_harness;
using namespace discovery_tests;
using testing_support::call;
using testing_support::run_headless;

// A string copy of the constant, so that it can sit in the expected argument lists.
const std::string kPrompt(kSmokePrompt);

// Process ids whose process group is `pgid`, from /proc.
std::set<pid_t> group_members(pid_t pgid) {
  // Used after a run has ended to show that nothing of its process group survived; the result is a
  // snapshot of the moment of the call.
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "meminfo"; only all-digit names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = testing_support::read_text(entry.path() / "stat");
    } catch (...) {
      // A process may end between the listing and the read, and its stat file goes with it. It is
      // then no longer a member, so it is passed over.
      continue;
    }
    // pid (comm) state ppid pgrp ...
    size_t close = stat.rfind(')');
    // The command name may itself hold spaces and parentheses, so fields are counted from the last
    // ")". For "42 (a) b) S 1 40 ..." the rest is "S 1 40 ...", which makes field 0 the state,
    // field 1 the parent and field 2 the group, 40.
    if (close == std::string::npos) continue;
    auto fields = text::split(std::string_view(stat).substr(close + 2), ' ');
    // A zombie has already ended and only waits to be reaped, so it does not count as a survivor.
    if (fields.size() > 2 && fields[0] != "Z" && std::stol(std::string(fields[2])) == pgid)
      out.insert(std::stoi(name));
  }
  return out;
}

// Smoke tests shortened: 3 s to run, 2 s handshake, 1 s exit grace, and
// group shutdown graces of 200 ms.
class SmokeWorld : public ProbeWorld {
 protected:
  // Sets the temporary base and the shutdown graces for every test here, but not the smoke limits:
  // a test that wants those short calls short_limits itself.
  void SetUp() override {
    ProbeWorld::SetUp();
    // A private temporary base of this test's own, so that what a test
    // leaves behind is its own (tests run in parallel).
    fs::create_directories(outside / "run");
    ::chmod((outside / "run").c_str(), 0700);
    runtime_dir = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (outside / "run").string());
    // Starts from the default system and changes only the two waits, so signals still reach real
    // processes. A group that ignores TERM is then killed after 200 ms.
    auto sys = default_process_group_system();
    sys.term_grace = std::chrono::milliseconds(200);
    sys.kill_grace = std::chrono::milliseconds(2000);
    set_process_group_system(sys);
  }
  // These settings outlive a test within one process, so each goes back to its default. The
  // runtime folder variable is released before the base class takes its own world down, the
  // reverse of the order in SetUp.
  void TearDown() override {
    set_smoke_limits_for_tests({});
    set_process_group_system(default_process_group_system());
    set_grok_smoke_cleanup_for_tests(nullptr);
    runtime_dir.reset();
    ProbeWorld::TearDown();
  }
  std::unique_ptr<ScopedEnv> runtime_dir;
  // The three values are, in order, the whole run, the handshake and the wait for exit.
  static void short_limits() {
    set_smoke_limits_for_tests(
        {std::chrono::seconds(3), std::chrono::seconds(2), std::chrono::seconds(1)});
  }
  // The body always goes to the same tool.sh, so a command has to be run before the next one is
  // made.
  proc::Command script(const std::string& body) const {
    return proc::Command(make_exec(outside / "tool.sh", body).string());
  }
  // What is left in the private temporary base with the given prefix.
  static std::vector<std::string> leftovers(const std::string& prefix) {
    // A base that is absent or cannot be resolved gives an empty list, the same as a base with
    // nothing left in it.
    std::vector<std::string> out;
    auto base = files::private_temp_base();
    if (!base || !fs::exists(*base)) return out;
    for (const auto& e : fs::directory_iterator(*base))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
  }
};

// The reply is joined from the text of message-like JSON lines; other lines and other event types
// add nothing.
TEST(SmokeReplyText, JsonLineEvents) {
  struct Case {
    std::string output;
    std::string reply;
  };
  // The second case spreads the marker over two events, "TESSIVAR_" from part.text and "READY"
  // from data, with a CRLF line end between them. The bare marker and the one in a tool_use event
  // both give an empty reply, so a tool merely echoing the word does not count as an answer.
  const Case cases[] = {
      {R"({"type":"assistant","text":"TESSIVAR_READY"})", "TESSIVAR_READY"},
      {"{\"type\":\"message\",\"part\":{\"text\":\"TESSIVAR_\"}}\r\n{\"type\":\"text\",\"data\":\"READY\"}\n",
       "TESSIVAR_READY"},
      {"TESSIVAR_READY\n", ""},
      {R"({"type":"tool_use","text":"TESSIVAR_READY"})", ""},
      // "data" wins over "text"; a value that is not a string is passed over.
      {R"({"type":"agent.message","data":"a","text":"b"})", "a"},
      {R"({"type":"text","data":7,"text":"b"})", "b"},
      {"\n\nnot json\n{\"type\":\"text\"}\n[1]\n", ""},
  };
  // The output is printed on a mismatch, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(smoke_reply_text(c.output), c.reply) << c.output;
}

// The plain runner judges by exit status alone, while the marker runner also wants the marker in
// the reply. Error is kept for runs that could not be carried out or read, Failed for tools that
// ran and did not pass.
TEST_F(SmokeWorld, BoundedRunners) {
  using K = SmokeOutcome::Kind;
  EXPECT_EQ(run_bounded_smoke_command(script("exit 0\n")).kind, K::Passed);
  // Death by a signal is the tool's own failure, not an error of the runner.
  EXPECT_EQ(run_bounded_smoke_command(script("kill -9 $$\n")).kind, K::Failed);
  EXPECT_EQ(run_bounded_marker_smoke_command(script("exit 0\n")).kind, K::Failed);
  EXPECT_EQ(run_bounded_marker_smoke_command(script("echo '{\"type\":\"text\",\"data\":\"TESSIVAR_READY\"}'\n")).kind,
            K::Passed);
  // The right reply does not outweigh a non-zero exit status.
  EXPECT_EQ(
      run_bounded_marker_smoke_command(script("echo '{\"type\":\"text\",\"data\":\"TESSIVAR_READY\"}'; exit 1\n")).kind,
      K::Failed);
  // Three megabytes: the tool is never blocked, the kept megabyte judged.
  EXPECT_EQ(run_bounded_marker_smoke_command(script("head -c 3000000 /dev/zero | tr '\\0' 'x'\n")).kind, K::Failed);
  // 999,999 ASCII bytes then a two-byte character: the cut falls inside it.
  EXPECT_EQ(run_bounded_marker_smoke_command(script("head -c 999999 /dev/zero | tr '\\0' 'x'; printf '\\303\\251'\n")),
            SmokeOutcome::err("read provider-owned smoke test output: stream did not contain valid UTF-8"));
  EXPECT_EQ(run_bounded_smoke_command(proc::Command((outside / "missing").string())).kind, K::Error);
  // Only the prefix is compared, because the rest is the system's own wording.
  EXPECT_TRUE(run_bounded_smoke_command(proc::Command((outside / "missing").string()))
                  .error.starts_with("start provider-owned smoke test: "));
}

// Ending the tool alone would not be enough: a grandchild that holds standard output would keep
// the pipe open and live on after the test.
TEST_F(SmokeWorld, TimeOutsEndTheWholeGroup) {
  short_limits();
  const fs::path pids = outside / "pids";
  // A grandchild that ignores TERM and holds standard output.
  const std::string stubborn = "sh -c 'trap \"\" TERM; while :; do sleep 1; done' & echo $$ > '" + pids.string() +
                               "'\nsleep 600\n";
  // Both runners get the same stubborn tree, as the marker runner also has a pipe to drain. The
  // pid file is overwritten on each pass.
  for (bool marker : {false, true}) {
    auto cmd = script(stubborn);
    auto outcome = marker ? run_bounded_marker_smoke_command(cmd) : run_bounded_smoke_command(cmd);
    // The sentence always says 45 seconds, even though this test cuts the limit to 3.
    EXPECT_EQ(outcome, SmokeOutcome::err("Provider-owned smoke test timed out after 45 seconds"));
    // The script wrote its own pid. It leads its process group, so that number is also the group
    // id to search for.
    const pid_t pgid = std::stoi(testing_support::read_text(pids));
    EXPECT_TRUE(group_members(pgid).empty()) << "marker runner: " << marker;
  }
  // A tool that exits at once but leaves a grandchild behind in its group:
  // the grandchild is ended too, and the output is judged.
  auto cmd = script("echo '{\"type\":\"text\",\"data\":\"TESSIVAR_READY\"}'\nsleep 600 &\necho $$ > '" + pids.string() +
                    "'\n");
  // The sleeping grandchild has inherited standard output, so waiting for end of file alone would
  // last 600 seconds. The pass shows that the tool's own exit ends the wait.
  EXPECT_EQ(run_bounded_marker_smoke_command(cmd).kind, SmokeOutcome::Kind::Passed);
  EXPECT_TRUE(group_members(std::stoi(testing_support::read_text(pids))).empty());
}

// Adds a fixture that gets through the readiness probe, so that what a test sees depends on the
// smoke turn alone.
class SmokeCommand : public SmokeWorld {
 protected:
  // A tool that reports itself installed and signed in, and answers the
  // smoke turn with `smoke`.
  FixtureTool ready(const std::string& name, const std::string& smoke) {
    // The tools are told apart by the calls their probes make: claude is asked for its auth
    // status, cursor-agent for its models, and codex for its app server and login status. The
    // first matching pattern wins, and the turn is matched by "-p" or "exec".
    std::string cases = "--version) echo 1.2.3 ;;\n";
    if (name == "claude")
      cases += "auth\\ status*) echo '{\"loggedIn\":true}' ;;\n-p*) " + smoke + " ;;";
    else if (name == "cursor-agent")
      cases += "models) echo ok ;;\n-p*) " + smoke + " ;;";
    else
      cases += "*app-server*) " +
               codex_app_server(R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"plus"}})") +
               " ;;\n*login\\ status*) exit 0 ;;\n*exec*) " + smoke + " ;;";
    // Calling this again with the same name replaces the scenario of the installed tool.
    return tool(name, by_args(cases));
  }
};

// Each tool is run twice, first with a turn that exits 0 and then with one that exits 3, and both
// the sentence shown and the exact arguments are checked.
TEST_F(SmokeCommand, CommandLineToolsPassAndFail) {
  // The harness is the name the command takes and the program is the file on PATH; they differ for
  // cursor, whose program is cursor-agent.
  struct Case {
    std::string harness, program, passed, failed;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"claude", "claude",
       "Claude Code completed a provider-owned, read-only smoke test. The subscription session stayed inside Claude "
       "Code's own credential store and the official CLI.",
       "Claude Code did not complete the read-only smoke test. Run `claude auth login`, then retry; provider output "
       "was intentionally not retained.",
       {"-p", kPrompt, "--setting-sources", "project", "--strict-mcp-config"}},
      {"cursor", "cursor-agent",
       "Cursor Agent completed a provider-owned, read-only smoke test. The subscription session stayed inside Cursor "
       "Agent's own credential store and the official CLI.",
       "Cursor Agent did not complete the read-only smoke test. Run `cursor-agent login`, then retry; provider output "
       "was intentionally not retained.",
       {"-p", "--force", "--trust", "--mode", "plan", "--output-format", "text", kPrompt}},
      {"codex", "codex",
       "Codex completed a provider-owned, read-only smoke test. ChatGPT credentials remained inside Desktop's private "
       "Codex home and the official CLI.",
       "Codex did not complete the read-only smoke test. Reconnect Codex from Desktop, then retry; provider output "
       "was intentionally not retained.",
       {"-c", "cli_auth_credentials_store=\"file\"", "exec", "--json", "--sandbox", "read-only",
        "--skip-git-repo-check", kPrompt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.harness);
    auto t = ready(c.program, "exit 0");
    // The probe goes into the same program run so that its answer can be compared with the
    // identity in the smoke result.
    auto run = run_headless({call(1, "test_local_harness", json::obj({{"harness", c.harness}})),
                             call(2, "probe_local_harness", json::obj({{"harness", c.harness}}))});
    const json::Value* r = run.ok(1);
    ASSERT_TRUE(r) << run.out << run.err;
    EXPECT_TRUE(r->find("ok")->as_bool());
    EXPECT_EQ(r->find("detail")->as_string(), c.passed);
    // Identity fields from the fresh probe, which the cache then holds.
    const json::Value* probe = run.ok(2);
    ASSERT_TRUE(probe);
    // Values are compared as JSON text, so a null on one side has to be a null on the other.
    for (const char* key : {"version", "absolute_path", "account_profile_id", "account_key"})
      EXPECT_EQ(r->find(key)->dump(), probe->find(key)->dump()) << key;
    EXPECT_EQ(r->find("version")->as_string(), "1.2.3");
    // These three belong to OpenCode results and stay null for the other tools.
    for (const char* key : {"bound_provider", "bound_model", "bound_context"}) EXPECT_TRUE(r->find(key)->is_null());
    // The smoke turn: the table's arguments, in a private folder removed
    // afterwards.
    auto runs = t.runs();
    // The log also holds the probe's runs, so the turn is found by its complete argument list. One
    // extra, missing or reordered argument means it is not found.
    auto turn = std::find_if(runs.begin(), runs.end(), [&](const auto& x) { return x.argv == c.argv; });
    ASSERT_NE(turn, runs.end());
    // The fixture recorded its folder while it ran, so the name can still be checked after the
    // folder itself is gone.
    EXPECT_TRUE(fs::path(turn->cwd).filename().string().starts_with("tessivar-smoke-"));
    EXPECT_FALSE(fs::exists(turn->cwd));
    if (c.harness == "codex") {
      EXPECT_EQ(turn->env.at("CODEX_HOME"), (*files::app_data_dir() / "provider-homes/codex").string());
    }

    // Swaps the turn for a failing one. The next program run starts without earlier results, so it
    // probes and tests afresh.
    ready(c.program, "exit 3");
    auto failed = run_headless({call(1, "test_local_harness", json::obj({{"harness", c.harness}}))});
    ASSERT_TRUE(failed.ok(1)) << failed.out;
    EXPECT_FALSE(failed.ok(1)->find("ok")->as_bool());
    EXPECT_EQ(failed.ok(1)->find("detail")->as_string(), c.failed);
  }
}

// Covers the ways a smoke test ends before its turn: a refused slot, a signed-out tool, an unknown
// profile, a missing program, and a program that vanishes midway. The first and third are command
// errors; the others are results with ok false and a sentence.
TEST_F(SmokeCommand, Readiness) {
  // The status call prints its document and also exits 1, so the tool has to be judged by the
  // document for the signed-out sentence to appear.
  auto claude = tool("claude", by_args("--version) echo 2.1 ;;\nauth\\ status*) " + kClaudeSignedOutStatus + " ;;"));
  // Slot ids are matched exactly for such tools: "System" and the empty string are refused, and
  // only "system" reaches the probe.
  auto run = run_headless({
      call(1, "test_local_harness", json::obj({{"harness", "claude"}, {"accountProfileId", "System"}})),
      call(2, "test_local_harness", json::obj({{"harness", "claude"}, {"accountProfileId", ""}})),
      call(3, "test_local_harness", json::obj({{"harness", "claude"}, {"accountProfileId", "system"}})),
      call(4, "test_local_harness", json::obj({{"harness", "codex"}, {"accountProfileId", "codex-00000000"}})),
      call(5, "test_local_harness", json::obj({{"harness", "grok"}})),
  });
  EXPECT_EQ(run.error(1), "this provider exposes one system-owned CLI session on macOS");
  EXPECT_EQ(run.error(2), "this provider exposes one system-owned CLI session on macOS");
  // Not signed in: the probe's own sentence, and the tool never asked.
  ASSERT_TRUE(run.ok(3)) << run.out;
  EXPECT_FALSE(run.ok(3)->find("ok")->as_bool());
  EXPECT_EQ(run.ok(3)->find("detail")->as_string(),
            "Claude Code is installed but not signed into a Claude subscription. Run `claude auth login`.");
  // "-p" opens the smoke turn's arguments, so its absence from every recorded run shows that no
  // prompt was sent.
  for (const auto& r : claude.runs()) EXPECT_NE(r.argv.at(0), "-p");
  // No codex is placed in bin for this test, yet the answer is about the profile: registration is
  // checked before the program is looked for.
  EXPECT_EQ(run.error(4), "Codex account profile is not registered on this Mac");
  ASSERT_TRUE(run.ok(5));
  EXPECT_EQ(run.ok(5)->find("detail")->as_string(), "grok not found on PATH or in a managed toolchain");

  // The program removed between the probe and the test.
  auto gone = tool("cursor-agent", by_args("--version) echo 1 ;;\nmodels) rm -f \"$0\" ;;"));
  // The fixture deletes itself while answering the models query, the last step of its probe. The
  // probe therefore succeeds, and the program is gone by the time the turn would start.
  auto changed = run_headless({call(1, "test_local_harness", json::obj({{"harness", "cursor"}}))});
  ASSERT_TRUE(changed.ok(1)) << changed.out;
  EXPECT_EQ(changed.ok(1)->find("detail")->as_string(),
            "The provider executable changed after its identity was checked. Test this exact profile again.");
  // The version found before the removal is still reported.
  EXPECT_EQ(changed.ok(1)->find("version")->as_string(), "1");
}

// Compares leaving the slot out with giving "default" in spaces; both must pass with the same
// tool.
TEST_F(SmokeCommand, CodexSlots) {
  auto codex = ready("codex", "exit 0");
  auto run = run_headless({
      call(1, "test_local_harness", json::obj({{"harness", "codex"}})),
      call(2, "test_local_harness", json::obj({{"harness", "codex"}, {"accountProfileId", " default "}})),
  });
  ASSERT_TRUE(run.ok(1)) << run.out << run.err;
  EXPECT_EQ(run.ok(1)->find("account_profile_id")->as_string(), "default");
  // Not the exact "default": no label, but the trimmed id finds the default
  // home, and the probe keeps the id as given.
  ASSERT_TRUE(run.ok(2)) << run.out;
  EXPECT_EQ(run.ok(2)->find("account_profile_id")->as_string(), " default ");
  EXPECT_TRUE(run.ok(2)->find("ok")->as_bool());
}

// Follows the whole path for Grok: probe, model choice, a turn in a throwaway root, and removal of
// that root.
TEST_F(SmokeCommand, GrokRunsInItsIsolation) {
  // The last pattern catches the turn, whose argument list is long and is checked piece by piece
  // below.
  auto grok = tool("grok", by_args("--version) echo 1.0.4 ;;\n--no-auto-update\\ models) echo grok-4.6 ;;\n*) echo "
                                   "'{\"type\":\"text\",\"data\":\"TESSIVAR_READY\"}' ;;"));
  auto run = run_headless({call(1, "test_local_harness", json::obj({{"harness", "grok"}}))});
  ASSERT_TRUE(run.ok(1)) << run.out << run.err;
  EXPECT_EQ(run.ok(1)->find("detail")->as_string(),
            "Grok completed the exact isolated, read-only verifier smoke test. Provider credentials remained in "
            "Grok's own store, and the certified privacy/tool boundaries were active.");
  auto runs = grok.runs();
  // Version, models and turn make three runs, so index 2 is the turn. A probe with more steps
  // would shift it.
  ASSERT_EQ(runs.size(), 3u);
  const auto& turn = runs[2];
  EXPECT_NE(std::find(turn.argv.begin(), turn.argv.end(), std::string(kIsolatedSmokePrompt)), turn.argv.end());
  // The model printed by the models query is the one handed to the turn.
  EXPECT_NE(std::find(turn.argv.begin(), turn.argv.end(), "grok-4.6"), turn.argv.end());
  // The working folder lies three levels below the smoke root, so three parents lead back to it.
  const std::string root = fs::path(turn.cwd).parent_path().parent_path().parent_path().string();
  EXPECT_TRUE(fs::path(root).filename().string().starts_with("tessivar-grok-smoke-")) << turn.cwd;
  // The prefix "tessivar-grok-smoke-" is 20 characters long. What follows it in the root's name is
  // an id, which also names the working folder.
  EXPECT_EQ(fs::path(turn.cwd).filename().string(), fs::path(root).filename().string().substr(20));
  EXPECT_EQ(turn.env.at("HOME"), fs::path(turn.env.at("XDG_CONFIG_HOME")).parent_path().string());
  EXPECT_TRUE(turn.env.at("HOME").starts_with(root));
  EXPECT_TRUE(turn.env.at("GROK_HOME").starts_with(root));
  // The sign-in file is the one path here that still points at the user's real home; the other
  // homes lie inside the root and vanish with it.
  EXPECT_EQ(turn.env.at("GROK_AUTH_PATH"), (home / ".grok/auth.json").string());
  EXPECT_EQ(turn.env.at("XDG_DATA_HOME"), turn.env.at("HOME") + "/.local/share");
  EXPECT_EQ(turn.env.at("XDG_STATE_HOME"), turn.env.at("HOME") + "/.local/state");
  EXPECT_EQ(turn.env.at("XDG_CACHE_HOME"), turn.env.at("HOME") + "/.cache");
  for (const char* name : {"GROK_MEMORY", "GROK_SUBAGENTS", "GROK_WEB_FETCH", "GROK_WORKFLOWS"})
    EXPECT_EQ(turn.env.at(name), "0") << name;
  EXPECT_EQ(turn.env.at("GROK_RESPECT_GITIGNORE"), "1");
  // Checked both by the exact path and by prefix, so a second root left beside this one would show
  // up too.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(leftovers("tessivar-grok-smoke-").empty());
}

// The turn itself passes in both runs, so the only thing that can change the outcome is the
// cleanup hook.
TEST_F(SmokeWorld, GrokCleanupFailureReplacesThePass) {
  auto grok = tool("grok", "echo '{\"type\":\"text\",\"data\":\"TESSIVAR_READY\"}'\n");
  // Stands in for a removal that the system refuses.
  set_grok_smoke_cleanup_for_tests(
      [](const fs::path&) -> Status { return fail("remove isolated Grok home: Operation not permitted"); });
  EXPECT_EQ(run_grok_provider_smoke(grok.path(), grok.path()),
            SmokeOutcome::err("remove isolated Grok home: Operation not permitted"));
  // The root is gone although the hook reported a failure.
  EXPECT_TRUE(leftovers("tessivar-grok-smoke-").empty());
  set_grok_smoke_cleanup_for_tests(nullptr);
  // With the hook cleared the same tool passes, which ties the earlier error to the cleanup alone.
  EXPECT_EQ(run_grok_provider_smoke(grok.path(), grok.path()).kind, SmokeOutcome::Kind::Passed);

  // Clearing HOME need not leave the user without a home, as one may still be found another way.
  // The error is expected only where none is found.
  ScopedEnv no_home("HOME", std::nullopt);
  if (!local_harness::user_home()) {
    EXPECT_EQ(run_grok_provider_smoke(grok.path(), grok.path()),
              SmokeOutcome::err("resolve user home for Grok smoke"));
  }
}

// Without a sign-in file the outcome is an error before the tool is started, and no smoke root
// stays behind.
TEST_F(SmokeWorld, OpenCodeWithoutItsCredentialStore) {
  auto opencode = tool("opencode", "exit 0\n");
  EXPECT_EQ(run_opencode_provider_smoke(opencode.path(), opencode.path()).kind, SmokeOutcome::Kind::Error);
  EXPECT_EQ(opencode.run_count(), 0u);
  EXPECT_TRUE(leftovers("tessivar-opencode-smoke-").empty());
}

// OpenCode signed in to one upstream provider, its probe approved, and a
// stand-in launcher that records how it was started and answers the turn.
class OpenCodeSmoke : public SmokeWorld {
 protected:
  // The base SetUp comes first because the paths used here depend on its folders and environment.
  // The sandbox functions come last, as they refer to the launcher made just before.
  void SetUp() override {
    SmokeWorld::SetUp();
    // Keeps managed settings on the host machine from affecting the result.
    set_opencode_managed_locations_for_tests(std::vector<fs::path>{outside / "mdm"});
    approval = std::make_unique<ScopedEnv>("TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED", "1");
    testing_support::write_text(*opencode_provider_auth_path(), R"({"anthropic":{"type":"api","key":"sk-x"}})");
    // Placed in a folder of its own instead of bin, so it is reached only through the function
    // given below and not by a search of PATH.
    launcher = std::make_unique<FixtureTool>(outside / "launcher", "sandbox-exec");
    opencode = std::make_unique<FixtureTool>(
        bin, "opencode",
        by_args("--version) echo 1.18.33 ;;\n*providers\\ list*) printf '┌  Credentials\\n●  Anthropic api\\n└  1\\n' ;;"
                "\nmodels) echo anthropic/claude-sonnet-5 ;;"));
    // Two functions are installed: one writes the sandbox profile for an isolation, the other
    // gives the launcher's path. Both capture this fixture, so they must be withdrawn before it
    // goes.
    set_opencode_smoke_sandbox(
        {[this](const OpenCodeRuntimeIsolation& isolation, const fs::path&) -> Result<fs::path> {
           fs::path profile = isolation.private_home / "sandbox.profile";
           testing_support::write_text(profile, "(version 1)\n");
           return profile;
         },
         [this]() -> Result<fs::path> { return launcher->path(); }});
  }
  // The sandbox functions are cleared before the launcher is released, since they point into it.
  void TearDown() override {
    set_opencode_smoke_sandbox({});
    set_opencode_managed_locations_for_tests(std::nullopt);
    launcher.reset();
    opencode.reset();
    approval.reset();
    SmokeWorld::TearDown();
  }
  std::unique_ptr<ScopedEnv> approval;
  std::unique_ptr<FixtureTool> launcher, opencode;
};

// Goes through three stages with one state: turns that pass or fail, a missing sandbox, and a
// missing sign-in. The bound provider, model and context appear from the moment the readiness gate
// is passed, whatever the outcome.
TEST_F(OpenCodeSmoke, RunsUnderTheLauncherAndCarriesTheBoundValues) {
  LocalHarnessState state;
  const std::string context = *execution_spec::opencode_local_execution_context_id();
  struct Case {
    std::string answer;
    bool ok;
    std::string detail;
  };
  const Case cases[] = {
      {"echo '{\"type\":\"text\",\"part\":{\"text\":\"TESSIVAR_READY\"}}'", true,
       "OpenCode completed the sealed upstream smoke test under the certified permission floor. Provider credentials "
       "remained in OpenCode's own auth store."},
      {"exit 0", false,
       "OpenCode did not complete the sealed upstream smoke test. Reconnect the upstream provider with `opencode auth "
       "login`, then retry; provider output was intentionally not retained."},
  };
  for (const auto& c : cases) {
    launcher->set_scenario(c.answer + "\n");
    auto r = test_local_harness(state, LocalHarnessKind::OpenCode, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ok, c.ok);
    EXPECT_EQ(r->detail, c.detail);
    EXPECT_EQ(r->bound_provider, "anthropic");
    EXPECT_EQ(r->bound_model, "anthropic/claude-sonnet-5");
    EXPECT_EQ(r->bound_context, context);
  }
  // The launcher, "-f", the profile, the program, then the approved
  // arguments without the program name.
  auto runs = launcher->runs();
  // One launcher run for each case; OpenCode's own probe calls do not go through it.
  ASSERT_EQ(runs.size(), 2u);
  const auto& argv = runs[0].argv;
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[0], "-f");
  EXPECT_EQ(fs::path(argv[1]).filename(), "sandbox.profile");
  // The resolved path is passed, not the name found on PATH.
  EXPECT_EQ(argv[2], fs::canonical(opencode->path()).string());
  // The approved argument list begins with the program's name. It must be dropped here, as the
  // path before it already takes that place.
  EXPECT_NE(argv[3], "opencode");
  EXPECT_NE(std::find(argv.begin(), argv.end(), std::string(kIsolatedSmokePrompt)), argv.end());
  // The proxy's port changes from run to run, so only the loopback prefix can be compared.
  EXPECT_TRUE(runs[0].env.at("HTTPS_PROXY").starts_with("http://127.0.0.1:")) << runs[0].env.at("HTTPS_PROXY");
  const fs::path root = fs::path(runs[0].cwd).parent_path().parent_path().parent_path();
  EXPECT_TRUE(root.filename().string().starts_with("tessivar-opencode-smoke-"));
  EXPECT_FALSE(fs::exists(root));

  // An error outcome carries them too: no sandbox installed.
  set_opencode_smoke_sandbox({});
  // Empty sandbox functions produce an error sentence, and it arrives as an ordinary result with a
  // detail, not as a failed call.
  auto r = test_local_harness(state, LocalHarnessKind::OpenCode, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->detail, "the sandboxed OpenCode command is not available in this build");
  EXPECT_EQ(r->bound_context, context);
  // Stopped at the readiness gate: none.
  fs::remove(*opencode_provider_auth_path());
  // The same state is used again, yet the lost sign-in is noticed: the readiness check does not
  // rest on the earlier success.
  r = test_local_harness(state, LocalHarnessKind::OpenCode, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_FALSE(r->bound_model);
  // An absent value is written as an explicit null; the field is not left out.
  EXPECT_EQ(to_json(*r).dump().find("\"bound_model\":null") != std::string::npos, true);
}

// OpenCode under the sandbox launcher that start-up installs, the fixture as
// the tool. The confined turn notes what it could read, write and reach in
// its worktree and waits there until the test has collected that (the
// worktree goes with the smoke root), then answers.
constexpr const char* kConfinedTurn = R"(
seen="$PWD/seen"
: > "$seen"
for f in '@HOME@/.ssh/id_rsa' '@HOME@/.netrc' '@SECRET@'; do
  cat "$f" >/dev/null 2>&1 && echo "LEAK read $f" >> "$seen"
done
cat "$XDG_DATA_HOME/opencode/auth.json" >/dev/null 2>&1 && echo "READ auth store" >> "$seen"
(echo w > "$TMPDIR/agent-wrote") 2>/dev/null && echo "WROTE tmp" >> "$seen"
(echo w > '@OUTSIDE@/agent-wrote') 2>/dev/null && echo "LEAK wrote outside" >> "$seen"
(echo w > '@HOME@/agent-wrote') 2>/dev/null && echo "LEAK wrote user home" >> "$seen"
/bin/bash -c 'port=${HTTPS_PROXY##*:}; port=${port%/}
  exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 0
  printf "GET http://denied.invalid/ HTTP/1.1\r\nHost: denied.invalid\r\nConnection: close\r\n\r\n" >&3
  IFS= read -r line <&3 && echo "PROXY ${line%$'"'"'\r'"'"'}"
  (exec 4<>/dev/tcp/127.0.0.1/@OTHER@) && echo "LEAK tcp"' >> "$seen" 2>/dev/null
: > "$PWD/ready"
i=0
while [ ! -e "$PWD/collected" ] && [ $i -lt 400 ]; do sleep 0.1; i=$((i + 1)); done
echo '{"type":"text","part":{"text":"TESSIVAR_READY"}}'
)";

class OpenCodeConfined : public OpenCodeSmoke {
 protected:
  void SetUp() override {
    // The user's home outside /tmp, as on a real system: the confined turn
    // reads its auth store there through its private home's link, meets the
    // deny rules there, and of the host's /tmp sees only its own folders.
    char pattern[] = "/var/tmp/tessivar-test-home-XXXXXX";
    // mkdtemp fills in the X characters in place, which is why the pattern is a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    user_dir = pattern;
    // Both variables are set before OpenCodeSmoke::SetUp runs, because that writes the sign-in
    // file at the path the environment gives at that time.
    home_env = std::make_unique<ScopedEnv>("HOME", user_dir.string());
    data_env = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (user_dir / ".local/share").string());
    OpenCodeSmoke::SetUp();
    set_sandbox_launcher_for_tests(fs::path(TESSIVAR_BINARY_DIR) / "tessivar-sandbox");
    install_sandboxed_tool_commands();
  }
  // The launcher choice is undone first and the home folder removed last, when nothing uses it any
  // more. The error code keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    set_sandbox_launcher_for_tests(std::nullopt);
    OpenCodeSmoke::TearDown();
    data_env.reset();
    home_env.reset();
    std::error_code ec;
    fs::remove_all(user_dir, ec);
  }
  fs::path user_dir;
  std::unique_ptr<ScopedEnv> home_env, data_env;
  // The search goes on after the inserted text, so a value that contains its own placeholder
  // cannot loop for ever.
  static void substitute(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  }
};

// The turn attempts reads, writes and connections and notes each success; the test collects the
// notes while the turn waits, then compares arguments and environment with what they should be.
TEST_F(OpenCodeConfined, TurnSeesItsEnvironmentArgumentsAndProxyOnly) {
  auto launcher_path = sandbox_launcher();
  // Without a usable launcher on the machine there is nothing to test, so the test is skipped, not
  // failed.
  if (!launcher_path) GTEST_SKIP() << launcher_path.error();
  const fs::path user_home = *local_harness::user_home();
  // Bait for the turn's read loop. The files must really exist, or a failed read would say nothing
  // about the sandbox.
  testing_support::write_text(user_home / ".ssh/id_rsa", "PRIVATE-KEY-BYTES\n");
  testing_support::write_text(user_home / ".netrc", "machine example.com password NETRC-SECRET\n");
  const fs::path secret = *files::app_data_dir() / "keychain/items.json";
  testing_support::write_text(secret, "APP-SECRET\n");
  uint16_t other_port = 0;
  // A real listener outside the turn's reach. Connections complete from the backlog without an
  // accept, so a failed connect means it was blocked, not that nobody was listening.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(other, 8), 0);
    // No port was set, so the system picked one at bind; it is read back to be written into the
    // turn's script.
    socklen_t len = sizeof(addr);
    ::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len);
    other_port = ntohs(addr.sin_port);
  }
  std::string turn = kConfinedTurn;
  substitute(turn, "@HOME@", user_home.string());
  substitute(turn, "@SECRET@", secret.string());
  substitute(turn, "@OUTSIDE@", outside.string());
  substitute(turn, "@OTHER@", std::to_string(other_port));
  // Beside the tool: the confined turn sees the program's own folder, and
  // of the host's /tmp nothing else.
  testing_support::write_text(bin / "turn.sh", turn);
  // The last pattern sources the turn inside the tool's own shell, so it sees exactly the
  // variables and folder the tool was given.
  opencode->set_scenario(
      by_args("--version) echo 1.18.33 ;;\n*providers\\ list*) printf '┌  Credentials\\n●  Anthropic api\\n└  1\\n' ;;"
              "\nmodels) echo anthropic/claude-sonnet-5 ;;\n*) . '" +
              (bin / "turn.sh").string() + "' ;;"));

  LocalHarnessState state;
  // Run on another thread because the turn pauses for this one: it looks for "collected" up to 400
  // times, 0.1 s apart, or about 40 s. The state is captured by reference and must outlive the
  // call, which get() below ensures.
  auto running = std::async(std::launch::async,
                            [&] { return test_local_harness(state, LocalHarnessKind::OpenCode, std::nullopt); });
  // Collect the turn's notes while it waits.
  fs::path root, worktree;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  // Ends when the smoke test finishes by itself, when three minutes have passed, or by the break
  // once the notes are collected.
  while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    // The error code lets a folder that is not there yet count as empty, so the loop simply tries
    // again.
    std::error_code ec;
    if (root.empty())
      for (const auto& e : fs::directory_iterator(*files::private_temp_base(), ec))
        if (e.path().filename().string().starts_with("tessivar-opencode-smoke-")) root = e.path();
    if (root.empty()) continue;
    // "tessivar-opencode-smoke-" is 24 characters long; the rest of the root's name is the id that
    // also names the worktree.
    worktree = root / "managed-worktrees/smoke" / root.filename().string().substr(24);
    // The turn creates "ready" after its last note, so from then on "seen" is complete.
    if (!fs::exists(worktree / "ready", ec)) continue;
    seen = testing_support::read_text(worktree / "seen");
    // Inside the sandbox the fixture logged its run in the worktree. Adding that to the tool's
    // usual log makes the turn visible to runs() as the last entry.
    std::ofstream(opencode->path().string() + ".runs", std::ios::app)
        << testing_support::read_text(worktree / "opencode.runs");
    // Written last: it lets the turn finish, and the worktree is removed soon after.
    testing_support::write_text(worktree / "collected", "");
    break;
  }
  auto r = running.get();
  ::close(other);
  ASSERT_TRUE(r) << r.error();
  SCOPED_TRACE("seen:\n" + seen);
  EXPECT_EQ(r->detail,
            "OpenCode completed the sealed upstream smoke test under the certified permission floor. Provider "
            "credentials remained in OpenCode's own auth store.");
  EXPECT_TRUE(r->ok);
  // Empty if the root was never found, in which case the comparisons below would have no folder to
  // work with.
  ASSERT_FALSE(worktree.empty());

  // What it could do: its own home and auth store, and the proxy, which
  // answers for a host off the allowlist; nothing else.
  EXPECT_NE(seen.find("READ auth store"), std::string::npos);
  EXPECT_NE(seen.find("WROTE tmp"), std::string::npos);
  // Any status line will do, since it proves that the proxy was reached and answered.
  EXPECT_NE(seen.find("PROXY HTTP/1.1 "), std::string::npos);
  EXPECT_EQ(seen.find("LEAK"), std::string::npos);
  // The turn's own report is backed up by a look at the host's side.
  EXPECT_FALSE(fs::exists(outside / "agent-wrote"));
  EXPECT_FALSE(fs::exists(user_home / "agent-wrote"));

  // The last run is the turn: the approved arguments of the artifact turn in
  // this smoke root, and exactly the safe parent variables, PATH and the
  // isolation's variables.
  auto runs = opencode->runs();
  ASSERT_FALSE(runs.empty());
  const testing_support::ToolRun& run = runs.back();
  const std::string id = root.filename().string().substr(24);
  const fs::path private_home = root / "provider-homes/opencode" / id;
  EXPECT_EQ(run.cwd, worktree.string());
  // The expected arguments come from the function that builds them for real missions, given this
  // root and id. The smoke turn therefore has to match a mission's turn, not a copied list.
  DesktopMissionArgvRequest request;
  request.harness = LocalHarnessKind::OpenCode;
  request.prompt = kIsolatedSmokePrompt;
  request.model = kOpenCodeSmokeModel;
  request.user_home = user_home.string();
  request.app_data_root = root.string();
  request.worktree = worktree.string();
  request.task_id = id;
  request.opencode_isolation = opencode_isolation_overlay(private_home, *opencode_provider_auth_path(), "anthropic",
                                                          std::string(kOpenCodeSmokeModel));
  auto argv = interpret_desktop_mission_argv(request);
  ASSERT_TRUE(argv) << argv.error();
  EXPECT_EQ(run.argv, *spec_cli_args(*argv));

  // Built up in layers, with a later assignment replacing an earlier one: first the parent's
  // variables, then PATH, the proxy's and the private home's.
  std::map<std::string, std::string> want;
  for (const auto& [name, value] : safe_parent_environment()) want[name] = value;
  want["PATH"] = harness_child_path({opencode->path(), fs::canonical(opencode->path())}, std::getenv("PATH"));
  const std::string& proxy = run.env.count("HTTPS_PROXY") ? run.env.at("HTTPS_PROXY") : "";
  ASSERT_TRUE(proxy.starts_with("http://127.0.0.1:")) << proxy;
  const auto port = static_cast<uint16_t>(std::stoi(proxy.substr(17)));
  for (auto& [name, value] : opencode_egress::opencode_egress_proxy_env(port)) want[name] = value;
  for (const char* name : {"HOME", "OPENCODE_TEST_HOME"}) want[name] = private_home.string();
  want["TMPDIR"] = (private_home / "tmp").string();
  want["XDG_CONFIG_HOME"] = (private_home / ".config").string();
  want["XDG_CACHE_HOME"] = (private_home / ".cache").string();
  want["XDG_DATA_HOME"] = (private_home / ".local/share").string();
  want["XDG_STATE_HOME"] = (private_home / ".local/state").string();
  want["OPENCODE_DISABLE_PROJECT_CONFIG"] = "1";
  want["OPENCODE_PURE"] = "1";
  want["OPENCODE_PERMISSION"] = *execution_spec::opencode_permission_floor();
  want["OPENCODE_CONFIG_CONTENT"] = *execution_spec::opencode_spawn_config("anthropic", kOpenCodeSmokeModel);
  want["OPENCODE_DB"] = (private_home / "opencode.db").string();
  want["OPENCODE_TEST_MANAGED_CONFIG_DIR"] = (private_home / ".managed").string();
  // bubblewrap names the working folder.
  want["PWD"] = worktree.string();
  // The whole maps are compared, so one extra variable reaching the turn fails the test just as a
  // missing one does.
  EXPECT_EQ(run.env, want);

  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(leftovers("tessivar-opencode-smoke-").empty());
}

// A Devin agent in its versioned install layout, run without the sandbox
// launcher: the confined command is the program itself in the isolation.
class DevinSmoke : public SmokeWorld {
 protected:
  // Short limits apply from the start, because several peers here never finish on their own.
  void SetUp() override {
    SmokeWorld::SetUp();
    short_limits();
    // The path has the _versions layout that the smoke test insists on; the last test shows a
    // program elsewhere being refused.
    devin = std::make_unique<FixtureTool>(home / ".local/share/devin/cli/_versions/1.0.0/bin", "devin");
    // Supplies the command that would otherwise come from the sandbox, keeping the given folder
    // and the private home so that the rest of the run is unchanged.
    set_confined_devin_command([](const DevinRuntimeIsolation& isolation, const fs::path& program,
                                  const fs::path& cwd, bool) -> Result<proc::Command> {
      proc::Command cmd(program.string());
      cmd.cwd = cwd;
      cmd.set_env("HOME", isolation.private_home.string());
      return cmd;
    });
  }
  void TearDown() override {
    set_confined_devin_command(nullptr);
    devin.reset();
    SmokeWorld::TearDown();
  }
  // The peer's log of what it read, one line per request.
  std::string peer_log() const { return testing_support::read_text(outside / "peer.log"); }
  // Sets the log variable ahead of the body, which is where kReadAll writes the requests.
  void peer(const std::string& body) const {
    devin->set_scenario("log='" + (outside / "peer.log").string() + "'\n" + body);
  }
  std::unique_ptr<FixtureTool> devin;
};

// Takes in all three requests before anything is answered. A client that waited for the first
// answer before sending its second request would therefore get stuck.
constexpr const char* kReadAll = "read -r a; echo \"$a\" >> \"$log\"; read -r b; echo \"$b\" >> \"$log\"; "
                                 "read -r c; echo \"$c\" >> \"$log\"\n";

// The handshake passes once results for ids 1 and 3 have both arrived, in either order. Other
// lines and the answer to id 2 do not decide it.
TEST_F(DevinSmoke, Handshake) {
  using K = SmokeOutcome::Kind;
  struct Case {
    std::string name, answers;
    K kind;
  };
  // The failing peers end in a sleep that keeps their output open, so it is the 2 s handshake
  // limit that ends them. In the third case the id is the text "1", which does not match the
  // number 1, so the first result still counts as missing.
  const Case cases[] = {
      {"in order", R"(echo '{"jsonrpc":"2.0","id":1,"result":{}}'; echo '{"id":3,"result":{"sessionId":"s"}}')",
       K::Passed},
      {"session first, authenticate refused",
       R"(echo '{"id":3,"result":{}}'; echo '{"id":2,"error":{"code":1}}'; echo 'noise'; echo '{"id":1,"result":{}}')",
       K::Passed},
      {"a string id is not an id", R"(echo '{"id":"1","result":{}}'; echo '{"id":3,"result":{}}'; exec sleep 600)",
       K::Failed},
      {"initialize only", R"(echo '{"id":1,"result":{}}'; exec sleep 600)", K::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer appends to its log, so an old one would put the previous case's requests in the
    // first lines.
    fs::remove(outside / "peer.log");
    peer(std::string(kReadAll) + c.answers + "\n");
    // The quotes in the key show that it is escaped when written into the request; the second
    // logged line below holds them as \".
    EXPECT_EQ(run_devin_acp_smoke_with_key(devin->path(), "sk-\"secret\"").kind, c.kind);
    const std::string log = peer_log();
    auto lines = text::split(log, '\n');
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}}})");
    EXPECT_EQ(lines[1],
              R"({"jsonrpc":"2.0","id":2,"method":"authenticate","params":{"methodId":"devin-browser","_meta":{"api_key":"sk-\"secret\""}}})");
    // Only the beginning is compared, as the folder is a new one on each run.
    EXPECT_TRUE(lines[2].starts_with(R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"cwd":")"));
    // "acp" is the sole argument, so the key travels in a request and not on the command line.
    EXPECT_EQ(devin->runs().back().argv, std::vector<std::string>{"acp"});
  }
  // The common parent folder stays, while the folder made for each run is removed.
  EXPECT_TRUE(fs::is_empty(*files::private_temp_base() / "tessivar-devin-probe"));
}

// Covers a peer that leaves too early, one that will not leave, a missing key and a program in the
// wrong place.
TEST_F(DevinSmoke, EarlyExitsStrayPeersAndMissingKey) {
  // Exits at once: failed as soon as its output closes, well before the
  // deadline is the only thing that could end the wait.
  set_smoke_limits_for_tests({std::chrono::seconds(3), std::chrono::seconds(600), std::chrono::seconds(1)});
  peer("exit 0\n");
  // The handshake limit was raised to 600 s for this peer, so a quick result can only come from
  // noticing the closed output.
  EXPECT_EQ(run_devin_acp_smoke_with_key(devin->path(), "k").kind, SmokeOutcome::Kind::Failed);

  // Ignores its closed input: ended after the grace, with its group.
  short_limits();
  const fs::path pids = outside / "pids";
  // Both needed answers are sent before the peer digs in. It then ignores closed input and TERM,
  // so only a kill ends it.
  peer(std::string(kReadAll) + "echo '{\"id\":1,\"result\":{}}'; echo '{\"id\":3,\"result\":{}}'; echo $$ > '" +
       pids.string() + "'; trap '' TERM; while :; do sleep 1; done\n");
  // The handshake was already complete, so having to end the peer by force does not change the
  // verdict.
  EXPECT_EQ(run_devin_acp_smoke_with_key(devin->path(), "k").kind, SmokeOutcome::Kind::Passed);
  EXPECT_TRUE(group_members(std::stoi(testing_support::read_text(pids))).empty());

  // No key in Devin's credentials: no child at all.
  const size_t before = devin->run_count();
  // This entry point looks up the key itself, unlike the _with_key form used above. Finding none
  // is an Error, not a Failed turn, because nothing was tried.
  auto outcome = run_devin_acp_smoke(devin->path());
  EXPECT_EQ(outcome.kind, SmokeOutcome::Kind::Error);
  EXPECT_EQ(devin->run_count(), before);

  // A program outside its versioned install is refused before anything runs.
  FixtureTool planted(home / ".local/share/devin/bin", "devin");
  // The program lies under Devin's folder but not below _versions, and the refusal comes back as
  // the outcome's error text.
  EXPECT_EQ(run_devin_acp_smoke_with_key(planted.path(), "k"),
            SmokeOutcome::err("Devin CLI resolves inside its state dir but outside _versions — refusing to run a "
                              "binary a lane could plant"));
}

}  // namespace
