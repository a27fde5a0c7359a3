#pragma once
// What the argument interpreter is given and what it refuses before it
// produces a single argument: the invocation record, the per-spawn host data,
// the two constant host profiles, path resolution, model sanitising and the
// invocation guards.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace execution_spec {

// The agent tool. Its code also selects the tool's entry of the document.
enum class HarnessKind : uint8_t { claude = 0, codex = 1, cursor = 2, grok = 3, opencode = 4, devin = 5 };

// "claude", "codex", "cursor", "grok", "opencode", "devin".
std::string_view provider_key(HarnessKind kind);
// The tool named by the harness's own kind names ("codex", "claude",
// "opencode", "grok", "cursor", "devin"), matched by name, never by position.
std::optional<HarnessKind> harness_kind_named(std::string_view name);

// One MCP server handed to the agent.
struct McpServerRef {
  std::string id;
  std::string url;
  friend bool operator==(const McpServerRef&, const McpServerRef&) = default;
};

// Host-prepared isolation of a Grok spawn.
struct GrokIsolationOverlay {
  std::string grokHome;      // the private Grok home
  std::string home;          // the private process home standing in for the user's
  std::string grokAuthPath;  // the Grok credential file the process may use
  std::vector<std::string> deniedPaths;  // further paths the process must not touch

  // The seven environment pairs that point the process at its private home:
  // HOME, GROK_HOME, GROK_AUTH_PATH and the four XDG folders inside `home`.
  std::vector<std::pair<std::string, std::string>> host_credential_env() const;
};

// Host-prepared isolation of an OpenCode spawn.
struct OpenCodeIsolationOverlay {
  std::string home;           // the task's private OpenCode home
  std::string authStorePath;  // the provider credential store linked into it
  std::string providerId;     // the sealed upstream provider, e.g. "anthropic"
  std::string modelId;        // the sealed upstream model, "<provider>/<model>"
};

// Per-spawn host data, owned by the caller for one spawn.
struct HostRuntimeOverlay {
  std::string userHome;     // replaces "{userHome}" in profile templates
  std::string appDataRoot;  // replaces "{appDataRoot}"
  std::string cwd;          // the task worktree
  std::string taskId;       // not read by the interpretation
  std::vector<McpServerRef> mcpServers;  // used when the invocation's list is empty
  std::optional<std::string> claudeSettingsPath;  // used when the invocation has none
  std::optional<GrokIsolationOverlay> grokIsolation;
  std::optional<OpenCodeIsolationOverlay> openCodeIsolation;
  // The task's command-shim directory when its path is valid UTF-8; not read
  // by the interpretation.
  std::optional<std::string> commandShimDir;
};

// One invocation. Borrowed: every text and list is a view into the caller's
// data for the duration of one call.
struct ProviderInvocationInput {
  std::optional<std::string_view> model;               // untrimmed
  std::optional<std::string_view> effort;              // untrimmed
  std::optional<std::string_view> outputSchemaPath;    // codex
  std::optional<std::string_view> outputSchemaJson;    // claude
  std::optional<std::string_view> claudeSettingsPath;  // this run's Claude settings file
  std::string_view prompt;
  std::string_view cwd;
  std::span<const McpServerRef> mcpServers;
  const HostRuntimeOverlay& overlay;
  HarnessKind harness;
  bool desktopHost;  // true: the desktop profile; false: the seat-runner profile
  bool verify;       // false: artifact (implementer) turn; true: read-only verify turn
};

// One constant row per host.
struct HostProfile {
  std::string_view name;
  std::string_view home;
  std::string_view worktreeRoot;
  std::string_view codexHome;
  std::string_view grokAuthPath;
  std::string_view claudeSettingsPrefix;
  std::string_view codexPermissionProfile;
  std::span<const std::string_view> reservedModelIds;
  std::string_view implementerPrompt;
  std::string_view verifierPrompt;
  std::string_view grokDefaultModel;
  bool desktop;
  bool confineCwd;
  bool openCodeVerifyAllowed;
  bool devinVerifyAllowed;
};

const HostProfile& seat_runner_profile();
const HostProfile& desktop_profile();
const HostProfile& host_profile(bool desktopHost);

// The five templates of a profile after substitution.
struct ResolvedHostPaths {
  std::string home;
  std::string worktreeRoot;
  std::string codexHome;
  std::string grokAuthPath;
  std::string claudeSettingsPrefix;
};

// Plain text replacement of "{userHome}", then "{appDataRoot}". Never fails.
ResolvedHostPaths resolve_host_paths(const HostProfile& profile, const HostRuntimeOverlay& overlay);

// The model argument, or nothing when the model is absent, blank, longer
// than 128 bytes, multi-line, reserved, or carries ":" without being a
// "claude-" model. Never fails.
std::optional<std::string> resolve_cli_model_arg(std::optional<std::string_view> model,
                                                 std::span<const std::string_view> reservedIds);

// Whether the prompt and the model can begin an argument of a tool's
// argument list. A tool that takes them another way (Devin reads its prompt
// over ACP) has nothing to refuse.
struct ArgvPlacement {
  bool prompt = true;
  bool model = true;
};

// Agent tools read an argument that begins with "-" as an option, so a
// prompt or model that does would change what the tool does: refused where
// it lands at the start of an argument (see argv_placement). Admission calls
// this; the guards below call it again for every invocation.
// Errors: "prompt must not begin with \"-\": the agent tool would read it as an option",
//         "model must not begin with \"-\": the agent tool would read it as an option".
Status refuse_option_like(std::string_view prompt, std::optional<std::string_view> model,
                          ArgvPlacement placement = {});

// The guard sequence, first failure wins: "prompt is required", the option
// check above, "cwd is outside the managed worktree root", "Claude execution
// requires host-owned settings", "{OpenCode|Devin} has no certified Seat
// Runner route", "{OpenCode|Devin} local verify is paused until a
// host-enforced read-only mode is available", and the OpenCode isolation
// checks.
Status assert_invocation_guards(const ProviderInvocationInput& input, const HostProfile& profile,
                                const ResolvedHostPaths& paths, ArgvPlacement placement = {});

}  // namespace execution_spec
