// Cloud operations against the fixture agent (tests/fixtures/bin/devin),
// copied into a folder of the test's own that is put on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cloud/cloud_runner.hpp"
#include "core/text.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using devin_cloud::CloudTimings;
using worktree_tests::ScopedEnv;

// The accepted form: "devin-" and 32 hex digits, here 16 with lower-case and 16 with upper-case
// letters, so both cases are exercised.
constexpr const char* kSid = "devin-0123456789abcdef0123456789ABCDEF";

// The fixture on a PATH of its own (plus the system folders its script
// needs), with a scenario beside it.
struct FixtureDevin {
  // Must stay declared before path, whose initialiser reads it; members are initialised in the
  // order of their declaration.
  fs::path dir = testing_support::make_temp_dir("cloudbin");
  ScopedEnv path{"PATH", dir.string() + ":/usr/bin:/bin"};

  explicit FixtureDevin(const std::string& scenario) {
    fs::copy_file(testing_support::fixture_bin("devin"), dir / "devin");
    ::chmod((dir / "devin").c_str(), 0755);
    testing_support::write_text(dir / "devin.scenario", scenario);
  }
  // An absent log reads as empty text, which is how a test shows that no run was started. The log
  // lies in this fixture's own folder, so two fixtures in one test do not mix their runs.
  std::string log() const {
    std::error_code ec;
    return fs::exists(dir / "devin.log", ec) ? testing_support::read_text(dir / "devin.log") : "";
  }
  // The process ids of the runs, in order.
  std::vector<pid_t> starts() const {
    // A run logs "start " and its process id; the number begins at offset 6, so "start 4242" gives
    // 4242.
    std::vector<pid_t> pids;
    // Held in a named variable because a temporary made in the loop header could be destroyed
    // before the loop body runs, leaving any pieces that point into it dangling.
    const std::string text = log();
    for (auto line : text::split(text, '\n'))
      if (line.starts_with("start ")) pids.push_back(std::stoi(std::string(line.substr(6))));
    return pids;
  }
  // Counts the logged lines that begin with "< ", the messages the agent read, and contain the
  // needle. A line counts once however often the needle occurs in it.
  size_t received(std::string_view needle) const {
    size_t n = 0;
    const std::string text = log();
    for (auto line : text::split(text, '\n'))
      if (line.starts_with("< ") && line.find(needle) != std::string_view::npos) ++n;
    return n;
  }
};

// Whether any live (not zombie) process is still in the group, waiting up
// to a generous bound for killed members to go.
bool group_gone(pid_t pgid) {
  // 400 rounds with pauses of 50 ms give about 20 seconds before the answer is false.
  for (int i = 0; i < 400; ++i) {
    bool alive = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string stat;
      try {
        stat = testing_support::read_text(entry.path() / "stat");
      } catch (...) {
        // Entries of /proc that are not processes have no such file, and a process may end between
        // the listing and the read. Neither is a live member of the group.
        continue;
      }
      // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
      // are counted from the last one: "12 (a) b) S 1 12" leaves S, 1, 12.
      size_t paren = stat.rfind(')');
      if (paren == std::string::npos) continue;
      auto fields = text::split_whitespace(std::string_view(stat).substr(paren + 1));
      // state, ppid, pgrp
      if (fields.size() > 2 && fields[0] != "Z" && fields[2] == std::to_string(pgid)) alive = true;
    }
    if (!alive) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Scenarios put this in front so that the handshake succeeds. A scenario without it leaves
// initialize unanswered, which the retry test relies on.
const std::string kInit = "on_initialize() { reply '{\"protocolVersion\":1}'; }\n";

TEST(CloudRunner, CapacityCountsWhatTheListReports) {
  // Both sessions are running, one on the max and one on the pro version, and both count towards
  // the 2.
  FixtureDevin devin(kInit + R"(on_session_list() { reply '{"sessions":[)"
                             R"({"sessionId":"a","_meta":{"devin.ai/sessionStatus":"running","devin.ai/devinVersionOverride":"devin-swe-2-max"}},)"
                             R"({"sessionId":"b","_meta":{"devin.ai/sessionStatus":"running","devin.ai/devinVersionOverride":"devin-swe-2-pro"}}]}'; })"
                             "\n");
  EXPECT_EQ(devin_cloud::devin_cloud_capacity().dump(), R"({"kind":"capacity","runningSwe2":2,"cap":5})");
  const auto log = devin.log();
  EXPECT_NE(log.find(" acp --cloud cwd="), std::string::npos) << log;
  auto cwd = devin_cloud::cloud_cwd();
  ASSERT_TRUE(cwd);
  // The line break in the needle pins the whole path; a longer folder that merely begins with it
  // would not match.
  EXPECT_NE(log.find("cwd=" + *cwd + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\neof\n"), std::string::npos) << log;  // its input was closed
}

TEST(CloudRunner, WithoutTheAgentProgramTheOperationFailsAsAnOutcome) {
  // PATH is this one empty folder, without the system folders, so no installed program can be
  // picked up from it.
  auto empty = testing_support::make_temp_dir("nodevin");
  ScopedEnv path("PATH", empty.string());
  EXPECT_EQ(devin_cloud::devin_cloud_capacity().dump(),
            R"({"kind":"failed","message":"devin not found on PATH or in a managed toolchain"})");
}

TEST(CloudRunner, ARefusedDispatchStopsTheSessionItCreated) {
  // The new session echoes devin-swe-2 and offers nothing else, while the dispatch asks for
  // devin-swe-2-max. The load, prompt and list handlers are there for the stop that follows the
  // refusal.
  const std::string scenario =
      kInit + std::string(R"(on_session_new() { reply '{"sessionId":")") + kSid +
      R"(","configOptions":[{"id":"devin_version","currentValue":"devin-swe-2","options":[{"value":"devin-swe-2"}]}]}'; }
on_session_load() { reply '{}'; }
on_session_prompt() { reply '{}'; }
on_session_list() { reply '{"sessions":[{"sessionId":")" +
      kSid + R"("}]}'; }
)";
  FixtureDevin devin(scenario);
  auto answer = devin_cloud::devin_cloud_dispatch("  brief", "o/n");
  ASSERT_TRUE(answer) << answer.error();
  // orphanArchived is not among the keys to_json writes for this kind; the dispatch adds it to
  // report that the session it left behind was archived.
  EXPECT_EQ(answer->dump(), R"({"kind":"version_unavailable","sessionId":")" + std::string(kSid) +
                                R"(","requested":"devin-swe-2-max","echoed":"devin-swe-2","orphanArchived":true})");
  // One run creates the session and a second one ends it, with one cancel and one archive prompt
  // between them.
  EXPECT_EQ(devin.starts().size(), 2u);
  EXPECT_EQ(devin.received(R"("method":"session/cancel")"), 1u);
  EXPECT_EQ(devin.received(R"("text":"/archive")"), 1u);

  // Refused before a session existed: nothing to stop, no key.
  FixtureDevin promo(kInit +
                     R"(on_session_new() { reply_error '{"code":-32001,"message":"2 SWE-2 sessions running"}'; })" "\n");
  // The second fixture has put its own folder first on PATH, so this call reaches the refusing
  // agent although the first fixture is still alive.
  answer = devin_cloud::devin_cloud_dispatch("brief", "o/n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"kind":"promo_capacity_full","sessionId":null,"message":"2 SWE-2 sessions running"})");
  EXPECT_EQ(promo.starts().size(), 1u);
}

TEST(CloudRunner, ArgumentFaultsAnswerTheirTextAndStartNothing) {
  FixtureDevin devin(kInit);
  struct Row {
    std::string text;
    bool valid;
  };
  // Each refused row breaks one thing: a digit too few, a digit too many, another prefix, a letter
  // that is not hex.
  const Row sessions[] = {
      {kSid, true},
      {"devin-" + std::string(31, 'a'), false},
      {"devin-" + std::string(33, 'a'), false},
      {"devon-" + std::string(32, 'a'), false},
      {"devin-" + std::string(31, 'a') + "g", false},
  };
  for (const auto& row : sessions) EXPECT_EQ(devin_cloud::is_session_id(row.text), row.valid) << row.text;
  using SessionCommand = Result<json::Value> (*)(const std::string&);
  // Poll and stop share one signature, so one loop shows that both refuse a 31-digit id with the
  // same text.
  for (SessionCommand op : {devin_cloud::devin_cloud_poll_cmd, devin_cloud::devin_cloud_stop_cmd})
    EXPECT_EQ(op("devin-" + std::string(31, 'a')).error(), "invalid Devin Cloud session id");
  // Valid means one slash with a non-empty ASCII name on either side; dots, dashes and underscores
  // pass, while spaces and accented letters do not.
  const Row repos[] = {{"owner/name", true},  {"my.org/repo_1", true}, {"a-b/c-d", true},   {"owner/name/extra", false},
                       {"/name", false},      {"owner/", false},       {"own er/n", false}, {"ownér/n", false},
                       {"owner", false}};
  for (const auto& row : repos) {
    EXPECT_EQ(devin_cloud::require_repository_full_name(row.text).has_value(), row.valid) << row.text;
    // Just the refused names go to the dispatch. A valid one would start the agent and spoil the
    // empty-log check at the end.
    if (!row.valid) {
      EXPECT_EQ(devin_cloud::devin_cloud_dispatch_cmd("brief", row.text).error(),
                "repository must be an exact GitHub owner/name identity");
    }
  }
  // The repository is valid here, so the error can come from the brief alone, which is empty once
  // its white space is disregarded.
  EXPECT_EQ(devin_cloud::devin_cloud_dispatch_cmd(" \t\n", "o/n").error(), "Devin Cloud brief is empty");
  EXPECT_EQ(devin.log(), "");
}

TEST(CloudRunner, AnUnansweredInitializeIsTriedThreeTimesAndEveryGroupEnds) {
  // A grandchild holds standard output open in the agent's group.
  FixtureDevin devin("sleep 300 &\n");
  CloudTimings t;
  // Applies to each attempt, so the three attempts take about 6 seconds together.
  t.initialize_watchdog = std::chrono::seconds(2);
  auto outcome = devin_cloud::run_cloud_op(acp_cloud::CloudOp::Capacity{}, t);
  EXPECT_EQ(acp_cloud::to_json(outcome).dump(),
            R"x({"kind":"failed","message":"devin acp --cloud never answered initialize (3 attempts)"})x");
  auto pids = devin.starts();
  ASSERT_EQ(pids.size(), 3u);
  // The logged process id is used as the group id, which fits only if each run leads a process
  // group of its own. The sleeping grandchild inherits that group and must be gone as well.
  for (pid_t pid : pids) EXPECT_TRUE(group_gone(pid)) << pid;
  EXPECT_EQ(devin.received(R"("method":"initialize")"), 3u);
}

TEST(CloudRunner, AnOperationPastItsDeadlineEndsItsChild) {
  // Initialize is answered but the scenario has no handler for the session list, so it is the
  // deadline of the whole operation that runs out, not the watchdog.
  FixtureDevin devin(kInit);
  CloudTimings t;
  t.capacity_deadline = std::chrono::seconds(2);
  auto outcome = devin_cloud::run_cloud_op(acp_cloud::CloudOp::Capacity{}, t);
  EXPECT_EQ(acp_cloud::to_json(outcome).dump(),
            R"({"kind":"failed","message":"devin acp --cloud did not finish within 2s"})");
  auto pids = devin.starts();
  // Unlike an unanswered initialize, a missed deadline is not tried again.
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(group_gone(pids[0]));
}

TEST(CloudRunner, AChildThatLeavesRightAfterTheDecidingAnswerStillGivesIt) {
  // The answer and the exit come together; a straggler it started is ended
  // with its group.
  FixtureDevin devin(kInit + "sleep 300 &\n" + R"(on_session_list() { reply '{"sessions":[]}'; exit 0; })" + "\n");
  // The sleeping straggler still holds the output open, so the runner has to settle on the answer
  // it read and cannot wait for the output to end.
  EXPECT_EQ(devin_cloud::devin_cloud_capacity().dump(), R"({"kind":"capacity","runningSwe2":0,"cap":5})");
  auto pids = devin.starts();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(group_gone(pids[0]));

  // Output that ends with nothing decided, and lines that are not UTF-8
  // on the way, which are read past.
  FixtureDevin early("printf 'bad \\377\\376 line\\n'\n" + kInit + "on_session_list() { exit 0; }\n");
  EXPECT_EQ(devin_cloud::devin_cloud_capacity().dump(),
            R"({"kind":"failed","message":"devin acp --cloud exited before the operation finished"})");
  // The two octal escapes give the bytes 0xFF and 0xFE, which never occur in UTF-8. That the list
  // request still reached the agent shows the bad line did not end the conversation.
  EXPECT_EQ(early.received(R"("method":"session/list")"), 1u);
}

TEST(CloudRunner, PollReplaysTheSessionAndReadsItsResult) {
  const std::string sha(40, 'c');
  // The update's text carries the result as JSON inside a JSON string. Once decoded it reads
  // TESSIVAR_RESULT {"branch":"tessivar/x","sha":"ccc…"}, and that line is what the poll turns
  // into its result. The reply to the load comes last, after the replayed messages.
  FixtureDevin devin(kInit + R"(on_session_list() { reply '{"sessions":[{"sessionId":")" + kSid +
                     R"(","_meta":{"devin.ai/statusEnum":"blocked"}}]}'; }
on_session_load() {
  send '{"jsonrpc":"2.0","id":41,"method":"session/request_permission","params":{}}'
  send '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"TESSIVAR_RESULT {\"branch\":\"tessivar/x\",\"sha\":\")" +
                     sha + R"(\"}"}}}}'
  reply '{}'
}
)");
  auto answer = devin_cloud::devin_cloud_poll_cmd(kSid);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("result")->dump(), R"({"branch":"tessivar/x","sha":")" + sha + R"("})");
  EXPECT_EQ(answer->find("statusEnum")->dump(), R"("blocked")");
  // The agent's own request must be answered under its id, 41. The answer is a cancellation, so
  // polling a session grants no permission.
  EXPECT_EQ(devin.received(R"({"jsonrpc":"2.0","id":41,"result":{"outcome":{"outcome":"cancelled"}}})"), 1u);
}

}  // namespace
