// The probe, seal and quota commands through the real program.
#include <gtest/gtest.h>

#include <set>

#include "core/files.hpp"
#include "probe_fixture.hpp"
#include "support/headless_session.hpp"
#include "support/program.hpp"

namespace probe_commands_test {
namespace {

using namespace local_harness;
using namespace discovery_tests;
using testing_support::call;
using testing_support::run_headless;

// Runs each command through the whole program with run_headless, against fixture tools in bin, the
// folder ProbeWorld puts first on PATH.
class ProbeCommands : public ProbeWorld {
 protected:
  // The sentence under test names the resolved executable rather than the link, hence the
  // canonical path. fs::canonical throws for a path that does not exist, so the tool must be
  // created before this is called.
  std::string shared() const { return fs::canonical(bin / "shared-tool").string(); }
};

TEST_F(ProbeCommands, KindsSharingOneExecutableAreFlagged) {
  FixtureTool shared_tool(bin, "shared-tool");
  // Only three of the six kinds get a link, which leaves positions 2, 4 and 5 of the result as the
  // uninstalled ones checked at the end.
  for (const char* name : {"codex", "claude", "grok"}) make_link(bin / "shared-tool", bin / name);
  // Each link reads the scenario of its own name.
  testing_support::write_text(bin / "codex.scenario",
                              codex_scenario(R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"plus"}})"));
  // A shell case takes its first matching pattern, so the catch-all answers whatever is asked
  // besides the version.
  testing_support::write_text(bin / "claude.scenario",
                              by_args("--version) echo 2.1 ;;\n*) echo '{\"loggedIn\":false}' ;;"));
  testing_support::write_text(bin / "grok.scenario", by_args("--version) echo 1.0.4 ;;"));
  auto run = run_headless({call(1, "probe_local_harnesses")});
  const json::Value* all = run.ok(1);
  ASSERT_TRUE(all) << run.out << run.err;
  // Stops here on a wrong size, because the checks below index up to position 5.
  ASSERT_EQ(all->size(), 6u);
  // Results stand in the order of kHarnessKinds, which the loop below relies on when it takes the
  // provider from the same index: 0 is Codex, 1 Claude and 3 Grok.
  const auto& r = all->as_array();
  // Starts with the parenthesis that closes the one opened before the shared path.
  const std::string tail =
      "), so Tessivar cannot prove which vendor CLI this is. Install the vendor's own binary under "
      "its documented name.";
  // Each sentence names the other two kinds, in result order, and leaves out its own.
  EXPECT_EQ(r[0].find("auth_detail")->as_string(),
            "codex resolves to the same executable as Claude, Grok (" + shared() + tail);
  EXPECT_EQ(r[1].find("auth_detail")->as_string(),
            "claude resolves to the same executable as Codex, Grok (" + shared() + tail);
  EXPECT_EQ(r[3].find("auth_detail")->as_string(),
            "grok resolves to the same executable as Codex, Claude (" + shared() + tail);
  // Sharing an executable takes away sign-in state, readiness and the qualified profile from all
  // three, even from Codex, whose scenario reports a signed-in account.
  for (size_t i : {0, 1, 3}) {
    EXPECT_EQ(r[i].find("auth")->as_string(), "unknown");
    EXPECT_FALSE(r[i].find("ready")->as_bool());
    EXPECT_EQ(r[i].find("account_profile")->dump(),
              unqualified(std::string(harness_kind_info(kHarnessKinds[i].kind).provider), "provider_cli",
                          "ambiguous_provider_binary"));
  }
  // What the probe found stays: Codex's e-mail, key and version.
  EXPECT_EQ(r[0].find("account_email")->as_string(), "a@b.c");
  // Only the type is checked here, since the key is a derived value.
  EXPECT_TRUE(r[0].find("account_key")->is_string());
  EXPECT_EQ(r[0].find("version")->as_string(), "codex-cli 0.169.0");
  for (size_t i : {2, 4, 5}) {  // not installed: never flagged
    EXPECT_EQ(r[i].find("auth")->as_string(), "not_installed");
    EXPECT_TRUE(r[i].find("absolute_path")->is_null());
  }
  EXPECT_EQ(r[0].find("account_profile_id")->as_string(), "default");
  EXPECT_EQ(r[1].find("account_profile_id")->as_string(), "system");
}

// Checks which slot ids each kind accepts, how often a tool is really started, and that account
// results come back with the default slot ahead of the registered ones.
TEST_F(ProbeCommands, SlotsAndAccountOrder) {
  auto codex = tool("codex", codex_scenario(R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"plus"}})"));
  auto grok = tool("grok", by_args("--version) echo 1.0.4 ;;"));
  // The ids only pair replies with calls, so the gap at 6 means nothing. Calls 2 and 5 ask for the
  // same Grok slot and have to share one probe.
  auto run = run_headless({
      call(1, "probe_local_harness", json::obj({{"harness", "grok"}, {"accountProfileId", "default"}})),
      call(2, "probe_local_harness", json::obj({{"harness", "grok"}, {"accountProfileId", "system"}})),
      call(3, "probe_local_harness", json::obj({{"harness", "codex"}, {"accountProfileId", "Codex-X"}})),
      call(4, "probe_local_harness", json::obj({{"harness", "codex"}})),
      call(5, "probe_local_harness_accounts", json::obj({{"harness", "grok"}})),
      call(7, "probe_local_harness", json::obj({{"harness", "gemini"}})),
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.error(1), "this provider exposes one system-owned CLI session on macOS");
  ASSERT_TRUE(run.ok(2)) << run.out;
  EXPECT_EQ(run.ok(2)->find("auth")->as_string(), "ok");
  // Refused for its form. A well-formed id that nobody registered gets a different error, as
  // QuotaReading shows.
  EXPECT_EQ(run.error(3), "provider account profile id is invalid");
  ASSERT_TRUE(run.ok(4));
  EXPECT_EQ(run.ok(4)->find("account_profile_id")->as_string(), "default");
  // The prefix "ChatGPT plus " is 13 characters long; what follows it is left unchecked.
  EXPECT_EQ(run.ok(4)->find("account_label")->as_string().substr(0, 13), "ChatGPT plus ");
  EXPECT_EQ(run.ok(5)->size(), 1u);
  // Grok probed once for 2 and 5 (version and models: two runs).
  EXPECT_EQ(grok.run_count(), 2u);
  {
    // The commands of one run go concurrently; one request at a time, a
    // forced probe runs again within the reuse window.
    testing_support::HeadlessSession session;
    // A new session is a new program with nothing to reuse, so the count goes from 2 to 4. The
    // repeat leaves it at 4, and the forced probe adds its own two runs to make 6.
    session.call("probe_local_harness", json::obj({{"harness", "grok"}}));
    EXPECT_EQ(grok.run_count(), 4u);
    session.call("probe_local_harness", json::obj({{"harness", "grok"}}));
    EXPECT_EQ(grok.run_count(), 4u);
    session.call("probe_local_harness", json::obj({{"harness", "grok"}, {"forceRefresh", true}}));
    EXPECT_EQ(grok.run_count(), 6u);
  }
  EXPECT_TRUE(
      run.error(7).starts_with("invalid args `harness` for command `probe_local_harness`: unknown variant "
                               "`gemini`"))
      << run.error(7);

  // A fresh program: the default slot and two registered ones, in that order.
  auto accounts_run = run_headless({
      call(1, "register_local_harness_account", json::obj({{"harness", "codex"}, {"label", "First"}})),
      call(2, "register_local_harness_account", json::obj({{"harness", "codex"}, {"label", "Second"}})),
      call(3, "probe_local_harness_accounts", json::obj({{"harness", "codex"}})),
  });
  // Profile ids are made at registration, so the expected slots and homes are built from the
  // replies.
  const std::string first = accounts_run.ok(1)->find("profile_id")->as_string();
  const std::string second = accounts_run.ok(2)->find("profile_id")->as_string();
  const json::Value* accounts = accounts_run.ok(3);
  ASSERT_TRUE(accounts) << accounts_run.error(3);
  ASSERT_EQ(accounts->size(), 3u);
  std::vector<std::string> slots, labels;
  for (const auto& a : accounts->as_array()) {
    slots.push_back(a.find("account_profile_id")->as_string());
    labels.push_back(a.find("account_label")->as_string());
  }
  EXPECT_EQ(slots, (std::vector<std::string>{"default", first, second}));
  EXPECT_EQ(labels, (std::vector<std::string>{"Default Codex account", "First", "Second"}));
  // The app server of each profile ran in that profile's own home.
  std::set<std::string> homes;
  // Two arguments precede the subcommand, which puts app-server at index 2; the size check keeps
  // shorter calls such as the version query from being indexed there. The set folds repeated runs
  // in one home together.
  for (const auto& r : codex.runs())
    if (r.argv.size() > 2 && r.argv[2] == "app-server") homes.insert(r.env.at("CODEX_HOME"));
  const fs::path ph = *files::app_data_dir() / "provider-homes";
  // The default slot lives directly in provider-homes/codex, while a registered one has a folder
  // named after its id under codex-profiles.
  EXPECT_EQ(homes, (std::set<std::string>{(ph / "codex").string(), (ph / "codex-profiles" / first).string(),
                                          (ph / "codex-profiles" / second).string()}));
}

// A quota that cannot be read is still a successful reply whose status is "unavailable"; only an
// unregistered profile is a command error.
TEST_F(ProbeCommands, QuotaReading) {
  // The fixture hands its argument back as the result of request 2, and the command must pass that
  // object on unchanged as the payload.
  FixtureTool codex(
      bin, "codex",
      by_args("*app-server*) " + codex_app_server(R"({"rateLimits":{"primary":{"usedPercent":12}}})") + " ;;"));
  auto run = run_headless({
      call(1, "read_codex_account_rate_limits"),
      call(2, "read_codex_account_rate_limits", json::obj({{"accountProfileId", "codex-00000000"}})),
      call(3, "read_grok_cli_billing"),
      call(4, "read_claude_oauth_usage"),
  });
  ASSERT_TRUE(run.ok(1)) << run.out << run.err;
  EXPECT_EQ(run.ok(1)->dump(), R"({"status":"ok","payload":{"rateLimits":{"primary":{"usedPercent":12}}}})");
  // One run for four calls: the unregistered profile is refused before the tool starts, and the
  // Grok and Claude readings do not start it either.
  ASSERT_EQ(codex.run_count(), 1u);
  EXPECT_EQ(codex.runs()[0].env.at("CODEX_HOME"), (*files::app_data_dir() / "provider-homes/codex").string());
  EXPECT_EQ(run.error(2), "Codex account profile is not registered on this Mac");
  EXPECT_EQ(
      run.ok(3)->dump(),
      R"({"status":"unavailable","detail":"Grok quota telemetry is unavailable; Tessivar does not read Grok credentials"})");
  EXPECT_EQ(
      run.ok(4)->dump(),
      R"({"status":"unavailable","detail":"Claude quota telemetry is unavailable; Tessivar does not read Claude credentials"})");

  // With the program gone, a fresh run must say so through the same "unavailable" shape instead of
  // failing the command.
  fs::remove(codex.path());
  auto absent = run_headless({call(1, "read_codex_account_rate_limits")});
  ASSERT_TRUE(absent.ok(1)) << absent.out;
  EXPECT_EQ(absent.ok(1)->dump(),
            R"({"status":"unavailable","detail":"codex not found on PATH or in a managed toolchain"})");
}

}  // namespace
}  // namespace probe_commands_test
