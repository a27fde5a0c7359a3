/*
 * Checks what the desktop and seat profiles make of an invocation: the paths they resolve, the
 * models they let through and the exact message of each refusal. The guard tests begin with a
 * Guarded whose defaults pass, then change a field or two before each check, so a message can be
 * traced to the last change. Its run() borrows views of the fields, resolves the profile's paths
 * from the overlay and hands both to assert_invocation_guards. Changes carry over from one check
 * to the next within a test, so the order of statements matters. The other tests call the profile
 * functions directly.
 */
#include "launch/execution_spec/host_profiles.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace execution_spec;

const std::string kApp = "/home/ada/.local/share/com.tessivar.desktop";
const std::string kWorktree = kApp + "/managed-worktrees/acme/task-1";

// Carries no isolation overlay and no Claude settings path, so a test that needs one has to add
// it.
HostRuntimeOverlay overlay() {
  HostRuntimeOverlay o;
  o.userHome = "/home/ada";
  o.appDataRoot = kApp;
  o.cwd = kWorktree;
  o.taskId = "task-1";
  return o;
}

struct Guarded {
  // The leading :: is needed because the member of the same name would otherwise hide the
  // function.
  HostRuntimeOverlay overlay = ::overlay();
  std::string prompt = "Fix the parser.";
  // Kept apart from overlay.cwd, so that a test can make the two disagree.
  std::string cwd = kWorktree;
  std::optional<std::string> model;
  std::optional<std::string> settings;
  HarnessKind harness = HarnessKind::codex;
  bool desktop = true;
  bool verify = false;

  // The views point into this object's own strings and are used only during the call. The profile
  // and desktopHost both come from the one flag, so they cannot contradict each other.
  Status run() const {
    std::optional<std::string_view> m, s;
    if (model) m = *model;
    if (settings) s = *settings;
    ProviderInvocationInput input{.model = m, .effort = {}, .outputSchemaPath = {}, .outputSchemaJson = {},
                                  .claudeSettingsPath = s, .prompt = prompt, .cwd = cwd, .mcpServers = {},
                                  .overlay = overlay, .harness = harness, .desktopHost = desktop, .verify = verify};
    const HostProfile& profile = host_profile(desktop);
    return assert_invocation_guards(input, profile, resolve_host_paths(profile, overlay));
  }
  std::string error() const {
    auto r = run();
    return r ? std::string("ok") : r.error();
  }
};

TEST(HostProfiles, ResolvePathsByPlainReplacement) {
  ResolvedHostPaths d = resolve_host_paths(desktop_profile(), overlay());
  EXPECT_EQ(d.home, "/home/ada");
  EXPECT_EQ(d.worktreeRoot, kApp + "/managed-worktrees");
  EXPECT_EQ(d.codexHome, kApp + "/provider-homes/codex");
  EXPECT_EQ(d.grokAuthPath, "/home/ada/.grok/auth.json");
  // The closing slash matters, since settings paths are matched against this prefix: it keeps a
  // sibling directory with a longer name from matching.
  EXPECT_EQ(d.claudeSettingsPrefix, kApp + "/claude-guardrails/");
  ResolvedHostPaths s = resolve_host_paths(seat_runner_profile(), overlay());
  // The seat's home is fixed by its profile; the overlay's /home/ada has no effect on it.
  EXPECT_EQ(s.home, "/home/seat");
  EXPECT_EQ(s.claudeSettingsPrefix, "/home/seat/tessivar/");

  EXPECT_EQ(seat_runner_profile().reservedModelIds.size(), 15u);
  EXPECT_EQ(desktop_profile().reservedModelIds.size(), 21u);
  // The prompts are pinned by length, so nearly any edit to their wording has to be repeated here.
  EXPECT_EQ(seat_runner_profile().implementerPrompt.size(), 275u);
  EXPECT_EQ(seat_runner_profile().verifierPrompt.size(), 268u);
  EXPECT_EQ(desktop_profile().implementerPrompt.size(), 461u);
  EXPECT_EQ(desktop_profile().verifierPrompt.size(), 402u);
}

TEST(HostProfiles, ModelSanitising) {
  auto ids = desktop_profile().reservedModelIds;
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // An unusable model is dropped, not reported as an error. Outer blanks are trimmed, capitals do
  // not rescue a reserved name, and a name that is kept retains its own. 128 bytes pass and 129 do
  // not. An inner newline or NUL drops the model, while an inner tab is kept.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  gpt-5\t", "gpt-5"},
      {"OpenAI", std::nullopt},
      {"LOCAL_CODEX", std::nullopt},
      {"Claude-Sonnet:thinking", "Claude-Sonnet:thinking"},
      {"vendor:model", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {std::string(128, 'm'), std::string(128, 'm')},
      {std::string(129, 'm'), std::nullopt},
      {"gpt\n5", std::nullopt},
      {std::string("gpt\0" "5", 5), std::nullopt},
      {"gpt\t5", "gpt\t5"},
      {"devin", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> in;
    if (c.in) in = *c.in;
    EXPECT_EQ(resolve_cli_model_arg(in, ids), c.out) << (c.in ? *c.in : "(none)");
  }
  // "devin" is reserved on the desktop only.
  EXPECT_EQ(resolve_cli_model_arg("devin", seat_runner_profile().reservedModelIds), "devin");
}

TEST(HostProfiles, GuardSequence) {
  Guarded g;
  EXPECT_EQ(g.error(), "ok");

  g.prompt = " \n\t ";
  EXPECT_EQ(g.error(), "prompt is required");
  g.prompt = "  leading spaces are kept";
  EXPECT_EQ(g.error(), "ok");

  // Option-like prompts and models would be read as options by the tools.
  g.prompt = "--help";
  EXPECT_EQ(g.error(), "prompt must not begin with \"-\": the agent tool would read it as an option");
  // Unlike the model, the prompt is not trimmed for this check, so a space before the dash is
  // enough to pass.
  g.prompt = " --not-an-option";
  EXPECT_EQ(g.error(), "ok");
  g.model = "  -c";
  EXPECT_EQ(g.error(), "model must not begin with \"-\": the agent tool would read it as an option");
  g.model.reset();

  // This directory lies below the managed root and is still refused: the overlay names task-1, and
  // the desktop asks for more than the right root.
  g.cwd = kApp + "/managed-worktrees/acme/task-2";
  EXPECT_EQ(g.error(), "cwd is outside the managed worktree root");
  g.cwd = kWorktree;

  // Seat runner: strictly below the worktree root.
  Guarded seat;
  seat.desktop = false;
  seat.cwd = "/home/seat/worktrees";
  EXPECT_EQ(seat.error(), "cwd is outside the managed worktree root");
  // Shares the root's characters but not its path separator, so a bare string prefix would wrongly
  // accept it.
  seat.cwd = "/home/seat/worktreesX/t";
  EXPECT_EQ(seat.error(), "cwd is outside the managed worktree root");
  seat.cwd = "/home/seat/worktrees/t";
  EXPECT_EQ(seat.error(), "ok");
}

TEST(HostProfiles, ClaudeNeedsHostOwnedSettings) {
  Guarded g;
  g.harness = HarnessKind::claude;
  EXPECT_EQ(g.error(), "Claude execution requires host-owned settings");
  g.settings = kApp + "/claude-guardrails-evil/settings.json";
  EXPECT_EQ(g.error(), "Claude execution requires host-owned settings");
  // The prefix alone is enough; the guard does not ask for a file name after it.
  g.settings = kApp + "/claude-guardrails/";
  EXPECT_EQ(g.error(), "ok");
  g.settings.reset();
  // With no path in the input, the one in the overlay is used instead.
  g.overlay.claudeSettingsPath = kApp + "/claude-guardrails/task-1/settings.json";
  EXPECT_EQ(g.error(), "ok");
}

TEST(HostProfiles, OpenCodeAndDevinRoutes) {
  Guarded g;
  g.harness = HarnessKind::opencode;
  g.verify = true;
  EXPECT_EQ(g.error(), "OpenCode local verify is paused until a host-enforced read-only mode is available");
  // verify is still true, yet the message is now about the route, so the missing seat route is
  // reported ahead of the paused mode.
  g.desktop = false;
  g.cwd = "/home/seat/worktrees/t";
  EXPECT_EQ(g.error(), "OpenCode has no certified Seat Runner route");
  g.harness = HarnessKind::devin;
  EXPECT_EQ(g.error(), "Devin has no certified Seat Runner route");
  g.desktop = true;
  g.cwd = kWorktree;
  EXPECT_EQ(g.error(), "Devin local verify is paused until a host-enforced read-only mode is available");
  // Devin needs no isolation overlay on the desktop, unlike OpenCode below.
  g.verify = false;
  EXPECT_EQ(g.error(), "ok");

  Guarded o;
  o.harness = HarnessKind::opencode;
  EXPECT_EQ(o.error(), "OpenCode local execution requires the host-prepared isolation overlay");
  o.overlay.openCodeIsolation = OpenCodeIsolationOverlay{"/iso/home", "/iso/home/auth.json", "anthropic",
                                                         "anthropic/claude-sonnet-5"};
  EXPECT_EQ(o.error(), "OpenCode local execution requires the sealed upstream model for this attempt");
  o.model = "anthropic/claude-sonnet-4";
  EXPECT_EQ(o.error(), "OpenCode local execution requires the sealed upstream model for this attempt");
  // The blanks are trimmed before the comparison with the sealed model.
  o.model = "  anthropic/claude-sonnet-5 ";
  EXPECT_EQ(o.error(), "ok");
  o.overlay.openCodeIsolation->providerId = "openai";
  EXPECT_EQ(o.error(), "OpenCode isolation provider does not match the sealed model");
  // Put back first, so that the empty auth path is the only fault left.
  o.overlay.openCodeIsolation->providerId = "anthropic";
  o.overlay.openCodeIsolation->authStorePath.clear();
  EXPECT_EQ(o.error(), "OpenCode isolation overlay is incomplete");
}

TEST(HostProfiles, GrokCredentialEnvironment) {
  GrokIsolationOverlay g{"/p/grok", "/p/h", "/p/grok/auth.json", {"/x"}};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The comparison covers order as well as content. Every XDG directory sits under the isolated
  // home, and the denied path /x adds no variable.
  EXPECT_EQ(g.host_credential_env(), (Pairs{{"HOME", "/p/h"},
                                            {"GROK_HOME", "/p/grok"},
                                            {"GROK_AUTH_PATH", "/p/grok/auth.json"},
                                            {"XDG_CONFIG_HOME", "/p/h/.config"},
                                            {"XDG_CACHE_HOME", "/p/h/.cache"},
                                            {"XDG_DATA_HOME", "/p/h/.local/share"},
                                            {"XDG_STATE_HOME", "/p/h/.local/state"}}));
}

TEST(HostProfiles, KindsByName) {
  EXPECT_EQ(harness_kind_named("cursor"), HarnessKind::cursor);
  // The whole name has to match; a longer name that begins with a known one gives no kind.
  EXPECT_EQ(harness_kind_named("cursor-agent"), std::nullopt);
  EXPECT_EQ(provider_key(HarnessKind::opencode), "opencode");
}

}  // namespace
