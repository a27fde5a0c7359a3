/*
 * Exercises the two checks that decide whether a harness may be launched: verify_cli and
 * verify_provider_account_seal. Scripted command-line tools answer the probes, and their run
 * counts show whether a check was settled without starting a process. The seal tests begin with a
 * seal that agrees with kClaudeStatus, then alter the seal or the tool's answer, so that a refusal
 * can be traced to a single cause.
 */
#include "local_harness/discovery/spawn_checks.hpp"

#include <gtest/gtest.h>

#include "local_harness/runtime/harness_state.hpp"
#include "probe_fixture.hpp"

namespace {

using namespace local_harness;
using namespace discovery_tests;

const std::string kClaudeStatus =
    R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max","email":"a@b.c"})";

// The status is pasted between single quotes in a shell script, so it must not contain an
// apostrophe; the double quotes of the JSON survive untouched.
std::string claude_scenario(const std::string& status) {
  return by_args("--version) echo 2.1.328 ;;\n*) echo '" + status + "' ;;");
}

class SpawnChecks : public ProbeWorld {
 protected:
  // The email and plan must agree with kClaudeStatus, because the profile id is derived from them.
  // Changing one without the other turns the accepted seal into a mismatch.
  SealedProviderAccount claude_seal() const {
    auto profile = qualified_account_profile(LocalHarnessKind::Claude, "claude_auth_status", "a@b.c", "max");
    return SealedProviderAccount{1, "anthropic", *profile->profile_id, "max", "claude_auth_status", "fail_closed"};
  }
  Status seal(LocalHarnessKind kind, const std::optional<SealedProviderAccount>& s,
              const std::optional<fs::path>& codex_home = std::nullopt,
              const std::optional<std::string>& profile = std::nullopt) {
    return verify_provider_account_seal(state, kind, codex_home, profile, s);
  }
  LocalHarnessState state;
};

TEST_F(SpawnChecks, ToolReadiness) {
  // The version call succeeds and everything else fails, so the text on standard error has to come
  // from the model listing, and it ends up in the middle of the message.
  auto cursor = tool("cursor-agent", by_args("--version) echo 1 ;;\n*) echo 'login first' >&2; exit 1 ;;"));
  EXPECT_EQ(verify_cli(state, LocalHarnessKind::Cursor, std::nullopt).error(),
            "Cursor Agent cannot discover models with provider-owned login: login first. Run `cursor-agent login`.");
  EXPECT_EQ(verify_cli(state, LocalHarnessKind::Devin, std::nullopt).error(),
            "devin not found on PATH or in a managed toolchain");
  tool("claude", "exit 2\n");  // a failed version probe is "unknown": launch goes on
  EXPECT_TRUE(verify_cli(state, LocalHarnessKind::Claude, std::nullopt));
}

TEST_F(SpawnChecks, SealsOnlyWhereTheyBelong) {
  // No probe runs for the kinds that take no seal.
  auto grok = tool("grok");
  // Grok passes without a seal, Devin and Cursor refuse one that is offered, and OpenCode below is
  // refused for lacking one.
  EXPECT_TRUE(seal(LocalHarnessKind::Grok, std::nullopt));
  EXPECT_EQ(seal(LocalHarnessKind::Devin, claude_seal()).error(),
            "provider account seal is not valid for this harness");
  EXPECT_EQ(seal(LocalHarnessKind::Cursor, claude_seal()).error(),
            "provider account seal is not valid for this harness");
  EXPECT_EQ(grok.run_count(), 0u);
  EXPECT_EQ(seal(LocalHarnessKind::OpenCode, std::nullopt).error(),
            "subscription and upstream-BYOK execution requires a sealed provider account profile");
}

TEST_F(SpawnChecks, MalformedSealsAreRefusedBeforeAnyProbe) {
  auto claude = tool("claude", claude_scenario(kClaudeStatus));
  // Each copy gets one altered field, so no refusal can be put down to another field.
  std::vector<SealedProviderAccount> bad(8, claude_seal());
  bad[0].version = 2;
  bad[1].policy = "fail_open";
  bad[2].provider = "claude";
  // Prefix and length stay right here, leaving the uppercase letters as the only defect; the next
  // case is one character short instead.
  bad[3].profile_id = "provider-account-sha256:" + std::string(64, 'A');
  bad[4].profile_id.pop_back();
  bad[5].subscription_label.reset();
  bad[6].subscription_label = "max+";
  // This source is the one used for Codex accounts, so it does not fit a Claude seal.
  bad[7].source = "codex_app_server_account_read";
  for (const auto& s : bad)
    EXPECT_EQ(seal(LocalHarnessKind::Claude, s).error(),
              "provider account seal is malformed or names a different provider");
  EXPECT_EQ(claude.run_count(), 0u);
}

TEST_F(SpawnChecks, TheSealMustMatchTheAccountSignedInNow) {
  auto claude = tool("claude", claude_scenario(kClaudeStatus));
  EXPECT_TRUE(seal(LocalHarnessKind::Claude, claude_seal()));
  EXPECT_TRUE(seal(LocalHarnessKind::Claude, claude_seal()));
  // Two checks cost two runs each, version and status. Reusing the first answer would leave the
  // count at 2.
  EXPECT_EQ(claude.run_count(), 4u);  // always a fresh probe

  auto spaced = claude_seal();
  // Unlike "max+" above, a leading space passes the format check and fails only against the live
  // account, so labels are compared without trimming.
  spaced.subscription_label = " max";
  EXPECT_EQ(seal(LocalHarnessKind::Claude, spaced).error(),
            "the active provider account changed after authorization; reselect the account and retry");
  claude.set_scenario(claude_scenario(
      R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max","email":"other@b.c"})"));
  EXPECT_EQ(seal(LocalHarnessKind::Claude, claude_seal()).error(),
            "the active provider account changed after authorization; reselect the account and retry");
  claude.set_scenario(claude_scenario(R"({"loggedIn":false})"));
  EXPECT_EQ(seal(LocalHarnessKind::Claude, claude_seal()).error(),
            "the selected provider account is no longer qualified; refresh account readiness");
}

TEST_F(SpawnChecks, CodexNeedsItsHomeThenItsProfile) {
  auto codex = tool("codex", codex_scenario(R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"plus"}})"));
  auto profile = qualified_account_profile(LocalHarnessKind::Codex, "codex_app_server_account_read", "a@b.c", "plus");
  SealedProviderAccount s{1, "codex", *profile->profile_id, "plus", "codex_app_server_account_read", "fail_closed"};
  // The home is asked for before the profile, and both before any process starts, which the zero
  // run count below confirms.
  EXPECT_EQ(seal(LocalHarnessKind::Codex, s).error(), "resolve selected Codex profile home");
  const fs::path codex_home = testing_support::make_temp_dir("codex-home");
  EXPECT_EQ(seal(LocalHarnessKind::Codex, s, codex_home).error(),
            "Codex execution requires a server-selected account profile");
  EXPECT_EQ(codex.run_count(), 0u);
  EXPECT_TRUE(seal(LocalHarnessKind::Codex, s, codex_home, "default"));
  EXPECT_EQ(state.probe_cache.lock().value()->count({LocalHarnessKind::Codex, "default"}), 1u);
}

}  // namespace
