/*
 * Runs scripted command-line tools through the harness probes and checks what is reported:
 * installation, version, sign-in state, message, account profile and models. A probe takes a
 * resolved program, asks for its version, and goes on to the sign-in question if that worked. The
 * Devin tests replace the process-wide builder of confined commands, which has to be reset after
 * each test, and check that the temporary homes are gone. The remaining tests call the Devin
 * catalog, failure, path and isolation functions directly.
 */
#include "local_harness/discovery/harness_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "core/files.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/discovery/devin_probe.hpp"
#include "local_harness/discovery/devin_program.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/worktrees/repo_roots.hpp"
#include "probe_fixture.hpp"

namespace {

using namespace local_harness;
using namespace discovery_tests;

class HarnessProbe : public ProbeWorld {
 protected:
  // Resolves the program by name and hands the result on, empty when nothing was found. A test
  // therefore steers the probe through PATH and the files it creates, not through an argument.
  HarnessProbeResult probe(LocalHarnessKind kind, const std::optional<fs::path>& codex_home = std::nullopt,
                           const std::optional<std::string>& label = std::nullopt) {
    // The program name can differ from the kind's name: Cursor is looked up as cursor-agent.
    auto program = command_invocation_resolution(harness_kind_info(kind).program).path;
    return probe_one_harness_at_program(kind, codex_home, std::nullopt, label, program);
  }
};

TEST_F(HarnessProbe, CodexSignedInToAChatGptAccount) {
  auto codex = tool("codex", codex_scenario(R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"plus"}})"));
  fs::path codex_home = testing_support::make_temp_dir("codex-home");
  auto r = probe(LocalHarnessKind::Codex, codex_home);
  // The expected profile is computed from the same method, email and plan, because its id and
  // label are derived values that the expected JSON below has to repeat.
  auto profile = qualified_account_profile(LocalHarnessKind::Codex, "codex_app_server_account_read", "a@b.c", "plus");
  const std::string id = *profile->profile_id, label = *profile->display_label;
  // Comparing the whole serialized result also pins the field order and which fields appear:
  // account_email is present here and left out of the results that have no account.
  EXPECT_EQ(
      golden(r),
      R"({"kind":"codex","installed":true,"absolute_path":"$BIN/codex","version":"codex-cli 0.169.0","auth":"ok",)"
      R"("auth_detail":"Authenticated through the Codex CLI in Desktop's private provider home.","account_profile":)" +
          to_json(*profile).dump() +
          R"(,"account_email":"a@b.c","ready":true,"account_profile_id":"default",)"
          R"("account_key":")" +
          id + R"(","account_label":")" + label +
          R"(","account_isolation":"codex_home","models":[],"execution_context_id":null})");
  auto runs = codex.runs();
  // The run between the version and login checks is the app server that reads the account. Without
  // a Codex home it is dropped and two runs remain.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].argv, std::vector<std::string>{"--version"});
  EXPECT_EQ(runs[2].argv, (std::vector<std::string>{"-c", "cli_auth_credentials_store=\"file\"", "login", "status"}));
  // The home applies to the version run as well, so no step can fall back on another Codex
  // profile. The root as working directory keeps the result independent of where the tests were
  // started.
  for (const auto& run : runs) {
    EXPECT_EQ(run.env.at("CODEX_HOME"), codex_home.string());
    EXPECT_EQ(run.cwd, "/");
  }
}

TEST_F(HarnessProbe, CodexWithoutAProvenAccount) {
  fs::path codex_home = testing_support::make_temp_dir("codex-home");
  // The login check succeeds, but an API key is not a subscription account. The outcome is
  // "unknown" and not ready, instead of "ok".
  auto codex = tool("codex", codex_scenario(R"({"account":{"type":"apiKey"}})"));
  auto r = probe(LocalHarnessKind::Codex, codex_home);
  EXPECT_EQ(r.auth, "unknown");
  EXPECT_EQ(r.auth_detail,
            "Codex is signed in, but the official App Server did not prove a subscription account "
            "identity. Reconnect this exact Desktop profile.");
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(to_json(r.account_profile).dump(),
            unqualified("codex", "codex_app_server_account_read", "subscription_account_unavailable"));
  EXPECT_FALSE(r.account_email);

  // The second argument scripts the login check. Its standard error is trimmed before it goes into
  // the sentence, so ' not logged in ' appears without the outer spaces.
  codex.set_scenario(codex_scenario(R"({"account":{"type":"apiKey"}})", "echo ' not logged in ' >&2; exit 1"));
  r = probe(LocalHarnessKind::Codex, codex_home);
  EXPECT_EQ(r.auth, "needs_login");
  EXPECT_EQ(r.auth_detail,
            "Codex is installed but Desktop's private subscription login is unavailable: not logged "
            "in. Connect Codex from Desktop.");

  // Without a Codex home no app server runs and nothing proves an account.
  codex.set_scenario(codex_scenario("{}"));
  // The difference is what matters: two more runs, where a probe with a Codex home takes three.
  const size_t before = codex.run_count();
  r = probe(LocalHarnessKind::Codex);
  EXPECT_EQ(codex.run_count(), before + 2);
  EXPECT_EQ(r.auth, "unknown");
  EXPECT_EQ(r.account_profile.reason, "unsupported_provider");
  EXPECT_EQ(r.account_key, std::nullopt);
}

TEST_F(HarnessProbe, VersionLines) {
  auto claude = tool("claude");
  // The version is the trimmed first line, without a carriage return. Standard error serves when
  // standard output is empty. A blank first line gives an empty version and not the second line,
  // because the output as a whole was not empty.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"printf '2.1.328 (Claude Code)\\r\\nmore\\n'", "2.1.328 (Claude Code)"},
      {"echo '  v1 on stderr  ' >&2", "v1 on stderr"},
      {"printf '\\nsecond line\\n'", ""},
      {"printf 'no newline'", "no newline"},
  };
  for (const auto& [version, want] : cases) {
    // The sign-in question fails in every case here, which must not affect the version already
    // read.
    claude.set_scenario(by_args("--version) " + version + " ;;\n*) exit 1 ;;"));
    EXPECT_EQ(probe(LocalHarnessKind::Claude).version, want) << version;
  }
}

TEST_F(HarnessProbe, AFailedVersionProbeEndsTheProbe) {
  // The script fails without printing anything, which is why the expected detail stops right after
  // its colon. The label given by the caller survives the failure.
  auto claude = tool("claude", "exit 2\n");
  EXPECT_EQ(golden(probe(LocalHarnessKind::Claude, std::nullopt, "Mine")),
            R"({"kind":"claude","installed":true,"absolute_path":"$BIN/claude","version":null,"auth":"unknown",)"
            R"("auth_detail":"claude is installed, but its version probe failed: ","account_profile":)" +
                unqualified("anthropic", "provider_cli", "provider_identity_unavailable") +
                R"(,"ready":false,"account_profile_id":"system","account_key":null,"account_label":"Mine",)"
                R"("account_isolation":"macos_keychain_single_account","models":[],"execution_context_id":null})");
  // One run means the sign-in question was not asked after the version had failed.
  EXPECT_EQ(claude.run_count(), 1u);
}

TEST_F(HarnessProbe, NotInstalled) {
  EXPECT_EQ(golden(probe(LocalHarnessKind::Cursor)),
            R"({"kind":"cursor","installed":false,"absolute_path":null,"version":null,"auth":"not_installed",)"
            R"("auth_detail":"cursor-agent not found on PATH or in a managed toolchain","account_profile":)" +
                unqualified("cursor", "provider_cli", "provider_not_installed") +
                R"(,"ready":false,"account_profile_id":"system","account_key":null,"account_label":null,)"
                R"("account_isolation":"provider_cli_single_account","models":[],"execution_context_id":null})");
  fs::path checkout = outside / "repo";
  worktree_tests::make_repo(checkout, "https://github.com/o/n");
  LocalHarnessState state;
  // Asserted, because without a remembered checkout the copy below would be an ordinary installed
  // program.
  ASSERT_TRUE(remember_repo_root(state, "o/n", checkout.string()));
  FixtureTool copy(checkout / "node_modules/.bin", "cursor-agent");
  // The checkout's folder comes first, so the search does meet the copy. The message then explains
  // why it was ignored, instead of claiming that nothing was found.
  set_path((checkout / "node_modules/.bin").string() + ":" + bin.string());
  auto r = probe(LocalHarnessKind::Cursor);
  EXPECT_EQ(r.auth_detail,
            "cursor-agent not found on PATH or in a managed toolchain. A copy inside a remembered "
            "checkout was ignored; install it outside the checkout.");
  // The refusal has to come before any execution, even a version query.
  EXPECT_EQ(copy.run_count(), 0u);
}

TEST_F(HarnessProbe, ClaudeStatusPayloads) {
  auto claude = tool("claude");
  // The version answer is the same in every case, so differences between the results come from the
  // status answer alone.
  auto with_status = [&](const std::string& body) {
    claude.set_scenario(by_args("--version) echo 2.1.328 ;;\n*) " + body + " ;;"));
    return probe(LocalHarnessKind::Claude);
  };
  auto ok = with_status(
      R"(echo '{"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max","email":"a@b.c"}')");
  EXPECT_EQ(ok.auth, "ok");
  EXPECT_EQ(ok.auth_detail, "Authenticated through Claude Code's auth status command.");
  EXPECT_TRUE(ok.ready);
  EXPECT_EQ(ok.account_profile.state, "qualified");
  EXPECT_EQ(ok.account_key, std::nullopt);  // never for Claude
  EXPECT_EQ(ok.account_label, ok.account_profile.display_label);

  auto api_key = with_status(R"(echo '{"loggedIn":true,"authMethod":"api_key"}')");
  EXPECT_EQ(api_key.auth, "ok");  // Claude may be ready without a sealable account
  EXPECT_EQ(api_key.account_profile.reason, "subscription_account_unavailable");

  const std::string unrecognized =
      "Claude Code returned an unrecognized auth-status payload; launch will verify reactively.";
  // The string "true" is not a boolean, so it does not count as signed in. The payload is still
  // valid JSON, which is why the profile's reason differs from that of the plain text below.
  auto stringly = with_status(R"(echo '{"loggedIn":"true"}')");
  EXPECT_EQ(stringly.auth, "unknown");
  EXPECT_EQ(stringly.auth_detail, unrecognized);
  EXPECT_EQ(stringly.account_profile.reason, "provider_identity_unavailable");
  auto text = with_status("echo 'Logged in as someone'");
  EXPECT_EQ(text.auth_detail, unrecognized);
  EXPECT_EQ(to_json(text.account_profile).dump(),
            unqualified("anthropic", "claude_auth_status", "malformed_provider_response"));
  auto out = with_status(R"(echo '{"loggedIn":false}')");
  EXPECT_EQ(out.auth, "needs_login");
  EXPECT_EQ(out.auth_detail,
            "Claude Code is installed but not signed into a Claude subscription. Run `claude auth login`.");
  // Standard error is trimmed and quoted, followed by the command that repairs the sign-in.
  auto failed = with_status("echo ' expired ' >&2; exit 1");
  EXPECT_EQ(failed.auth_detail, "Claude Code auth status failed: expired. Run `claude auth login`.");

  // Signed out, the real CLI exits 1 with its status document on standard
  // output: the signed-out sentence, and the profile read from the document.
  auto signed_out = with_status(kClaudeSignedOutStatus);
  EXPECT_EQ(signed_out.auth, "needs_login");
  EXPECT_EQ(signed_out.auth_detail, out.auth_detail);
  EXPECT_EQ(to_json(signed_out.account_profile).dump(), to_json(out.account_profile).dump());
  // A failure with nothing on standard error shows standard output.
  auto quiet = with_status("echo ' Not logged in '; exit 1");
  EXPECT_EQ(quiet.auth, "needs_login");
  EXPECT_EQ(quiet.auth_detail, "Claude Code auth status failed: Not logged in. Run `claude auth login`.");
  // The exit status outweighs the document: a payload that says signed in does not rescue a failed
  // command, and the text from standard error is shown.
  auto signed_in_but_failed = with_status(R"(echo '{"loggedIn":true}'; echo ' broken ' >&2; exit 1)");
  EXPECT_EQ(signed_in_but_failed.auth, "needs_login");
  EXPECT_EQ(signed_in_but_failed.auth_detail, "Claude Code auth status failed: broken. Run `claude auth login`.");
}

TEST_F(HarnessProbe, GrokAndCursorLoginChecks) {
  auto grok = tool("grok");
  auto grok_says = [&](const std::string& body) {
    grok.set_scenario(by_args("--version) echo 1.0.4 ;;\n*) " + body + " ;;"));
    return probe(LocalHarnessKind::Grok);
  };
  // The command exits with 0, so the sign-out can be seen only in its output. The match ignores
  // case.
  auto missing = grok_says("echo 'Error: Authentication Required'");
  EXPECT_EQ(missing.auth, "needs_login");
  EXPECT_EQ(missing.auth_detail,
            "Grok's model command completed but reported no authenticated provider session. Run `grok login`.");
  EXPECT_EQ(grok_says("echo 'login required'").auth, "ok");  // a marker of Devin's only
  auto failed = grok_says("echo ' out there '; exit 1");
  EXPECT_EQ(failed.auth_detail, "Grok's auth probe failed: out there. Run `grok login`.");
  // The last recorded run is the sign-in question, since the version is asked first.
  EXPECT_EQ(grok.runs().back().argv, (std::vector<std::string>{"--no-auto-update", "models"}));
  EXPECT_EQ(grok.runs().back().env.at("GROK_TELEMETRY_ENABLED"), "false");
  EXPECT_EQ(grok.runs().back().env.at("GROK_DISABLE_AUTOUPDATER"), "1");

  // For Cursor a failing command is enough for "needs_login". Standard error is empty here, so the
  // reason is taken from standard output.
  auto cursor = tool("cursor-agent", by_args("--version) echo 2026.1 ;;\n*) echo 'no session'; exit 1 ;;"));
  auto r = probe(LocalHarnessKind::Cursor);
  EXPECT_EQ(r.auth, "needs_login");
  EXPECT_EQ(r.auth_detail,
            "Cursor Agent cannot discover models with provider-owned login: no session. Run `cursor-agent login`.");
  cursor.set_scenario(by_args("--version) echo 2026.1 ;;"));
  r = probe(LocalHarnessKind::Cursor);
  EXPECT_EQ(r.auth, "ok");
  EXPECT_TRUE(r.ready);
  // Being ready does not require a proven account: the profile stays unqualified although the
  // login check passed.
  EXPECT_EQ(r.account_profile.reason, "unsupported_provider");
}

TEST_F(HarnessProbe, AToolThatNeverAnswersTimesOut) {
  // The sleep must stay longer than the 20 seconds named in the message, or the script would end
  // by itself. A timeout reads "could not complete", while a bad exit status reads "failed".
  tool("claude", "sleep 60\n");
  auto r = probe(LocalHarnessKind::Claude);
  EXPECT_EQ(r.auth, "unknown");
  EXPECT_EQ(r.auth_detail,
            "claude is installed, but its version probe could not complete (claude version probe timed out after 20s)");
}

TEST_F(HarnessProbe, AGrandchildHoldingTheOutputCannotStallTheProbe) {
  // The grandchild leaves the tool's group and keeps standard output open.
  const fs::path pid_file = outside / "grandchild.pid";
  // setsid moves the sleeper into a session of its own, out of reach of a signal to the tool's
  // process group. It inherits standard output, so waiting for end of file would last 120 seconds
  // although the tool itself has exited.
  tool("cursor-agent", by_args("--version) echo v9; setsid sleep 120 & echo $! > '" + pid_file.string() +
                                   "'; exit 0 ;;\n*) exit 0 ;;"));
  auto r = probe(LocalHarnessKind::Cursor);
  EXPECT_EQ(r.version, "v9");
  EXPECT_EQ(r.auth, "ok");
  // The sleeper outlives the probe and has to be ended here. The file is missing if the script
  // never got as far as writing it.
  if (fs::exists(pid_file)) ::kill(std::stoi(testing_support::read_text(pid_file)), SIGKILL);
}

TEST_F(HarnessProbe, DevinRefusedOutsideItsVersionedInstall) {
  // This place is inside Devin's state folder but outside _versions. The program is found and
  // reported as installed, yet it is refused before its version is asked, as the run count at the
  // end confirms.
  FixtureTool planted(home / ".local/share/devin/bin", "devin");
  set_path(planted.path().parent_path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(golden(probe(LocalHarnessKind::Devin)),
            R"({"kind":"devin","installed":true,"absolute_path":"$HOME/.local/share/devin/bin/devin","version":null,)"
            R"("auth":"unknown","auth_detail":"Devin version probe failed (probe_execution_failed). Check again.",)"
            R"("account_profile":)" +
                unqualified("devin", "provider_cli", "provider_identity_unavailable") +
                R"(,"ready":false,"account_profile_id":"system","account_key":null,"account_label":null,)"
                R"("account_isolation":"provider_cli_single_account","models":[],"execution_context_id":null})");
  EXPECT_EQ(planted.run_count(), 0u);
}

// Probe isolations of this process left behind in the private temporary base.
size_t leftover_probe_homes() {
  size_t n = 0;
  std::error_code ec;
  // The process id between dashes limits the count to this process, so test programs running in
  // parallel do not disturb each other.
  const std::string mark = "-" + std::to_string(::getpid()) + "-";
  // With an error code passed in, a missing base folder gives an empty iteration and a count of 0
  // instead of an exception.
  for (const auto& e : fs::directory_iterator(*files::private_temp_base() / "tessivar-devin-probe", ec))
    if (e.path().filename().string().find(mark) != std::string::npos) ++n;
  return n;
}

class DevinProbe : public HarnessProbe {
 protected:
  void TearDown() override {
    // The installed builder captures this test object, so it must be removed before the object is
    // destroyed; a later probe would otherwise call through a dangling pointer.
    set_confined_devin_command(nullptr);
    HarnessProbe::TearDown();
  }
  // Runs the program directly inside the isolation's home. Only the sandbox
  // launcher confines; here the rest of the road is under test.
  void install_unconfined_builder() {
    set_confined_devin_command([this](const DevinRuntimeIsolation& iso, const fs::path& program, const fs::path& cwd,
                                      bool credentials_write) -> Result<proc::Command> {
      // A probe that succeeds with this builder thereby shows that the proxy was in place before
      // the command was built.
      if (!iso.egress_proxy) return fail("no proxy");
      // The order of these flags tells which step asked for write access to the credentials.
      builder_calls.push_back(credentials_write);
      proc::Command cmd(program.string());
      cmd.set_env("HOME", iso.private_home.string());
      cmd.set_env("PATH", "/usr/bin:/bin");
      cmd.cwd = cwd;
      return cmd;
    });
  }
  std::vector<bool> builder_calls;
};

// No builder is installed here. The probe has to fail instead of running the tool unconfined, and
// it still has to remove the temporary home.
TEST_F(DevinProbe, WithoutTheSandboxLauncherNothingRuns) {
  auto devin = tool("devin", by_args("--version) echo 'devin 2026.5' ;;"));
  auto r = probe(LocalHarnessKind::Devin);
  EXPECT_EQ(r.auth_detail, "Devin version probe failed (probe_execution_failed). Check again.");
  EXPECT_EQ(devin.run_count(), 0u);
  EXPECT_EQ(leftover_probe_homes(), 0u);
}

TEST_F(DevinProbe, CatalogAndLoginThroughTheConfinedRoad) {
  install_unconfined_builder();
  // The larger model is listed first and the second has no label. The expected list puts medium
  // before max, so it does not follow the catalog's order, and the missing label is filled with
  // the model's id.
  const std::string catalog =
      R"({"families":[{"variants":[{"model_uid":"swe-2-max","label":"SWE max"},{"model_uid":"swe-2-medium"}]}]})";
  auto devin = tool("devin", by_args("--version) echo 'devin 2026.5' ;;\n*models*) echo '" + catalog + "' ;;"));
  auto r = probe(LocalHarnessKind::Devin);
  EXPECT_EQ(r.auth, "ok");
  EXPECT_EQ(r.auth_detail, "Authenticated through Devin's provider-owned model probe.");
  EXPECT_EQ(r.version, "devin 2026.5");
  json::Value models = json::Value::array();
  for (const auto& m : r.models) models.push(to_json(m));
  EXPECT_EQ(models.dump(), R"([{"id":"swe-2-medium","label":"swe-2-medium","tiers":["fast"],"available":true},)"
                           R"({"id":"swe-2-max","label":"SWE max","tiers":["deep"],"available":true}])");
  // The version step asks for no write access to the credentials; the model listing does.
  EXPECT_EQ(builder_calls, (std::vector<bool>{false, true}));
  auto runs = devin.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"models", "list", "--format", "json"}));
  // The listing is pointed at the data folder in the user's home, although the builder sets HOME
  // to the isolation's private one.
  EXPECT_EQ(runs[1].env.at("XDG_DATA_HOME"), (home / ".local/share").string());
  // The folder names differ by step, so the two runs do not share an isolation.
  EXPECT_TRUE(runs[0].cwd.find("/tessivar-devin-probe/version-probe-") != std::string::npos) << runs[0].cwd;
  EXPECT_TRUE(runs[1].cwd.find("/tessivar-devin-probe/models-probe-") != std::string::npos) << runs[1].cwd;
  EXPECT_EQ(leftover_probe_homes(), 0u);

  devin.set_scenario(by_args("--version) echo v ;;\n*models*) echo 'Error: NOT LOGGED IN' >&2; exit 1 ;;"));
  r = probe(LocalHarnessKind::Devin);
  EXPECT_EQ(r.auth, "needs_login");
  EXPECT_EQ(r.auth_detail, "Devin reported authentication_required. Run `devin auth login`.");
  // A clean exit with unreadable output is a failure of the catalog, not a sign-out.
  devin.set_scenario(by_args("--version) echo v ;;\n*models*) echo 'not json' ;;"));
  EXPECT_EQ(probe(LocalHarnessKind::Devin).auth_detail,
            "Devin model probe failed (unrecognized_catalog). Check again.");
  devin.set_scenario(by_args("--version) exit 4 ;;"));
  EXPECT_EQ(probe(LocalHarnessKind::Devin).auth_detail, "Devin version probe failed (nonzero_exit). Check again.");
  // A custom data home refuses the model listing before it runs.
  devin.set_scenario(by_args("--version) echo v ;;"));
  // The variable stays set until the end of the test, so further probes added below this line
  // would be refused as well.
  ScopedEnv custom("XDG_DATA_HOME", (outside / "data").string());
  EXPECT_EQ(probe(LocalHarnessKind::Devin).auth_detail,
            "Devin model probe failed (probe_execution_failed). Check again.");
  // Covers the failing probes above too: a refusal or a bad exit must not leave a home behind.
  EXPECT_EQ(leftover_probe_homes(), 0u);
}

TEST(DevinSpecifics, CatalogParsing) {
  // Flattens a result into one string, either the error or "id=label;" for each model, so success
  // and failure can be compared in the same way.
  auto ids = [](std::string_view catalog) {
    auto models = parse_devin_models(catalog);
    if (!models) return models.error();
    std::string out;
    for (const auto& m : *models) out += m.id + "=" + m.label + ";";
    return out;
  };
  // An unknown model and a variants value that is not an array are passed over without an error,
  // which leaves an empty list.
  EXPECT_EQ(ids(R"({"families":[{"variants":[{"model_uid":"other"}]},{"variants":"x"}]})"), "");
  EXPECT_EQ(ids(R"({"families":{}})"), "missing families array");
  EXPECT_TRUE(ids("nope").starts_with("invalid JSON: ")) << ids("nope");
  // The blank label does not count, so the second entry with the same id supplies "Later" and the
  // model is listed once. The label 7 is not a string, and that model falls back to its id.
  EXPECT_EQ(ids(R"({"families":[{"variants":[{"model_uid":"swe-2-high","label":"  "},)"
                R"({"model_uid":"swe-2-high","label":"Later"},{"model_uid":"swe-2-max","label":7}]}]})"),
            "swe-2-high=Later;swe-2-max=swe-2-max;");
}

TEST(DevinSpecifics, FailureMarkers) {
  auto classify = [](std::string out, std::string err) {
    // A raw wait status keeps the exit code in its second byte, so 1 << 8 stands for exit code 1.
    return devin_model_probe_failure(ChildOutput{proc::ExitStatus{1 << 8}, std::move(out), std::move(err)}).first;
  };
  EXPECT_EQ(classify("", "SIGN IN REQUIRED"), "needs_login");
  EXPECT_EQ(classify("please login required", ""), "needs_login");
  // Both markers come after 16384 bytes of filler, beyond the part of the output that is searched,
  // so neither counts.
  EXPECT_EQ(classify(std::string(16384, 'x') + "not logged in", std::string(16384, 'y') + "not authenticated"),
            "unknown");
  // The tool's own text, "boom", is not carried into the message; a fixed code takes its place.
  EXPECT_EQ(devin_model_probe_failure(ChildOutput{proc::ExitStatus{1 << 8}, "", "boom"}).second,
            "Devin model probe failed (provider_probe_failed). Check again.");
  EXPECT_TRUE(grok_models_requires_login("", "authentication REQUIRED"));
  // Grok has a narrower list of markers: these phrases mean a sign-out for Devin but not here.
  EXPECT_FALSE(grok_models_requires_login("login required", "not logged in"));
}

class DevinPath : public ProbeWorld {};

TEST_F(DevinPath, OnlyTheVersionedLayoutOrOutsideTheStateFolder) {
  const fs::path versions = home / ".local/share/devin/cli/_versions";
  const fs::path good = make_exec(versions / "2026.5.1/bin/devin");
  EXPECT_EQ(verify_devin_program_path(good), fs::canonical(good));
  // The link is judged by its target, and the answer is the resolved file rather than the link.
  make_link(good, outside / "links/devin");
  EXPECT_EQ(verify_devin_program_path(outside / "links/devin"), fs::canonical(good));
  const fs::path elsewhere = make_exec(outside / "opt/devin");
  EXPECT_EQ(verify_devin_program_path(elsewhere), elsewhere);

  // Building the table also creates the files, so every path exists before the loop and is refused
  // for its location, not for being absent.
  const std::pair<fs::path, std::string> refused[] = {
      {make_exec(versions / "_staging/bin/devin"),
       "Devin CLI resolves to updater staging directory _staging \u2014 refusing"},
      {make_exec(versions / "2026.5.1/devin"), "Devin CLI resolves to unexpected install path 2026.5.1/devin"},
      {make_exec(versions / "2026.5.1/bin/other"), "Devin CLI resolves to unexpected install path 2026.5.1/bin/other"},
      {make_exec(home / ".local/share/devin/bin/devin"),
       "Devin CLI resolves inside its state dir but outside _versions \u2014 refusing to run a binary a lane could "
       "plant"},
  };
  for (const auto& [path, error] : refused) EXPECT_EQ(verify_devin_program_path(path).error(), error) << path;
  // The target is accepted under its own path a few lines above. It is refused through this link
  // because the given path lies in the state folder while the file does not.
  make_link(elsewhere, home / ".local/share/devin/cli/devin-link");
  EXPECT_EQ(verify_devin_program_path(home / ".local/share/devin/cli/devin-link").error(),
            "Devin CLI path resolves outside its state dir \u2014 refusing a repointed install");
  fs::create_directories(outside / "real-version/bin");
  make_exec(outside / "real-version/bin/devin");
  fs::create_directory_symlink(outside / "real-version", versions / "linked");
  // The link resolves outside the state folder, and the given path lies in it.
  EXPECT_EQ(verify_devin_program_path(versions / "linked/bin/devin").error(),
            "Devin CLI path resolves outside its state dir \u2014 refusing a repointed install");
  // Only the prefix is compared, as the rest of the message describes the failed lookup.
  EXPECT_TRUE(verify_devin_program_path(outside / "missing").error().starts_with("resolve Devin CLI path: "));
  // The folder exists and resolves, so it passes the lookup and fails at the later check for a
  // regular file.
  EXPECT_EQ(verify_devin_program_path(outside).error(),
            "resolved Devin CLI path " + fs::canonical(outside).string() + " is not a regular file");
}

TEST_F(DevinPath, ProbeIsolations) {
  // The tag becomes part of a folder name, as "version-probe-" does in the probe runs, so a slash
  // would change where the folder is created.
  EXPECT_EQ(devin_probe_isolation("a/b").error(), "devin probe tag must be safe for a path segment");
  auto iso = devin_probe_isolation("version-probe");
  ASSERT_TRUE(iso) << iso.error();
  EXPECT_EQ(testing_support::file_mode(iso->private_home), 0700u);
  EXPECT_EQ(testing_support::file_mode(iso->temp_root), 0700u);
  // The temporary folder sits inside the private home, so removing the home takes both away.
  EXPECT_EQ(iso->temp_root, iso->private_home / "tmp");
  // A new isolation has no proxy yet. One must be added before a command is built, or a builder
  // like the one in DevinProbe refuses it.
  EXPECT_FALSE(iso->egress_proxy);
  EXPECT_TRUE(cleanup_devin_runtime_isolation(*iso));
  EXPECT_FALSE(fs::exists(iso->private_home));
}

}  // namespace
