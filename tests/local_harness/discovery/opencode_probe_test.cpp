/*
 * Drives the OpenCode probe against a scripted `opencode` executable that answers the version,
 * provider list and model catalog commands. A probe first has to pass the approval variable and
 * the managed configuration check; credential names are then bound to providers in the catalog,
 * and a digest of the credential store becomes part of the account's identity. Cases compare the
 * auth state, reason and detail text, and some count the tool's runs to show how far a probe went.
 * The managed locations and digest commands are process-wide overrides, so each case must leave
 * them cleared.
 */
#include "local_harness/discovery/opencode_probe.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "launch/execution_spec/opencode.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/discovery/harness_probe.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"
#include "probe_fixture.hpp"

namespace {

using namespace local_harness;
using namespace discovery_tests;

// Two sections with different meaning: a Credentials entry ends in its type, an Environment entry
// in a variable name. Only the first kind enters the account, so Google is missing from the
// expected subject and label.
const std::string kCredentials = R"(┌  Credentials ~/.local/share/opencode/auth.json
│
●  Anthropic api
│
●  OpenAI oauth
│
└  2 credentials

┌  Environment
│
●  Google Generative AI GOOGLE_API_KEY
│
└  1 environment variable
)";

// The part before the slash is the provider id that a credential name is bound to, as "OpenAI" is
// to openai.
const std::string kModels = "anthropic/claude-sonnet-5\nopenai/gpt-5\ngoogle/gemini-3\n";

// `opencode` printing a provider list and a model catalog (each a shell
// command line).
std::string opencode_scenario(const std::string& providers, const std::string& models) {
  // Each line is an arm of a shell `case`, which is why the space in the provider pattern is
  // escaped. Since the arguments are command lines, a row can pass "exit 1" as easily as text to
  // print.
  return by_args("--version) echo 1.18.33 ;;\n*providers\\ list*) " + providers + " ;;\nmodels) " + models + " ;;");
}

// The text must end in a newline, or the closing EOF would join its last line and the
// here-document would not end. Quoting 'EOF' stops the shell from expanding anything in the text.
std::string cat_text(const std::string& text) { return "cat <<'EOF'\n" + text + "EOF\n"; }

class OpenCodeProbeTest : public ProbeWorld {
 protected:
  void SetUp() override {
    ProbeWorld::SetUp();
    // Redirects the managed configuration check to two paths below the fixture's folder, so
    // settings on the machine running the tests cannot close the route. A case creates one of them
    // to trigger the check.
    set_opencode_managed_locations_for_tests(std::vector<fs::path>{outside / "mdm.plist", outside / "mdm-dir"});
    approval = std::make_unique<ScopedEnv>("TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED", "1");
    store = *opencode_provider_auth_path();
    // The probe's digest covers this file's content, so rewriting it changes the account key even
    // when the listed providers stay the same.
    testing_support::write_text(store, R"({"anthropic":{"type":"api","key":"sk-x"}})");
  }
  void TearDown() override {
    // These overrides are not tied to the fixture object's lifetime; without the reset, the next
    // test would inherit them.
    set_opencode_managed_locations_for_tests(std::nullopt);
    set_opencode_digest_commands_for_tests(std::nullopt);
    ProbeWorld::TearDown();
  }
  // Resolves the command by name on each call and goes through the general probe entry, so the
  // dispatch by kind is covered along with OpenCode's own branch.
  HarnessProbeResult probe() {
    return probe_one_harness_at_program(LocalHarnessKind::OpenCode, std::nullopt, std::nullopt, std::nullopt,
                                        command_invocation_resolution("opencode").path);
  }
  // Computes the expected digest with a separate tool. `cut` keeps the 64 hex digits and drops the
  // file name that sha256sum prints after them.
  std::string store_digest() const {
    return std::string(text::trim(testing_support::sh("sha256sum '" + store.string() + "' | cut -c1-64").out));
  }

  std::unique_ptr<ScopedEnv> approval;
  fs::path store;
};

TEST_F(OpenCodeProbeTest, BoundCredentialsQualifyTheAccount) {
  auto opencode = tool("opencode", opencode_scenario(cat_text(kCredentials), cat_text(kModels)));
  auto r = probe();
  // The subject is name:type for each stored credential, then the store digest, separated by NUL.
  // The NUL is appended as a char because one inside a string literal would end the text there.
  std::string subject = std::string("anthropic:api") + '\0' + "openai:oauth" + '\0' + "sha256:" + store_digest();
  auto profile = qualified_account_profile(LocalHarnessKind::OpenCode, "opencode_providers_list", subject,
                                           "byok anthropic openai");
  const std::string context = *execution_spec::opencode_local_execution_context_id();
  // The catalog is passed on whole: the google model is listed as available although Google has
  // only an environment entry and no stored credential.
  EXPECT_EQ(golden(r),
            R"({"kind":"opencode","installed":true,"absolute_path":"$BIN/opencode","version":"1.18.33","auth":"ok",)"
            R"("auth_detail":"Authenticated through OpenCode's provider-owned credential store (anthropic openai).",)"
            R"("account_profile":)" +
                to_json(*profile).dump() + R"(,"ready":true,"account_profile_id":"system","account_key":")" +
                *profile->profile_id + R"(","account_label":")" + *profile->display_label +
                R"(","account_isolation":"provider_configuration","models":[)"
                R"({"id":"anthropic/claude-sonnet-5","label":"anthropic/claude-sonnet-5","tiers":[],"available":true},)"
                R"({"id":"openai/gpt-5","label":"openai/gpt-5","tiers":[],"available":true},)"
                R"({"id":"google/gemini-3","label":"google/gemini-3","tiers":[],"available":true}],)"
                R"("execution_context_id":")" +
                context + R"("})");
  auto runs = opencode.runs();
  // One run each for the version, the provider list and the models, in that order, so index 1
  // below is the provider list.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].env.at("NO_COLOR"), "1");
  EXPECT_EQ(runs[1].env.at("CI"), "1");
  EXPECT_EQ(runs[2].argv, std::vector<std::string>{"models"});

  // Another store content is another account.
  testing_support::write_text(store, R"({"anthropic":{"type":"api","key":"sk-other"}})");
  EXPECT_NE(probe().account_key, r.account_key);
}

TEST_F(OpenCodeProbeTest, ClosedUnlessApproved) {
  auto opencode = tool("opencode", opencode_scenario(cat_text(kCredentials), cat_text(kModels)));
  // Letter case is ignored but blanks are not trimmed: "TRUE" opens the probe and "True " leaves
  // it closed.
  for (const char* value : {"", "yes", "0", "True "}) {
    ScopedEnv v("TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED", value);
    EXPECT_FALSE(opencode_credential_probe_approved()) << value;
  }
  for (const char* value : {"1", "true", "TRUE", "tRuE"}) {
    ScopedEnv v("TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED", value);
    EXPECT_TRUE(opencode_credential_probe_approved()) << value;
  }
  // Hides the approval from SetUp for the rest of this case.
  ScopedEnv unset("TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED", std::nullopt);
  auto r = probe();
  EXPECT_EQ(r.auth, "unknown");
  EXPECT_EQ(r.version, "1.18.33");
  EXPECT_EQ(r.auth_detail,
            "OpenCode credential probing is closed on this device: it launches a Tessivar-spawned read of the provider "
            "auth store, which is pending a security decision. The CLI's installation and version were still "
            "reported. For internal certification, relaunch Desktop with "
            "TESSIVAR_OPENCODE_CREDENTIAL_PROBE_APPROVED=1.");
  EXPECT_EQ(r.account_profile.reason, "credential_probe_not_approved");
  EXPECT_EQ(opencode.run_count(), 1u);  // the version command only
}

TEST_F(OpenCodeProbeTest, ManagedConfigurationClosesTheRoute) {
  auto opencode = tool("opencode", opencode_scenario(cat_text(kCredentials), cat_text(kModels)));
  // A check that follows links would report this path as absent, so the link itself has to be
  // looked at.
  make_link(outside / "nowhere", outside / "mdm-dir");  // a dangling link counts
  auto r = probe();
  EXPECT_EQ(r.auth, "error");
  EXPECT_EQ(r.auth_detail, "OpenCode has managed (MDM) configuration on this Mac (" + (outside / "mdm-dir").string() +
                               ") that overrides Tessivar's sealed provider, model, and MCP controls. The local "
                               "OpenCode route stays closed on managed configuration.");
  EXPECT_EQ(r.account_profile.reason, "managed_configuration_detected");
  // Only the version command ran; the probe ended before it asked for credentials.
  EXPECT_EQ(opencode.run_count(), 1u);
}

TEST_F(OpenCodeProbeTest, ProviderListOutcomes) {
  auto opencode = tool("opencode");
  // One row per way a probe can fail after the gates. A state of needs_login means no usable
  // provider was found, error means an entry that cannot be supported, and unknown means the
  // output did not settle the question. An empty `models` makes an arm that prints nothing and
  // succeeds.
  struct Case {
    std::string providers, models, auth, reason, detail;
  };
  const std::string env_only = "┌  Environment\n│\n●  Anthropic ANTHROPIC_API_KEY\n└  1 environment variable\n";
  // The last two rows are the two sides of "exactly one". With only anthropic in the catalog
  // OpenAI has no match; with both open-ai and openai it has two, because provider keys drop
  // punctuation. Both are refused.
  const Case cases[] = {
      {"exit 1", "", "needs_login", "provider_identity_unavailable",
       "OpenCode's provider list failed: unknown error. Connect an upstream provider with `opencode auth login`."},
      {cat_text(env_only), "", "needs_login", "provider_identity_unavailable",
       "OpenCode is installed but its credential store has no provider. Connect an upstream provider with `opencode "
       "auth login` \u2014 shell-exported API keys do not survive the sealed spawn environment."},
      {cat_text("┌  Credentials\n●  Anthropic\n└\n"), "", "unknown", "malformed_provider_response",
       "OpenCode provider list was not parseable (unparseable provider entry line: \"Anthropic\"); launch will "
       "verify reactively."},
      {cat_text("┌  Credentials\n●  Anthropic api\n●  Registry wellknown\n└\n"), "", "error", "unsupported_provider",
       "OpenCode's credential store contains a `wellknown` entry, which fetches remote provider configuration "
       "Tessivar cannot pin. Remove it (`opencode auth logout`) before using the local route."},
      {cat_text(kCredentials), "exit 3", "unknown", "provider_identity_unavailable",
       "OpenCode could not list upstream models; launch will verify reactively."},
      {cat_text(kCredentials), cat_text("anthropic/claude\n"), "unknown", "provider_identity_unavailable",
       "OpenCode credential \"OpenAI\" could not be bound to exactly one upstream provider; launch will verify "
       "reactively."},
      {cat_text(kCredentials), cat_text("anthropic/claude\nopen-ai/x\nopenai/gpt\n"), "unknown",
       "provider_identity_unavailable",
       "OpenCode credential \"OpenAI\" could not be bound to exactly one upstream provider; launch will verify "
       "reactively."},
  };
  for (const auto& c : cases) {
    opencode.set_scenario(opencode_scenario(c.providers, c.models));
    auto r = probe();
    EXPECT_EQ(r.auth, c.auth) << c.providers;
    EXPECT_EQ(r.account_profile.reason, c.reason) << c.providers;
    EXPECT_EQ(r.auth_detail, c.detail) << c.providers;
    // Holds even for the last two rows, where the catalog was read: a failed probe hands out no
    // partial model list.
    EXPECT_TRUE(r.models.empty());
    EXPECT_FALSE(r.ready);
  }
}

TEST_F(OpenCodeProbeTest, ListAndCatalogParsing) {
  // Colour codes, carriage returns and box characters are stripped, and ◇ marks an entry just as ●
  // does. The last word is the type or variable and the rest is the name, so "Amazon Bedrock api"
  // splits before "api". "Outside api" is dropped because └ has closed its section, and ├ opens a
  // new one.
  auto entries = parse_opencode_provider_list(
      "\x1b[1m┌  Credentials\x1b[0m\r\n│\n│  ●  Amazon Bedrock api\n◇  Groq oauth\n└  done\n●  Outside api\n"
      "├  Environment\n◇  GitHub Models GITHUB_TOKEN\n");
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries,
            (std::vector<OpenCodeCredentialEntry>{
                {"Amazon Bedrock", "api", true}, {"Groq", "oauth", true}, {"GitHub Models", "GITHUB_TOKEN", false}}));
  // A line is kept only with text on both sides of the first slash and no space or plus sign;
  // further slashes are fine, as in ok.v-1_2/m/n. The line of x's uses allowed characters but is
  // 258 long, and is dropped for its length.
  EXPECT_EQ(parse_opencode_models("a/b\n/lead\ntrail/\nnoslash\nwith space/x\nplus+/x\n" + std::string(250, 'x') +
                                  "/abcdefg\n  ok.v-1_2/m/n  \n\x1b[32mc/d\x1b[0m\n"),
            (std::vector<std::string>{"a/b", "ok.v-1_2/m/n", "c/d"}));
  // U+212A is the Kelvin sign, whose Unicode lower case is a plain k. Lowering ASCII letters alone
  // would lose it.
  EXPECT_EQ(opencode_provider_key("Open-AI \u212a"), "openaik");
  EXPECT_EQ(opencode_provider_key("Amazon Bedrock"), "amazonbedrock");
}

TEST_F(OpenCodeProbeTest, LongProviderListsGetTheShortLabel) {
  // Built like the label in the first case, this one would run to 58 characters, so it gives way
  // to "byok upstream". The detail text still names every provider, sorted and not in listing
  // order.
  tool("opencode",
       opencode_scenario(
           cat_text(
               "┌  Credentials\n●  GitHub Copilot oauth\n●  Amazon Bedrock api\n●  Google Vertex Anthropic oauth\n└\n"),
           cat_text("github-copilot/a\namazon-bedrock/b\ngoogle-vertex-anthropic/c\n")));
  auto r = probe();
  EXPECT_EQ(r.auth, "ok");
  EXPECT_EQ(r.account_profile.subscription_label, "byok upstream");
  EXPECT_EQ(r.auth_detail,
            "Authenticated through OpenCode's provider-owned credential store (amazon-bedrock github-copilot "
            "google-vertex-anthropic).");
}

TEST_F(OpenCodeProbeTest, AStoreThatCannotBeFingerprinted) {
  auto opencode = tool("opencode", opencode_scenario(cat_text(kCredentials), cat_text(kModels)));
  const std::string unidentified =
      "OpenCode's credential store could not be identified; reconnect the upstream provider.";
  // Two ways for a command to fail: the first cannot be started, the second exits with an error
  // and prints nothing. With no digest there is no stable identity, so the account is refused even
  // though its providers were listed.
  set_opencode_digest_commands_for_tests(
      std::vector<DigestCommand>{{(outside / "missing-shasum").string(), {}}, {"/bin/false", {}}});
  auto r = probe();
  EXPECT_EQ(r.auth, "needs_login");
  EXPECT_EQ(r.auth_detail, unidentified);
  EXPECT_EQ(r.account_profile.reason, "stable_subject_unavailable");

  // The first command that works wins; its output file is private and goes.
  const fs::path side = outside / "digest-side";
  // Records the mode and path of its own standard output and its working directory, then becomes
  // the real sha256sum so the probe still succeeds. The link is read through $$, the script's
  // shell, because inside $(...) readlink's own output is a pipe.
  fs::path digest = make_exec(outside / "digest",
                              "target=$(readlink /proc/$$/fd/1)\n"
                              "printf '%s\\n%s\\n%s\\n' \"$(stat -L -c %a \"$target\")\" \"$target\" \"$(pwd)\" > '" +
                                  side.string() + "'\nexec /usr/bin/sha256sum \"$@\"\n");
  set_opencode_digest_commands_for_tests(
      std::vector<DigestCommand>{{(outside / "missing-shasum").string(), {}}, {digest.string(), {}}});
  EXPECT_EQ(probe().auth, "ok");
  const std::string side_text = testing_support::read_text(side);
  auto lines = text::split(side_text, '\n');
  ASSERT_GE(lines.size(), 3u);
  // Readable and writable by the owner alone, checked while the digest command was running.
  EXPECT_EQ(lines[0], "600");
  EXPECT_EQ(lines[2], "/");
  const fs::path file(lines[1]);
  EXPECT_EQ(file.parent_path(), *files::private_temp_base());
  EXPECT_TRUE(file.filename().string().starts_with("tessivar-auth-digest-" + std::to_string(::getpid()) + "-"));
  // The file existed during the run, as the recorded mode shows, so its absence now means the
  // probe removed it.
  EXPECT_FALSE(fs::exists(file));

  // One byte more than 1 MiB (1048576). The working digest command is still installed, so the size
  // alone causes the refusal.
  testing_support::write_text(store, std::string(1048577, 'x'));
  r = probe();
  EXPECT_EQ(r.auth_detail, unidentified);
}

}  // namespace
