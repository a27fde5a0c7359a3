#pragma once
// Account profiles: what an agent tool reports about its sign-in, turned into
// a profile that a Mission can be bound to. A qualified profile carries a
// stable, non-reversible id derived from the account's subject (e-mail), so
// the same account gets the same id on every probe, from every Codex home and
// across restarts, without revealing the e-mail.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "local_harness/records.hpp"
#include "local_harness/worktrees/safe_environment.hpp"

namespace local_harness {

inline constexpr std::string_view kProviderAccountIdPrefix = "provider-account-sha256:";

// The profile of a proven account: id "provider-account-sha256:" + the
// SHA-256 of "tessivar-local-provider-account-v1" NUL provider NUL the
// trimmed, ASCII-lower-cased subject; display label "{name} {label} · {short}"
// (or "{name} account · {short}" without a safe label). None when the subject
// is empty after trimming, longer than 320 bytes, or the kind cannot be
// qualified (only codex, claude and opencode can).
std::optional<HarnessAccountProfile> qualified_account_profile(LocalHarnessKind kind, std::string_view source,
                                                               std::string_view subject,
                                                               const std::optional<std::string>& subscription_label);

HarnessAccountProfile unqualified_account_profile(LocalHarnessKind kind, std::string_view source,
                                                  std::string_view reason);

// Trimmed, 1 to 48 bytes of ASCII letters, digits, space, '-', '.', '_'.
std::optional<std::string> safe_subscription_label(const std::optional<std::string>& label);

// What an app-server request answered: its status ("ok" or a failure code)
// and, for "ok", the JSON-RPC result.
struct CodexRpcAnswer {
  std::string status;
  std::optional<json::Value> payload;
};
// Runs one app-server request of the Codex program in a Codex home.
using CodexRpc = std::function<CodexRpcAnswer(std::string_view program, const std::filesystem::path& codex_home,
                                              const EnvList& env, std::string_view method)>;

struct CodexAccount {
  HarnessAccountProfile profile;
  std::optional<std::string> email;
};

// Asks the app server ("account/read") with the safe parent environment and
// reads the ChatGPT account of the answer: qualified with its plan type as
// label, else unqualified ("provider_identity_unavailable",
// "subscription_account_unavailable" or "stable_subject_unavailable").
CodexAccount codex_account_profile(std::string_view program, const std::filesystem::path& codex_home,
                                   const CodexRpc& rpc);
// The same through the Codex app server itself (vendor_quota::probe_codex_rpc).
CodexAccount codex_account_profile(std::string_view program, const std::filesystem::path& codex_home);
CodexRpc codex_app_server_rpc();

// The trimmed e-mail of a "chatgpt" account: 1 to 320 bytes, an '@', no
// white space or control character.
std::optional<std::string> codex_account_email_from_payload(const std::optional<json::Value>& payload);

// The profile proven by Claude Code's `auth status --json` object.
HarnessAccountProfile claude_account_profile(const json::Value& status);

}  // namespace local_harness
