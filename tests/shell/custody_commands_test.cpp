// The custody and Claude guardrail commands, through the headless bridge,
// for a task restored from the task file.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "support/program.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"

namespace custody_commands_test {
namespace {

namespace fs = std::filesystem;
using testing_support::call;
using testing_support::file_mode;
using testing_support::read_text;
using testing_support::run_headless;

// 64 hex digits, shared by the saved binding and the refresh request so that the two agree.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A task file holding task "t1", bound and in an artifact turn.
fs::path save_task() {
  // The worktree sits one level down, in wts, because guard files land beside it: for wts/t1 the
  // lease is wts/.tessivar-guards/t1/lease.json.
  const fs::path wt = testing_support::make_temp_dir("e2e") / "wts" / "t1";
  local_harness::PersistedTask saved =
      testing_support::task_record("t1", wt.parent_path() / "repo", wt, "tv/wi-1", std::string(40, 'a'));
  saved.execution_binding = local_harness::LocalExecutionBindingV1{1, "attempt-1", "plan-1", kDigest, 5};
  saved.execution_mode = local_harness::LocalExecutionMode::Artifact;
  local_harness::LocalHarnessState state;
  testing_support::insert_saved_task(state, std::move(saved));
  // The state object ends with this function, so the task reaches the program through what persist
  // writes. EXPECT is used because ASSERT needs a function returning void.
  EXPECT_TRUE(state.persist());
  return wt;
}

TEST(CustodyCommands, ClaudeGuardrailPathsAndHook) {
  save_task();
  const fs::path data = *files::app_data_dir();
  // Answers are looked up by the id given as each call's first argument, and the two refused calls
  // must still leave the exit code at 0.
  auto run = run_headless(
      {call(1, "claude_guardrail_paths", json::obj({{"taskId", "t1"}})),
       call(2, "claude_guardrail_paths", json::obj({{"taskId", "x"}})),
       call(3, "write_claude_safety_hook", json::obj({{"taskId", "x"}, {"hookScript", "h"}, {"settingsJson", "s"}}))});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.ok(1)) << run.out;
  EXPECT_EQ(run.ok(1)->dump(),
            json::obj({{"hookPath", (data / "claude-guardrails" / "t1" / "deny-destructive-bash.sh").string()},
                       {"heavyVerificationQueueRoot", (data / "heavy-verification-queue").string()}})
                .dump());
  EXPECT_EQ(file_mode(data / "claude-guardrails" / "t1"), 0700u);
  EXPECT_EQ(file_mode(data / "claude-guardrails"), 0700u);
  // Asking for the paths creates the task's directory but not the hook file that the answer names.
  EXPECT_TRUE(fs::is_empty(data / "claude-guardrails" / "t1"));
  EXPECT_EQ(run.error(2), "task x not found");
  EXPECT_EQ(run.error(3), "task x not found");
  EXPECT_FALSE(fs::exists(data / "claude-guardrails" / "x"));

  // The three escaped bytes are an em dash in UTF-8. Both texts are compared exactly, so a changed
  // encoding, or a final newline added to the settings, would show.
  const std::string script = "#!/bin/sh\n# deny \xE2\x80\x94 everything\nexit 2\n";
  const std::string settings = "{\n  \"hooks\": {}\n}";
  // Each pair goes through a new run of the program, so the second write must replace files
  // already on disk rather than keep or extend them.
  for (const auto& [hook, text] : {std::pair{std::string("first"), std::string("{}")}, std::pair{script, settings}}) {
    run = run_headless({call(1, "write_claude_safety_hook",
                             json::obj({{"taskId", "t1"}, {"hookScript", hook}, {"settingsJson", text}}))});
    ASSERT_TRUE(run.ok(1)) << run.out << run.err;
    EXPECT_EQ(run.ok(1)->dump(), "null");
  }
  EXPECT_EQ(read_text(data / "claude-guardrails" / "t1" / "deny-destructive-bash.sh"), script);
  EXPECT_EQ(file_mode(data / "claude-guardrails" / "t1" / "deny-destructive-bash.sh"), 0700u);
  EXPECT_EQ(read_text(data / "claude-guardrails" / "t1" / "settings.json"), settings);
}

TEST(CustodyCommands, RevokeAndRefreshAreServed) {
  const fs::path wt = save_task();
  auto run = run_headless({
      call(1, "revoke_local_custody_lease", json::obj({{"taskId", "t1"}})),
      call(2, "refresh_local_custody_lease",
           json::obj({{"taskId", "t1"},
                      {"contextUrl", "http://app.tessivar.io/api/agent-sessions/s/context"},
                      {"contextToken", "secret-token"},
                      {"executionBinding", json::arr({1, "attempt-1", "plan-1", kDigest, 5})}})),
      call(3, "revoke_local_custody_lease", json::obj({{"taskId", "nope"}})),
  });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.ok(1)) << run.out << run.err;
  // Revoking shows as an expiry of 0. The file is read after the whole run, so it also shows that
  // the refused refresh left no later expiry.
  EXPECT_NE(read_text(wt.parent_path() / ".tessivar-guards" / "t1" / "lease.json").find("\"expires_at_unix\": 0,"),
            std::string::npos);
  EXPECT_EQ(run.error(2), "local custody authority must come from the trusted Tessivar context endpoint");
  EXPECT_EQ(run.error(3), "task nope not found");
  // The token must stay out of both streams, and so out of the refusal text too.
  EXPECT_EQ(run.out.find("secret-token"), std::string::npos);
  EXPECT_EQ(run.err.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace custody_commands_test
