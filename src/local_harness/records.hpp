#pragma once
// The records that the harness folders share: the agent tool kinds, the
// execution mode, the sealed attempt identity and provider account, the
// finalization and checkpoint records a task carries, and the probe records.
// Each record comes with its JSON reader (found through json::read_as) and,
// where the system writes it, its writer. Their behaviour lives with the
// subsystems that own them.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace local_harness {

// --- Agent tool kinds -------------------------------------------------------

// In their fixed order; every walk over all kinds uses it.
enum class LocalHarnessKind : uint8_t { Codex, Claude, OpenCode, Grok, Cursor, Devin };

struct HarnessKindInfo {
  LocalHarnessKind kind;
  std::string_view json_name;          // "cursor"
  std::string_view program;            // "cursor-agent"
  std::string_view display_name;       // "Cursor"
  std::string_view account_isolation;  // "provider_cli_single_account"
  std::string_view provider;           // account profiles' provider name
};
extern const std::array<HarnessKindInfo, 6> kHarnessKinds;

const HarnessKindInfo& harness_kind_info(LocalHarnessKind kind);
std::string_view harness_kind_name(LocalHarnessKind kind);
// A string naming a kind, or a one-entry object whose key names it and whose
// value is null; "unknown variant `x`, expected one of `codex`, ..." otherwise.
Result<LocalHarnessKind> read(const json::Value& v, json::Tag<LocalHarnessKind>);
json::Value to_json(LocalHarnessKind kind);

// --- Execution mode ---------------------------------------------------------

// The agent produces the work (artifact) or an independent verifier inspects
// it (verify).
enum class LocalExecutionMode : uint8_t { Artifact, Verify };

std::string_view execution_mode_name(LocalExecutionMode mode);
Result<LocalExecutionMode> read(const json::Value& v, json::Tag<LocalExecutionMode>);
json::Value to_json(LocalExecutionMode mode);

// --- Sealed identity of one Mission attempt -----------------------------------

struct LocalExecutionBindingV1 {
  uint8_t version = 0;
  std::string attempt_id;
  std::string plan_revision_id;
  std::string output_contract_digest;
  uint64_t custody_fence = 0;
  friend bool operator==(const LocalExecutionBindingV1&, const LocalExecutionBindingV1&) = default;
};
// Every key required, other keys skipped; the array of five values is read too.
// Only the form is checked here; validation belongs to execution authority.
Result<LocalExecutionBindingV1> read(const json::Value& v, json::Tag<LocalExecutionBindingV1>);
json::Value to_json(const LocalExecutionBindingV1& binding);

// The agent account a Mission's spawn is sealed to. Never written by us.
struct SealedProviderAccount {
  uint8_t version = 0;
  std::string provider;
  std::string profile_id;
  std::optional<std::string> subscription_label;
  std::string source;
  std::string policy;
  friend bool operator==(const SealedProviderAccount&, const SealedProviderAccount&) = default;
};
// Unlike the other records, a key that is not one of the six is refused.
Result<SealedProviderAccount> read(const json::Value& v, json::Tag<SealedProviderAccount>);

// One loopback MCP endpoint handed to an agent.
struct LocalMcpEndpoint {
  std::string id;
  std::string url;
  friend bool operator==(const LocalMcpEndpoint&, const LocalMcpEndpoint&) = default;
};
Result<LocalMcpEndpoint> read(const json::Value& v, json::Tag<LocalMcpEndpoint>);

// --- Finalization and checkpoints ----------------------------------------------

// The host-owned result of finalizing a task's worktree; kept on the task and
// in the task file. All seven keys are required when read back.
struct FinalizeWorktreeOutput {
  std::string task_id;
  LocalExecutionMode execution_mode = LocalExecutionMode::Artifact;
  std::string base_sha;
  std::string head_sha;
  std::string branch;
  std::vector<std::string> changed_paths;
  bool pushed = false;
  friend bool operator==(const FinalizeWorktreeOutput&, const FinalizeWorktreeOutput&) = default;
};
Result<FinalizeWorktreeOutput> read(const json::Value& v, json::Tag<FinalizeWorktreeOutput>);
json::Value to_json(const FinalizeWorktreeOutput& output);

// Proof that an uploaded checkpoint holds the task's workspace.
struct DurableCheckpointProof {
  std::string checkpoint_id;
  std::string snapshot_commit_sha;
  std::string workspace_state_digest;
  friend bool operator==(const DurableCheckpointProof&, const DurableCheckpointProof&) = default;
};
Result<DurableCheckpointProof> read(const json::Value& v, json::Tag<DurableCheckpointProof>);
json::Value to_json(const DurableCheckpointProof& proof);

// A checkpoint bundle built by this process and not yet proven durable; kept
// in memory only, under its lower-case artifact digest.
struct PendingCheckpointArtifact {
  std::string snapshot_commit_sha;
  std::string head_sha;
  // Present only when the checkpoint left no file out.
  std::optional<std::string> workspace_state_digest;
  bool uploaded = false;
  friend bool operator==(const PendingCheckpointArtifact&, const PendingCheckpointArtifact&) = default;
};

// --- Custody -----------------------------------------------------------------

// What revoking a lost process's tool authority achieved.
struct AuthorityRevocation {
  std::vector<std::string> revocation_errors;
  bool revocation_complete = false;
};

// --- Probe records ------------------------------------------------------------

struct HarnessProbeModel {
  std::string id;
  std::string label;
  std::vector<std::string> tiers;
  bool available = false;
  friend bool operator==(const HarnessProbeModel&, const HarnessProbeModel&) = default;
};
json::Value to_json(const HarnessProbeModel& model);

struct HarnessAccountProfile {
  uint32_t version = 1;
  std::string state;  // "qualified" or "unqualified"
  std::string provider;
  std::optional<std::string> profile_id;
  std::optional<std::string> display_label;
  std::optional<std::string> subscription_label;
  std::string source;
  std::optional<std::string> reason;
  friend bool operator==(const HarnessAccountProfile&, const HarnessAccountProfile&) = default;
};
json::Value to_json(const HarnessAccountProfile& profile);

struct HarnessProbeResult {
  LocalHarnessKind kind = LocalHarnessKind::Codex;
  bool installed = false;
  std::optional<std::string> absolute_path;
  std::optional<std::string> version;
  std::string auth;  // "ok", "needs_login", "unknown", "error", "not_installed"
  std::optional<std::string> auth_detail;
  HarnessAccountProfile account_profile;
  std::optional<std::string> account_email;  // the key is left out when absent
  bool ready = false;
  std::optional<std::string> account_profile_id;
  std::optional<std::string> account_key;
  std::optional<std::string> account_label;
  std::string account_isolation;
  std::vector<HarnessProbeModel> models;
  std::optional<std::string> execution_context_id;
  friend bool operator==(const HarnessProbeResult&, const HarnessProbeResult&) = default;
};
json::Value to_json(const HarnessProbeResult& result);

// What identifies a file or folder on disk when a probe starts.
struct HarnessFileFingerprint {
  std::optional<unsigned __int128> modified;  // nanoseconds since the epoch
  std::optional<uint64_t> size;
  std::optional<std::string> path;
  friend bool operator==(const HarnessFileFingerprint&, const HarnessFileFingerprint&) = default;
};

// One stored probe of the probe cache.
struct CachedHarnessProbe {
  HarnessFileFingerprint binary;
  HarnessFileFingerprint auth_material;
  HarnessProbeResult result;
  timeutil::Instant probed_at{};
};

// Keyed by the kind and the account slot ("system", or a Codex profile id).
using HarnessProbeKey = std::pair<LocalHarnessKind, std::string>;
using HarnessProbeMap = std::map<HarnessProbeKey, CachedHarnessProbe>;

}  // namespace local_harness
