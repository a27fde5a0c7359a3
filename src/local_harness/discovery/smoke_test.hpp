#pragma once
// One real, read-only turn of an agent tool, asked to answer with a marker
// word, under the account slot a Mission would use. The tool's output is
// never kept: the result carries a fixed sentence per outcome and the
// identity fields of a fresh probe.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "local_harness/isolation/opencode_isolation.hpp"
#include "local_harness/records.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

inline constexpr std::string_view kSmokeMarker = "TESSIVAR_READY";
// Sent to Claude, Cursor and Codex.
inline constexpr std::string_view kSmokePrompt = "Reply with exactly TESSIVAR_READY. Do not use tools or modify files.";
// Sent to Grok and OpenCode.
inline constexpr std::string_view kIsolatedSmokePrompt =
    "Reply with exactly TESSIVAR_READY. Do not use tools or inspect files.";
inline constexpr std::string_view kOpenCodeSmokeModel = "anthropic/claude-sonnet-5";
inline constexpr std::string_view kGrokSmokeModel = "grok-4.6";

// Every key is written; absent values as null.
struct HarnessSmokeTestResult {
  bool ok = false;
  std::string detail;
  std::optional<std::string> version;
  std::optional<std::string> absolute_path;
  std::optional<std::string> account_profile_id;
  std::optional<std::string> account_key;
  std::optional<std::string> bound_provider;
  std::optional<std::string> bound_model;
  std::optional<std::string> bound_context;
};
json::Value to_json(const HarnessSmokeTestResult& result);

// Passed, failed (the tool ran but did not pass) or an error that stopped
// the test, with its text.
struct SmokeOutcome {
  enum class Kind { Passed, Failed, Error };
  Kind kind = Kind::Failed;
  std::string error;
  static SmokeOutcome passed() { return {Kind::Passed, {}}; }
  static SmokeOutcome failed() { return {Kind::Failed, {}}; }
  static SmokeOutcome err(std::string text) { return {Kind::Error, std::move(text)}; }
  friend bool operator==(const SmokeOutcome&, const SmokeOutcome&) = default;
};

// The identity fields copied from the probe; `ok` only when asked and the
// detail is not an error text.
HarnessSmokeTestResult harness_smoke_test_result(const HarnessProbeResult& probe, bool ok, std::string detail,
                                                 std::optional<std::string> bound_provider,
                                                 std::optional<std::string> bound_model,
                                                 std::optional<std::string> bound_context);

// How long a smoke child may run (45 s), how long the Devin handshake is
// awaited (30 s) and how long Devin gets to exit afterwards (10 s).
struct SmokeLimits {
  std::chrono::milliseconds run{45000};
  std::chrono::milliseconds handshake{30000};
  std::chrono::milliseconds exit_grace{10000};
};
SmokeLimits smoke_limits();
void set_smoke_limits_for_tests(SmokeLimits limits);

// Runs a prepared command with no standard streams; passed on exit status 0.
// The child leads its own group, which is ended on a time-out, a failed
// status query and after the child's exit. Errors: "start provider-owned
// smoke test: {}", "inspect provider-owned smoke test: {}", "Provider-owned
// smoke test timed out after 45 seconds".
SmokeOutcome run_bounded_smoke_command(proc::Command cmd);

// As above with standard output read (the first 1,000,000 bytes kept, the
// rest drained): passed when the exit status is 0 and the reply text holds
// the marker. Further errors: "capture provider-owned smoke test output",
// "read provider-owned smoke test output[: {}]".
SmokeOutcome run_bounded_marker_smoke_command(proc::Command cmd);

// The text of the "text", "message", "assistant" and "agent.message" events
// of a JSON-lines stream ("data", else "text", else "part"."text"), joined.
std::string smoke_reply_text(std::string_view output);

// The test of one tool under one account slot. Errors only from the slot
// check, the Codex registry and home, and the probe; every later problem is
// a result with `ok` false.
Result<HarnessSmokeTestResult> test_local_harness(LocalHarnessState& state, LocalHarnessKind kind,
                                                  const std::optional<std::string>& account_profile_id);

// Grok through its private runtime isolation and the approved argument list
// of a verifier turn, in a throw-away smoke root; everything is removed
// afterwards and a failed removal replaces the outcome.
SmokeOutcome run_grok_provider_smoke(const std::filesystem::path& program, const std::filesystem::path& invocation);

// OpenCode through its private runtime isolation, its egress proxy and the
// sandbox launcher, with the approved argument list of an artifact turn.
SmokeOutcome run_opencode_provider_smoke(const std::filesystem::path& program, const std::filesystem::path& invocation);

// What the OpenCode test needs of the sandbox: the profile written for an
// isolation and worktree, and the launcher that runs
// "<launcher> -f <profile> <program> <args...>". Installed by the sandbox
// module; while none is, OpenCode tests end in an error outcome.
struct OpenCodeSmokeSandbox {
  std::function<Result<std::filesystem::path>(const OpenCodeRuntimeIsolation& isolation,
                                              const std::filesystem::path& worktree)>
      write_profile;
  std::function<Result<std::filesystem::path>()> launcher;
};
void set_opencode_smoke_sandbox(OpenCodeSmokeSandbox sandbox);

// The Devin agent's handshake (initialize, authenticate with the user's
// API key, session/new), confined in a throw-away probe isolation.
SmokeOutcome run_devin_acp_smoke(const std::filesystem::path& program);
SmokeOutcome run_devin_acp_smoke_with_key(const std::filesystem::path& program, std::string_view api_key);

// Replaces the removal of a Grok smoke isolation, to stage a failure.
void set_grok_smoke_cleanup_for_tests(std::function<Status(const std::filesystem::path& grok_home)> cleanup);

}  // namespace local_harness
