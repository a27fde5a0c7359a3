#pragma once
// The request that starts the agent process of one prepared task, as the web
// interface sends it (snake_case keys). The reader checks shape and type only;
// the spawn command checks what the values mean.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "local_harness/records.hpp"

namespace local_harness {

// The controller's permission for one structured planning turn.
struct SealedPlanningCapability {
  std::string route_id;
  LocalHarnessKind harness = LocalHarnessKind::Codex;
  std::string role;
  friend bool operator==(const SealedPlanningCapability&, const SealedPlanningCapability&) = default;
};
Result<SealedPlanningCapability> read(const json::Value& v, json::Tag<SealedPlanningCapability>);

struct SpawnInput {
  std::string task_id;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<json::Value> output_schema;  // any JSON value; null is absent
  bool native_output_schema = false;
  std::optional<SealedPlanningCapability> planning_capability;
  LocalHarnessKind harness = LocalHarnessKind::Codex;
  std::optional<std::string> account_profile_id;
  std::optional<SealedProviderAccount> provider_account_seal;
  LocalExecutionMode execution_mode = LocalExecutionMode::Artifact;
  std::vector<std::string> env_allowlist;
  bool grok_secrets_ack = false;
  std::vector<LocalMcpEndpoint> mcp_servers;
};
// Object form: unknown keys skipped, value errors before the missing
// "task_id", "prompt" or "execution_mode". Array form: 11 to 14 values in
// field order.
Result<SpawnInput> read(const json::Value& v, json::Tag<SpawnInput>);

}  // namespace local_harness
